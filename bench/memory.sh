#!/usr/bin/env bash
# Peak memory of the launcher's verification (vendramoria-tool verify, the
# same code) on what a hostile or broken update server can send, from nginx
# over HTTPS on loopback, measured with /usr/bin/time -v:
#   - a block repair of a 192 MiB file listed with 64 MiB blocks, one block
#     changed (the ranges come in pieces of at most 8 MiB);
#   - a manifest of 50,000 files (the most a manifest may list), all present,
#     and the same with all of them missing and not on the server either;
#   - a manifest at its byte cap made of one long baseUrl and 20,000 entries;
#   - 50,000 empty entries;
#   - a 64 MiB manifest of 400,000 files (over the caps: refused).
# Goals: the block repair under 100 MiB, every manifest under 256 MiB.
#
#   bench/memory.sh
#
# Needs a build (scripts/build) and the packages of scripts/deps. The data
# (about 400 MiB) lives in a temporary folder under $BENCH_TMP (/var/tmp),
# removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
tool="$build/bin/vendramoria-tool"
key="$root/tests/fixtures/devkey/dev.key"
source "$root/bench/lib/setup.sh"
require_tool_and nginx openssl minisign curl python3
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time: scripts/deps" >&2; exit 1; }

make_work memory
make_ca
mkdir -p "$work/www/blocks"
start_nginx "$work/www"
export VENDRAMORIA_DEV_CA="$work/ca/ca.pem"

noise() { (openssl enc -aes-128-ctr -pass pass:"$1" -nosalt -pbkdf2 < /dev/zero 2>/dev/null || true) | head -c "$2"; }
sign() { sign_served "$1"; }

echo "making the data..."
noise served $((192 << 20)) > "$work/www/blocks/gta3.img"
"$tool" manifest "$work/www/blocks" --base-url "$url/blocks" --blocks-from 0 --block-size 65536 \
    > "$work/www/blocks.json"
sign "$work/www/blocks.json"
mkdir -p "$work/game-blocks"
cp "$work/www/blocks/gta3.img" "$work/game-blocks/gta3.img"
printf 'x' | dd of="$work/game-blocks/gta3.img" bs=1 seek=$((70 << 20)) conv=notrunc status=none

# The manifests, and game folders whose listed files are all there (empty).
python3 - "$work" "$url" <<'PY'
import json, os, sys
work, url = sys.argv[1], sys.argv[2]
empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709"
def entries(count):
    return [{"path": f"data/d{i % 100:02}/file{i:06}.dat", "size": 0, "hash": empty} for i in range(count)]
def folder(name, count):
    for i in range(count):
        path = os.path.join(work, name, f"data/d{i % 100:02}/file{i:06}.dat")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").close()
def write(name, document, indent=1):
    with open(os.path.join(work, "www", name), "w") as f:
        json.dump(document, f, indent=indent)
write("files.json", {"baseUrl": url + "/files/", "files": entries(50000)})
folder("game-files", 50000)
long_base = url + "/" + "a" * (8 * 2**20 - 20000 * 100 - 4096) + "/"
write("longbase.json", {"baseUrl": long_base, "files": entries(20000)}, None)
folder("game-longbase", 20000)
write("empty.json", {"files": [{}] * 50000})
write("huge.json", {"baseUrl": url + "/files/", "files": entries(400000)})
PY
mkdir -p "$work/game-missing" "$work/game-empty" "$work/game-huge"
for m in files longbase empty huge; do sign "$work/www/$m.json"; done
size_of() { stat -c %s "$work/www/$1.json"; }

failed=0
# measure NAME FOLDER MANIFEST GOAL_MIB EXPECT(ok|refused)
measure() {
    local status=0
    # Each manifest with a data folder of its own: they are not versions of one another.
    /usr/bin/time -v -o "$work/time.txt" env "VENDRAMORIA_APP_DATA_DIR=$work/appdata-$2" "$tool" verify "$work/$2" "$url/$3" > "$work/out.txt" 2> "$work/err.txt" \
        || status=$?
    local kib seconds
    kib="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")"
    seconds="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")"
    local verdict="ok"
    if [ "$5" = ok ] && [ "$status" -ne 0 ]; then verdict="FAILED (the run failed)"; fi
    if [ "$5" = refused ] && ! grep -q "Error" "$work/err.txt"; then verdict="FAILED (not refused)"; fi
    if [ "$kib" -gt $(($4 * 1024)) ]; then verdict="FAILED (goal < $4 MiB)"; fi
    [ "$verdict" = ok ] || failed=1
    printf '%-58s %6d MiB %9s  %s\n' "$1" $((kib / 1024)) "$seconds" "$verdict"
}
echo
printf '%-58s %10s %9s\n' "case" "peak RSS" "time"
measure "block repair, 64 MiB blocks, one changed" game-blocks blocks.json 100 ok
measure "50,000 files, all present ($(size_of files) bytes)" game-files files.json 256 ok
measure "50,000 files, all missing, none on the server" game-missing files.json 256 any
measure "long baseUrl, 20,000 files ($(size_of longbase) bytes)" game-longbase longbase.json 256 ok
measure "50,000 empty entries ($(size_of empty) bytes)" game-empty empty.json 256 any
measure "400,000 files ($(size_of huge) bytes, refused)" game-huge huge.json 256 refused
exit "$failed"
