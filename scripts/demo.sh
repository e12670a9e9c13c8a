#!/usr/bin/env bash
# The whole job in one command: builds the updater and the publisher, makes an installation of
# edition 1 of a small demo suite, publishes edition 2 (signed), serves it with nginx on a free
# 127.0.0.1 port, runs the real Update from the installation and reports what happened.
# Exit status 0 only when the installation then equals edition 2 byte for byte.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
demo="${DEMO_DIR:-$repo/.demo}"

"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" >/dev/null

rm -rf "$demo"
mkdir -p "$demo"
release1="$demo/release-1" release2="$demo/release-2" site="$demo/site" root="$demo/DemoSuite"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"

# The demo suite, edition by edition.
make_suite() { # dir edition
    local dir=$1 edition=$2
    mkdir -p "$dir/bin" "$dir/lib" "$dir/data/tables" "$dir/docs" "$dir/Config"
    printf '#!/bin/sh\n# Demo main program: records that it was started, where and when.\necho "started in $(pwd) at $(date)" >> started.txt\n' > "$dir/bin/demo"
    printf '#!/bin/sh\necho "demo tools, edition %s"\n' "$edition" > "$dir/bin/tools.sh"
    # A 4 MB library of which edition 2 changes a few bytes: it travels as a patch.
    python3 -c 'import random, sys; r = random.Random(7); b = bytearray(r.randbytes(4 << 20))
if sys.argv[2] == "L0002": b[1 << 20:(1 << 20) + 6] = b"patch!"
open(sys.argv[1], "wb").write(b)' "$dir/lib/libdemo_core.so.1" "$edition"
    printf 'libdemo_ui edition %s\n' "$edition" > "$dir/lib/libdemo_ui.so"
    printf 'region,price\nnorth,%s\n' "$edition" > "$dir/data/tables/prices, 2026.csv"
    printf '说明：演示套件 %s\n' "$edition" > "$dir/docs/说明.txt"
    printf '[UI]\nLanguage=0\n' > "$dir/Config/Demo_config.ini"
    if [ "$edition" = L0002 ]; then
        printf 'new in edition 2\n' > "$dir/data/tables/new table.csv"
        mkdir -p "$dir/plugins/extra"
        printf 'plugin\n' > "$dir/plugins/extra/libplugin.so"
    fi
}
make_suite "$release1" L0001
make_suite "$release2" L0002

# The vendor's signing key; the installation trusts its public key.
public_key=$("$repo/build/update-publish" keygen "$demo/demo-signing.pem")

# Edition 1 as installed, with the updater in its Update directory.
cp -r "$release1" "$root"
printf '[Current]\nName=Demo\nEdition=L0001\nTeamWeb=%s\nSerial=1\nPublicKey=%s\n' "$base" "$public_key" > "$root/Config/update.ini"
mkdir -p "$root/Update/translations"
cp "$repo/build/Update" "$root/Update/"
cp "$repo/build/translations/"*.qm "$root/Update/translations/"

# Edition 2, published as the vendor would: files compressed, and patches from edition 1.
"$repo/build/update-publish" --release "$release2" --output "$site" --name Demo --platform linux \
    --edition L0002 --main bin/demo --base-url "$base" --write-update-ini --sign-key "$demo/demo-signing.pem" \
    --previous "$release1" --no-progress

# A throw-away nginx for the site.
"$repo/scripts/serve-site.sh" "$site" "$port" "$demo/nginx" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -sf "$base/update/latest/inf_Demo_linux.ini" >/dev/null && break; sleep 0.1; done

before=$(cd "$root" && find . -type f -not -path './Update/*' -exec md5sum {} + | sort -k2)

echo "Running $root/Update/Update against $base ..."
if [ -z "${DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
if ! (cd / && timeout 120 "$root/Update/Update"); then
    echo "The updater did not finish by itself."
fi

after=$(cd "$root" && find . -type f -not -path './Update/*' -exec md5sum {} + | sort -k2)
echo
echo "What changed:"
diff <(echo "$before") <(echo "$after") | sed -n 's/^> [0-9a-f]*  /  /p' | grep -v -e '^  ./TEMP/' -e '^  ./log/' || true
log=$(ls -t "$root"/log/*_update.log 2>/dev/null | head -n 1 || true)
echo "Log file: ${log:-none}"
# What the run learned beyond its lines (forms, bytes) is in its record in the working area.
record=$(ls -t "$root"/TEMP/runs/*_run.json 2>/dev/null | head -n 1 || true)
if [ -n "$record" ]; then
    release_bytes=$(find "$release2" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    python3 - "$record" "$release_bytes" <<'PY'
import json, sys
record = json.load(open(sys.argv[1]))
for f in record["files"]:
    print("  %s: %s, %d bytes" % (f["path"].split("/DemoSuite/")[-1], f["form"], f["bytes"]))
print("Bytes fetched: %d (manifest and signature included); edition 2 holds %s bytes." %
      (record["bytes_fetched"], sys.argv[2]))
print("Run record: " + sys.argv[1])
PY
fi
sleep 1
if [ -f "$root/started.txt" ]; then echo "Main program: $(tail -n 1 "$root/started.txt")"; else echo "Main program: not started"; fi

# Edition 2 byte for byte (the user's own settings are never published, so they stay).
if diff -r -x Update -x TEMP -x log -x started.txt -x update.ini -x Demo_config.ini "$release2" "$root" >/dev/null &&
   grep -q '^Edition=L0002' "$root/Config/update.ini" && [ -f "$root/started.txt" ]; then
    echo "Demo update: OK, the installation is edition 2."
else
    echo "Demo update: FAILED"
    diff -r -x Update -x TEMP -x log -x started.txt "$release2" "$root" || true
    exit 1
fi
