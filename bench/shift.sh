#!/usr/bin/env bash
# Repair of a large file that moved: a 1 GiB archive of 2 KiB-aligned entries
# rebuilt with 25 MiB of new entries spread through it (every entry after
# the first new one shifted), repaired by the launcher's own verification
# (vendramoria-tool verify) from nginx over HTTPS on loopback with the block
# map beside the file; Debian's zsync on the same case over plain HTTP from
# the same nginx; `sha1sum` of the file. Then one byte inserted at the start,
# and three changed 1 MiB regions (the in-place case of bench/blockrepair.sh,
# now with a block map listed too). Goals: rebuilt at most 32 MiB fetched,
# block map included, in at most 1.5 x the time of sha1sum; one byte at most
# 1 MiB fetched, block map left out; three regions at most 4 MiB.
#
#   bench/shift.sh                                # 1 GiB, 3 runs each
#   SIZE_MIB=256 RUNS=1 bench/shift.sh            # new entries scale with the size
#   MAP_BLOCK_KIB=16 bench/shift.sh               # another block size of the map
#
# Needs a build (scripts/build) and the packages of scripts/deps (zsync
# among them). The data lives in a temporary folder under $BENCH_TMP
# (/var/tmp), about 10 x SIZE_MIB, removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
tool="$build/bin/vendramoria-tool"
size_mib="${SIZE_MIB:-1024}"
runs="${RUNS:-3}"
map_kib="${MAP_BLOCK_KIB:-}"
key="$root/tests/fixtures/devkey/dev.key"
source "$root/bench/lib/setup.sh"
require_tool_and nginx openssl minisign curl hyperfine python3 sha1sum zsync zsyncmake

make_work shift

echo "making an archive of $size_mib MiB, a rebuilt one, one a byte longer, and a copy with three regions changed..."
mkdir -p "$work/www/rebuilt" "$work/www/onebyte" "$work/www/three"
python3 - "$work" "$size_mib" <<'PY'
import os, random, sys
work, size = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(32)
unit = 2048
# Entries of 2 KiB to 126 KiB, as the models and textures of gta3.img.
sizes = []
while sum(sizes) < size:
    sizes.append(unit * rng.randint(1, 63))
sizes[-1] -= sum(sizes) - size
sizes = [s for s in sizes if s > 0]
with open(f"{work}/old.img", "wb") as out:
    for s in sizes:
        out.write(os.urandom(s))
# 25 MiB per GiB of new entries of 16 KiB to 240 KiB, half replacing an
# entry, half added before one, at places spread through the archive.
fresh = (25 << 20) * size // (1 << 30)
new = []
while sum(len(e) for e in new) < fresh:
    new.append(os.urandom(unit * rng.randint(8, 120)))
places = sorted(rng.sample(range(len(sizes)), len(new)))
plan = {at: (entry, i % 2 == 0) for i, (at, entry) in enumerate(zip(places, new))}
with open(f"{work}/old.img", "rb") as old, open(f"{work}/www/rebuilt/gta3.img", "wb") as out:
    for i, s in enumerate(sizes):
        entry = old.read(s)
        if i in plan:
            bytes_, replaces = plan[i]
            out.write(bytes_)
            if replaces:
                continue
        out.write(entry)
print(f"{len(sizes)} entries, {len(new)} new ones of {sum(len(e) for e in new) / 2**20:.1f} MiB")
PY
{ printf 'x'; cat "$work/old.img"; } > "$work/www/onebyte/gta3.img"
cp "$work/old.img" "$work/www/three/gta3.img"
cp "$work/old.img" "$work/three.img"
for at in 0 $((size_mib / 2)) $((size_mib - 1)); do
    head -c $((1 << 20)) /dev/urandom | dd of="$work/three.img" bs=1M seek="$at" conv=notrunc status=none
done

make_ca
start_nginx "$work/www"
map_option=()
[ -n "$map_kib" ] && map_option=(--map-block-size "$map_kib")
for case in rebuilt onebyte three; do
    "$tool" manifest "$work/www/$case" --base-url "$url/$case" "${map_option[@]}" > "$work/www/$case.json"
    minisign -S -s "$key" -m "$work/www/$case.json" -t "benchmark" >/dev/null
    mkdir -p "$work/game-$case"
done
map_bytes="$(stat -c %s "$work/www/rebuilt/gta3.img.blocks")"
onebyte_map="$(stat -c %s "$work/www/onebyte/gta3.img.blocks")"
(cd "$work/www/rebuilt" && zsyncmake -u "$plain_url/rebuilt/gta3.img" -o gta3.img.zsync gta3.img)
zsync_control="$(stat -c %s "$work/www/rebuilt/gta3.img.zsync")"

