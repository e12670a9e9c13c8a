#!/usr/bin/env bash
# A whole update of a Windows installation under wine, as a user's machine runs it: the packaged
# Update.exe replaces itself and a Qt DLL it has loaded, starts the main program (a small .exe
# that leaves a marker), reports the next run up to date with the old copies gone, and a failed
# download leaves the installation as it was. nginx serves the release on 127.0.0.1.
# Usage: tests/windows_update.sh PACKAGE_DIR   (wine set up as scripts/test-windows.sh does)
set -euo pipefail
pkg=$(realpath "$1")
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
nginx_pid=
cleanup() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
win() { local p=$1; echo "Z:${p//\//\\}"; }
fail() { echo "windows_update: FAIL: $*" >&2; exit 1; }
check() { echo "windows_update: ok: $*"; }

# The main program: writes "started <edition>" to started.txt at the installation root.
cat > "$work/app.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <windows.h>
int main(void)
{
    char path[MAX_PATH];
    GetModuleFileNameA(NULL, path, MAX_PATH);
    for (int up = 0; up < 2; ++up)
        *strrchr(path, '\\') = 0;
    strcat(path, "\\started.txt");
    FILE *marker = fopen(path, "w");
    if (!marker)
        return 1;
    fprintf(marker, "started %s\n", EDITION);
    return fclose(marker) != 0;
}
C
release() { # dir edition
  local dir=$1 edition=$2
  mkdir -p "$dir/bin" "$dir/data" "$dir/Update"
  x86_64-w64-mingw32-gcc -O2 -DEDITION="\"$edition\"" -o "$dir/bin/app.exe" "$work/app.c"
  cp -r "$pkg/." "$dir/Update/"
  printf 'data of %s\r\n' "$edition" > "$dir/data/a.txt"
  printf 'the same in every edition\r\n' > "$dir/data/same.txt"
  if [ "$edition" != W0001 ]; then
    # Bytes after the end of a PE image change its digest, not what it does.
    printf '\n%s' "$edition" >> "$dir/Update/Update.exe"
    printf '\n%s' "$edition" >> "$dir/Update/Qt5Core.dll"
    printf 'new in %s\r\n' "$edition" > "$dir/data/new file.txt"
  fi
}
release "$work/r1" W0001
release "$work/r2" W0002
release "$work/r3" W0003

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
mkdir -p "$work/site"
"$src/scripts/serve-site.sh" "$work/site" "$port" "$work/nginx" &
nginx_pid=$!

publish() { # release edition
  wine "$pkg/update-publish.exe" --release "$(win "$1")" --output "$(win "$work/site")" --name Demo --platform win \
    --edition "$2" --main bin/app.exe --base-url "$base" --write-update-ini --no-progress > "$work/publish.txt" 2>&1 ||
    { cat "$work/publish.txt"; fail "update-publish.exe refused $2"; }
}
publish "$work/r2" W0002
grep -q "Published Demo W0002 for win" "$work/publish.txt" || { cat "$work/publish.txt"; fail "update-publish.exe said nothing"; }
check "update-publish.exe published W0002"

root=$work/DemoSuite
cp -r "$work/r1" "$root"
mkdir -p "$root/Config"
printf '[Current]\r\nName=Demo\r\nEdition=W0001\r\nTeamWeb=%s\r\n' "$base" > "$root/Config/update.ini"
for _ in $(seq 50); do curl -sf "$base/update/latest/inf_Demo_win.ini" >/dev/null && break; sleep 0.1; done

tree() { (cd "$1" && find . -type f -not -path './TEMP/*' -not -path './log/*' -not -name started.txt -not -path './Config/update.ini' -exec md5sum {} + | sort -k2); }
run_update() { # output file; the exit code is returned
  local code=0
  (cd "$work" && timeout 300 wine "$root/Update/Update.exe" --unattended > "$1" 2>&1) || code=$?
  return $code
}

run_update "$work/run1.txt" || { cat "$work/run1.txt"; fail "the update of W0001 to W0002 ended with $?"; }
[ "$(tree "$root")" = "$(tree "$work/r2")" ] || { cat "$work/run1.txt"; diff <(tree "$work/r2") <(tree "$root") || true; fail "the installation differs from W0002"; }
check "W0001 -> W0002: the installation equals the release byte for byte (Update.exe and Qt5Core.dll included)"
for _ in $(seq 100); do [ -f "$root/started.txt" ] && break; sleep 0.1; done
grep -q "started W0002" "$root/started.txt" 2>/dev/null || fail "the main program of W0002 did not start"
check "the main program of W0002 started"
ls "$root"/log/*_update.log >/dev/null 2>&1 || fail "no log file"

rm -f "$root/started.txt"
logs_before=$(ls "$root"/log/*_update.log | wc -l)
run_update "$work/run2.txt" || { cat "$work/run2.txt"; fail "the second run ended with $?"; }
grep -q "The current version is the lastest." "$work/run2.txt" || { cat "$work/run2.txt"; fail "the second run did not find W0002 current"; }
[ "$(ls "$root"/log/*_update.log | wc -l)" = "$logs_before" ] || fail "a run that found W0002 current wrote a log"
check "the next run: The current version is the lastest. (and no log)"
left=$( (find "$root/TEMP/Update/backup" -type f 2>/dev/null || true) | wc -l)
[ "$left" = 0 ] || { find "$root/TEMP/Update/backup" -type f; fail "$left old copies still moved aside"; }
check "the old copies moved aside are gone"

# W0003 is published, but one of its files is missing on the server.
publish "$work/r3" W0003
find "$work/site" -path '*files*' -type f | while read -r f; do
  if cmp -s "$f" "$work/r3/data/a.txt"; then rm -f "$f"; fi
done
before=$(tree "$root")
code=0; run_update "$work/run3.txt" || code=$?
[ "$code" = 1 ] || { cat "$work/run3.txt"; fail "a failed download ended with $code, not 1"; }
[ "$(tree "$root")" = "$before" ] || fail "a failed download changed the installation"
check "a failed download leaves W0002 as it was (exit code 1)"
echo "windows_update: all passed"
