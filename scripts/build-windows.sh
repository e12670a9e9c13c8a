#!/usr/bin/env bash
# Cross-builds the Windows programs and tests into build-windows/ (Release, warnings are errors)
# and lays out the package a vendor ships in dist/windows/Update/, zipped beside it.
# Installs what is missing (mingw-w64, wine; root), unpacks the shared Qt/OpenSSL toolchain and
# cross-builds zstd and libcurl from Debian's source packages into a cache directory the first time.
#   env WINTC_CACHE   where the toolchain, zstd and libcurl go (default ~/.cache/wintc)
#   env WINTC_SHARED  the shared toolchain directory (default ../shared/wintc beside the clone)
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
CACHE=$(realpath -m "${WINTC_CACHE:-$HOME/.cache/wintc}")
SHARED=$(realpath -m "${WINTC_SHARED:-$SRC/../shared/wintc}")
TRIPLE=x86_64-w64-mingw32
BUILD=$SRC/build-windows
DIST=$SRC/dist/windows

need=()
command -v $TRIPLE-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64)
command -v wine >/dev/null || need+=(wine)
command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ] || need+=(wine64)
command -v lrelease >/dev/null || [ -x /usr/lib/qt5/bin/lrelease ] || need+=(qttools5-dev-tools)
command -v cmake >/dev/null || need+=(cmake)
command -v zip >/dev/null || need+=(zip)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx) # the tests find it when configured
command -v dpkg-source >/dev/null || need+=(dpkg-dev)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi
# std::thread needs the winpthreads model that Qt was built with.
if [ "$(id -u)" = 0 ]; then
  update-alternatives --set $TRIPLE-g++ /usr/bin/$TRIPLE-g++-posix >/dev/null
  update-alternatives --set $TRIPLE-gcc /usr/bin/$TRIPLE-gcc-posix >/dev/null
fi

# The Qt 5.15 + OpenSSL 3 toolchain, unpacked once.
if [ ! -f "$CACHE/toolchain-mingw64.cmake" ] || [ ! -f "$CACHE/qt5/bin/Qt5Core.dll" ]; then
  [ -f "$SHARED/unpack.sh" ] || { echo "no Windows toolchain at $SHARED (set WINTC_SHARED)" >&2; exit 1; }
  bash "$SHARED/unpack.sh" "$SHARED"/wintc-*.tar.xz "$CACHE" >/dev/null
fi

# Unpacks Debian's source package $1 into $2/src, adding the archive's source index when it is
# not configured yet.
debian_source() {
  if ! (cd "$2" && apt-get source --download-only "$1" >/dev/null 2>&1); then
    uri=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -1)
    [ -n "$uri" ] || uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if($i ~ /^[a-z]+:\/\//){print $i; exit}}' /etc/apt/sources.list)
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$uri" "$suite" > /etc/apt/sources.list.d/updater-src.sources
    apt-get update >/dev/null
    (cd "$2" && apt-get source --download-only "$1" >/dev/null)
  fi
  (cd "$2" && dpkg-source -x --no-check ./*.dsc src >/dev/null)
}

# Cross-builds Debian's source package $1 (its CMake project in the subfolder $2 of the source)
# into the prefix $3, with the options that follow, once.
cross_build() {
  local package=$1 subdir=$2 prefix=$3 work
  shift 3
  work=$(mktemp -d)
  debian_source "$package" "$work"
  cmake -S "$work/src/$subdir" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$CACHE/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$work/build" -j"$(nproc)" >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
}

# zstd has no mingw package: its static library, from Debian's source package.
ZSTD=$CACHE/zstd
if [ ! -f "$ZSTD/lib/libzstd.a" ]; then
  cross_build libzstd build/cmake "$ZSTD" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON -DZSTD_LEGACY_SUPPORT=OFF
  [ -f "$ZSTD/lib/libzstd.a" ] || cp "$ZSTD"/lib/libzstd_static.a "$ZSTD/lib/libzstd.a"
fi

# libcurl likewise: HTTP and HTTPS over the toolchain's OpenSSL, nothing else, static.
CURL=$CACHE/curl
if [ ! -f "$CURL/lib/libcurl.a" ]; then
  cross_build curl . "$CURL" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_HSTS=ON
fi

cmake -S "$SRC" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$CACHE/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DUPDATER_WERROR=ON -DUPDATER_ZSTD_ROOT="$ZSTD" -DUPDATER_CURL_ROOT="$CURL" "$@" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

# The package: what windeployqt would lay out for these programs, nothing more.
QT=$CACHE/qt5
rm -rf "$DIST/Update" "$DIST/Update.zip"
mkdir -p "$DIST/Update/platforms" "$DIST/Update/styles" "$DIST/Update/translations"
cp "$BUILD/Update.exe" "$BUILD/update-publish.exe" "$DIST/Update/"
cp "$QT"/bin/Qt5{Core,Gui,Widgets,Network}.dll "$DIST/Update/"
cp "$CACHE"/openssl/bin/lib{crypto,ssl}-3-x64.dll "$DIST/Update/"
cp "$CACHE"/runtime/bin/*.dll "$DIST/Update/"
cp "$QT/plugins/platforms/qwindows.dll" "$DIST/Update/platforms/"
cp "$QT/plugins/styles/qwindowsvistastyle.dll" "$DIST/Update/styles/" 2>/dev/null || rmdir "$DIST/Update/styles"
cp "$BUILD"/translations/*.qm "$DIST/Update/translations/"
(cd "$DIST" && zip -qr Update.zip Update)
echo "Package: $DIST/Update ($(du -sh "$DIST/Update" | cut -f1)), $DIST/Update.zip ($(du -h "$DIST/Update.zip" | cut -f1))"
