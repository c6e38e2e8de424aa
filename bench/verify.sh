#!/usr/bin/env bash
# Verifying an intact game folder: the launcher's own verification
# (vendramoria-tool verify, which runs Updater::verifyFiles with the manifest
# and its signature over HTTPS on loopback) against `sha1sum` over the same
# files. The manifest comes from the tool, so the launcher checks each file's
# SHA-256 (sha1sum stays the yardstick). Goal: at most 0.65 x the time of
# sha1sum. Also prints the longest pause of the event loop during a run (the
# launcher's window must never freeze for more than 100 ms).
#
#   bench/verify.sh                          # 1,500 files, 1 GiB, 5 runs each
#   FILES=500 SIZE_MIB=256 RUNS=3 bench/verify.sh
#
# Needs a build (scripts/build) and the packages of scripts/deps. The data
# lives in a temporary folder under $BENCH_TMP (/var/tmp), removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
tool="$build/bin/vendramoria-tool"
files="${FILES:-1500}"
size_mib="${SIZE_MIB:-1024}"
runs="${RUNS:-5}"
key="$root/tests/fixtures/devkey/dev.key"
source "$root/bench/lib/setup.sh"
require_tool_and nginx openssl minisign curl hyperfine python3 sha1sum

make_work verify

echo "making $files files, $size_mib MiB in all..."
make_files "$work/www/game" "$files" "$size_mib" 1
make_ca
start_nginx "$work/www"
"$tool" manifest "$work/www/game" --base-url "$url/game" > "$work/www/manifest.json"
sign_served "$work/www/manifest.json"
# The player's copy: the same files (hard links share the page cache, as a
# second verification of the same folder would).
cp -al "$work/www/game" "$work/game"
# Block maps are published beside large files, never part of the game folder.
find "$work/game" -name '*.blocks' -type f -delete
(cd "$work/game" && find . -type f -print0 | sort -z > "$work/list")

export VENDRAMORIA_DEV_CA="$work/ca/ca.pem"
"$tool" verify "$work/game" "$url/manifest.json" --report-loop > "$work/check.out" 2> "$work/check.err" \
    || { cat "$work/check.err" >&2; echo "the intact folder did not verify" >&2; exit 1; }
grep -q "replaced: 0" "$work/check.out" || { echo "files were replaced" >&2; exit 1; }

baseline="cd '$work/game' && xargs -0 sha1sum < '$work/list' > /dev/null"
launcher="'$tool' verify '$work/game' '$url/manifest.json' > /dev/null 2>&1"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
    -n "sha1sum" "$baseline" -n "launcher verify" "$launcher"

pauses=()
for _ in 1 2 3; do
    "$tool" verify "$work/game" "$url/manifest.json" --report-loop 2>/dev/null > "$work/loop.out"
    pauses+=("$(sed -n 's/^longest event loop pause: \([0-9]*\) ms$/\1/p' "$work/loop.out")")
done

python3 - "$work/times.json" "${pauses[@]}" <<'PY'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
base = times["sha1sum"]["mean"]
mine = times["launcher verify"]["mean"]
pause = max(int(p) for p in sys.argv[2:])
ratio = mine / base
best = times["launcher verify"]["min"] / times["sha1sum"]["min"]
print(f"sha1sum: {base:.2f} s   launcher verify: {mine:.2f} s   ratio: {ratio:.2f} (goal <= 0.65; fastest runs: {best:.2f})")
print(f"longest event loop pause over 3 runs: {pause} ms (goal <= 100)")
sys.exit(0 if ratio <= 0.65 and pause <= 100 else 1)
PY
