#!/usr/bin/env bash
# The publisher's Debian package: made by CPack from the build folder given, unpacked into a
# scratch root, and run from there.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null)
deb=$(ls "$scratch"/out/*.deb)
info=$(dpkg-deb --info "$deb")
grep -q "Package: update-publish" <<<"$info" || { echo "the package is not update-publish"; exit 1; }
dpkg-deb -x "$deb" "$scratch/root"
version=$("$scratch/root/usr/bin/update-publish" --version)
grep -q "^update-publish " <<<"$version" || { echo "update-publish does not run"; exit 1; }
[ -f "$scratch/root/usr/share/doc/SuiteUpdater/LICENSE" ] || { echo "no LICENSE in the package"; exit 1; }
echo "update-publish package: ok ($(basename "$deb"))"