export VENDRAMORIA_DEV_CA="$work/ca/ca.pem"
old_copy() { [ "$1" = three ] && echo "$work/three.img" || echo "$work/old.img"; }
# One run of each outside the timing: it must succeed and say what it fetched.
fetched() {
    cp "$(old_copy "$1")" "$work/game-$1/gta3.img"
    "$tool" verify "$work/game-$1" "$url/$1.json" > "$work/check.out" 2> "$work/check.err" \
        || { cat "$work/check.err" >&2; echo "the repair failed ($1)" >&2; exit 1; }
    grep -q "replaced: 1" "$work/check.out" || { echo "nothing repaired ($1)" >&2; exit 1; }
    cmp -s "$work/game-$1/gta3.img" "$work/www/$1/gta3.img" || { echo "wrong file built ($1)" >&2; exit 1; }
    sed -n 's/^fetched: \([0-9]*\) bytes$/\1/p' "$work/check.out"
}
rebuilt="$(fetched rebuilt)"
onebyte="$(fetched onebyte)"
three="$(fetched three)"
mkdir -p "$work/zsync"
zsync_run() { echo "cd '$work/zsync' && rm -f out.img out.img.part && zsync -q -i '$work/old.img' -o out.img '$plain_url/rebuilt/gta3.img.zsync'"; }
(cd "$work/zsync" && zsync -i "$work/old.img" -o out.img "$plain_url/rebuilt/gta3.img.zsync") > "$work/zsync.out" 2>&1 \
    || { cat "$work/zsync.out" >&2; echo "zsync failed" >&2; exit 1; }
cmp -s "$work/zsync/out.img" "$work/www/rebuilt/gta3.img" || { echo "zsync built another file" >&2; exit 1; }
# "used N local, fetched M": the file's bytes fetched, the .zsync file apart.
zsync_bytes="$(tr '\r' '\n' < "$work/zsync.out" | sed -n 's/.*fetched \([0-9]*\).*/\1/p' | tail -1)"

# Each run starts from the old copy, in the page cache as after a game start,
# with nothing left to write back from the copy.
restore() { echo "cp '$(old_copy "$1")' '$work/game-$1/gta3.img' && sync"; }
verify() { echo "'$tool' verify '$work/game-$1' '$url/$1.json' > /dev/null 2>&1"; }
hyperfine --runs "$runs" --export-json "$work/times.json" \
    --prepare "$(restore rebuilt)" -n "sha1sum" "sha1sum '$work/game-rebuilt/gta3.img' > /dev/null" \
    --prepare "$(restore rebuilt)" -n "rebuilt, launcher" "$(verify rebuilt)" \
    --prepare "sync" -n "rebuilt, zsync" "$(zsync_run) > /dev/null 2>&1" \
    --prepare "$(restore onebyte)" -n "one byte, launcher" "$(verify onebyte)" \
    --prepare "$(restore three)" -n "three regions, launcher" "$(verify three)"

python3 - "$work/times.json" "$rebuilt" "$onebyte" "$three" "$map_bytes" "$zsync_bytes" "$zsync_control" "$size_mib" "$onebyte_map" <<'PY'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
rebuilt, onebyte, three, mapb, zs, zsc, size, onemap = (int(a or 0) for a in sys.argv[2:10])
mean = lambda name: times[name]["mean"]
mib = lambda b: b / 2**20
ratio = mean("rebuilt, launcher") / mean("sha1sum")
print(f"block map: {mib(mapb):.2f} MiB ({100 * mapb / (size << 20):.3f} % of the file)")
print(f"rebuilt archive, launcher: {mib(rebuilt):.2f} MiB fetched, block map included (goal <= 32), "
      f"{mean('rebuilt, launcher'):.2f} s = {ratio:.2f} x sha1sum {mean('sha1sum'):.2f} s (goal <= 1.5)")
print(f"rebuilt archive, zsync:    {mib(zs + zsc):.2f} MiB fetched ({mib(zsc):.2f} MiB of it its .zsync file), "
      f"{mean('rebuilt, zsync'):.2f} s")
print(f"one byte inserted at the start: {mib(onebyte - onemap):.3f} MiB fetched besides the block map "
      f"(goal <= 1), {mean('one byte, launcher'):.2f} s")
print(f"three changed regions of 1 MiB: {mib(three):.2f} MiB fetched (goal <= 4), {mean('three regions, launcher'):.2f} s")
ok = rebuilt <= 32 << 20 and ratio <= 1.5 and onebyte - onemap <= 1 << 20 and three <= 4 << 20
sys.exit(0 if ok else 1)
PY
