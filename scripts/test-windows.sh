#!/usr/bin/env bash
# Runs the Windows build's tests under wine (scripts/build-windows.sh first), then a whole update
# of a Windows-layout installation with the packaged Update.exe.
# Linux programs the tests need (nginx, openssl, lupdate, md5sum) run on the Linux side through a
# broker started here; wine cannot wait on a Linux program itself.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=$SRC/build-windows
CACHE=$(realpath -m "${WINTC_CACHE:-$HOME/.cache/wintc}")
[ -f "$BUILD/Update.exe" ] || { echo "no Windows build: run scripts/build-windows.sh first" >&2; exit 1; }
. "$CACHE/wintc-env.sh"
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-updater-tests}
# Wine hands host variables named QT_* on only with a WINE prefix.
export WINEQT_QPA_PLATFORM=offscreen
export WINEQT_PLUGIN_PATH=$QT_PLUGIN_PATH
export UPDATER_TEST_WINE_DRIVES=$WINEPREFIX/dosdevices
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || bash scripts/setup.sh
command -v unzip >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends unzip

work=$(mktemp -d)
broker=
cleanup() {
  [ -n "$broker" ] && kill "$broker" 2>/dev/null
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
python3 tests/support/host_broker.py "$work/broker.port" &
broker=$!
for _ in $(seq 50); do [ -s "$work/broker.port" ] && break; sleep 0.1; done
export UPDATER_TEST_HOST=127.0.0.1:$(cat "$work/broker.port")
wineboot -i >/dev/null 2>&1 || true

failed=()
for exe in "$BUILD"/tests/tst_*.exe; do
  name=$(basename "$exe" .exe)
  start=$(date +%s)
  # QtTest under wine writes its results only into a file.
  code=0
  (cd "$work" && timeout 900 wine "$exe" -o "$work/$name.txt,txt" >/dev/null 2>&1) || code=$?
  totals=$(grep -h '^Totals' "$work/$name.txt" 2>/dev/null || echo "no results")
  echo "$name: $totals ($(( $(date +%s) - start )) s)"
  grep -h -A4 '^FAIL' "$work/$name.txt" 2>/dev/null || true
  grep -h '^SKIP' "$work/$name.txt" 2>/dev/null || true
  grep -h -A3 "^QWARN.*helper was not killed" "$work/$name.txt" 2>/dev/null || true
  [ "$code" = 0 ] || failed+=("$name")
done

# The package as a vendor ships it: unpacked from the zip.
unzip -q "$SRC/dist/windows/Update.zip" -d "$work/package"
bash tests/windows_update.sh "$work/package/Update" || failed+=("windows_update")

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED under wine: ${failed[*]}" >&2
  exit 1
fi
echo "All Windows tests passed under wine."
