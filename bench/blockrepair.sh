#!/usr/bin/env bash
# Block repair of one large file: a 1 GiB file whose player's copy differs in
# three 1 MiB regions (start, middle, end), repaired by the launcher's own
# verification (vendramoria-tool verify) from nginx over HTTPS on loopback,
# with block digests in the manifest, against `sha1sum` of the file; and the
# same with most blocks changed against the whole-file repair (a manifest
# without block digests). Goals: at most 4 MiB fetched and at most 1.3 x the
# time of sha1sum for three regions; with most blocks changed at most 1.05 x
# the whole-file repair.
#
#   bench/blockrepair.sh                    # 1 GiB, 5 runs each
#   SIZE_MIB=256 RUNS=3 bench/blockrepair.sh
#
# Needs a build (scripts/build) and the packages of scripts/deps. The data
# lives in a temporary folder under $BENCH_TMP (/var/tmp), about 8 x SIZE_MIB,
# removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
tool="$build/bin/vendramoria-tool"
size_mib="${SIZE_MIB:-1024}"
runs="${RUNS:-5}"
key="$root/tests/fixtures/devkey/dev.key"
source "$root/bench/lib/setup.sh"
require_tool_and nginx openssl minisign curl hyperfine python3 sha1sum

make_work blocks

# Pseudo-random bytes, fast; openssl ends on the broken pipe once head has enough.
noise() { (openssl enc -aes-128-ctr -pass pass:"$1" -nosalt -pbkdf2 < /dev/zero 2>/dev/null || true) | head -c "$2"; }

echo "making a file of $size_mib MiB and two older copies of it..."
mkdir -p "$work/www/game" "$work/www/plain"
noise served $((size_mib << 20)) > "$work/www/game/gta3.img"
# Three changed regions of 1 MiB: at the start, in the middle, at the end.
cp "$work/www/game/gta3.img" "$work/three.img"
for at in 0 $((size_mib / 2)) $((size_mib - 1)); do
    noise "old$at" $((1 << 20)) | dd of="$work/three.img" bs=1M seek="$at" conv=notrunc status=none
done
# Nine blocks in ten changed.
python3 - "$work/www/game/gta3.img" "$work/most.img" <<'PY'
import sys
src, dst = sys.argv[1], sys.argv[2]
with open(src, "rb") as i, open(dst, "wb") as o:
    n = 0
    while block := i.read(1 << 20):
        o.write(block if n % 10 == 0 else bytes([block[0] ^ 0xFF]) + block[1:])
        n += 1
PY

make_ca
start_nginx "$work/www"
"$tool" manifest "$work/www/game" --base-url "$url/game" > "$work/www/manifest.json"
"$tool" manifest "$work/www/game" --base-url "$url/game" --no-blocks > "$work/www/plain/manifest.json"
for m in manifest.json plain/manifest.json; do
    sign_served "$work/www/$m"
done
grep -q '"xxh128"' "$work/www/manifest.json" || { echo "the manifest lists no block digests" >&2; exit 1; }

export VENDRAMORIA_DEV_CA="$work/ca/ca.pem"
for copy in three most; do
    for manifest in blocks plain; do
        mkdir -p "$work/$copy-$manifest"
    done
done
manifest_url() { [ "$1" = blocks ] && echo "$url/manifest.json" || echo "$url/plain/manifest.json"; }
# Two manifests of the same update server: each keeps its own data folder, as
# two communities' launchers would (one would refuse the other's as a rollback).
data_of() { echo "VENDRAMORIA_APP_DATA_DIR='$work/appdata-$1'"; }

# One run of each repair outside the timing: it must succeed and say what it fetched.
fetched() {
    cp "$work/$1.img" "$work/$1-$2/gta3.img"
    env "VENDRAMORIA_APP_DATA_DIR=$work/appdata-$2" \
        "$tool" verify "$work/$1-$2" "$(manifest_url "$2")" > "$work/check.out" 2> "$work/check.err" \
        || { cat "$work/check.err" >&2; echo "the repair failed ($1, $2)" >&2; exit 1; }
    grep -q "replaced: 1" "$work/check.out" || { echo "nothing repaired ($1, $2)" >&2; exit 1; }
    sed -n 's/^fetched: \([0-9]*\) bytes$/\1/p' "$work/check.out"
}
three_blocks="$(fetched three blocks)"
most_blocks="$(fetched most blocks)"

# Each run starts from the old copy, in the page cache as after a game start,
# with nothing left to write back from the copy.
restore() { echo "cp '$work/$1.img' '$work/$1-$2/gta3.img' && sync"; }
verify() { echo "env $(data_of "$2") '$tool' verify '$work/$1-$2' '$(manifest_url "$2")' > /dev/null 2>&1"; }
hyperfine --runs "$runs" --export-json "$work/times.json" \
    --prepare "$(restore three blocks)" -n "sha1sum" "sha1sum '$work/three-blocks/gta3.img' > /dev/null" \
    --prepare "$(restore three blocks)" -n "three regions, blocks" "$(verify three blocks)" \
    --prepare "$(restore three plain)" -n "three regions, whole file" "$(verify three plain)" \
    --prepare "$(restore most blocks)" -n "most blocks changed, blocks" "$(verify most blocks)" \
    --prepare "$(restore most plain)" -n "most blocks changed, whole file" "$(verify most plain)"

python3 - "$work/times.json" "$three_blocks" "$most_blocks" "$size_mib" <<'PY'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
three, most, size = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
mean = lambda name: times[name]["mean"]
fastest = lambda name: times[name]["min"]
quick = mean("three regions, blocks") / mean("sha1sum")
fair = mean("most blocks changed, blocks") / mean("most blocks changed, whole file")
quick_best = fastest("three regions, blocks") / fastest("sha1sum")
fair_best = fastest("most blocks changed, blocks") / fastest("most blocks changed, whole file")
print(f"fetched for three changed regions: {three / 2**20:.2f} MiB of {size} MiB (goal <= 4)")
print(f"fetched with most blocks changed: {most / 2**20:.2f} MiB (the whole file)")
print(f"three regions: {mean('three regions, blocks'):.2f} s, whole file {mean('three regions, whole file'):.2f} s, "
      f"sha1sum {mean('sha1sum'):.2f} s; block repair / sha1sum: {quick:.2f} (goal <= 1.3; fastest runs: {quick_best:.2f})")
print(f"most blocks changed: {mean('most blocks changed, blocks'):.2f} s against the whole-file repair "
      f"{mean('most blocks changed, whole file'):.2f} s: {fair:.3f} (goal <= 1.05; fastest runs: {fair_best:.3f})")
sys.exit(0 if three <= 4 * 2**20 and quick <= 1.3 and fair <= 1.05 else 1)
PY
