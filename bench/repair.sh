#!/usr/bin/env bash
# Repairing a game folder: 300 missing files (about 200 MiB) downloaded by
# the launcher's verification (vendramoria-tool verify, whose repairs go
# through the transfer engine on libcurl, five at once) from nginx over HTTPS
# on loopback, against `curl --parallel --parallel-max 5` fetching the same
# list followed by `sync -f` of its folder (the same durability: the
# launcher reports a file repaired only once it is on disk). Goals: at least
# 0.95 x that throughput, launcher peak memory under 64 MiB.
#
#   bench/repair.sh                          # 300 files, 200 MiB, 5 runs each
#   FILES=100 SIZE_MIB=64 RUNS=3 bench/repair.sh
#
# Needs a build (scripts/build) and the packages of scripts/deps. The data
# lives in a temporary folder under $BENCH_TMP (/var/tmp), removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
tool="$build/bin/vendramoria-tool"
files="${FILES:-300}"
size_mib="${SIZE_MIB:-200}"
runs="${RUNS:-5}"
key="$root/tests/fixtures/devkey/dev.key"
source "$root/bench/lib/setup.sh"
require_tool_and nginx openssl minisign curl hyperfine python3
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }

make_work repair

echo "making $files files, $size_mib MiB in all..."
make_files "$work/www/game" "$files" "$size_mib" 2
make_ca
start_nginx "$work/www"
"$tool" manifest "$work/www/game" --base-url "$url/game" > "$work/www/manifest.json"
sign_served "$work/www/manifest.json"

# curl's list: one url/output pair per file, the same files the manifest names.
(cd "$work/www/game" && find . -type f | sort) | while read -r path; do
    path="${path#./}"
    printf 'url = "%s/game/%s"\noutput = "%s/out/%s"\n' "$url" "$path" "$work" "$path"
done > "$work/curl.conf"

export VENDRAMORIA_DEV_CA="$work/ca/ca.pem"
prepare="rm -rf '$work/out' && mkdir -p '$work/out' && sync"
baseline="curl -sS --fail --parallel --parallel-max 5 --create-dirs --cacert '$work/ca/ca.pem' -K '$work/curl.conf' \
&& sync -f '$work/out'"
launcher="/usr/bin/time -f %M -a -o '$work/rss.txt' '$tool' verify '$work/out' '$url/manifest.json' \
> '$work/launcher.out' 2> '$work/launcher.log'"

hyperfine --runs "$runs" --prepare "$prepare" --export-json "$work/times.json" \
    -n "curl --parallel-max 5 + sync -f" "$baseline" -n "launcher verify" "$launcher"

grep -q "the folder matches the manifest" "$work/launcher.out" \
    || { cat "$work/launcher.log" >&2; echo "the launcher did not repair the folder" >&2; exit 1; }
grep -q "replaced: $files" "$work/launcher.out" || { echo "not every file was repaired" >&2; exit 1; }

python3 - "$work/times.json" "$work/rss.txt" <<'PY'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
base = times["curl --parallel-max 5 + sync -f"]["mean"]
mine = times["launcher verify"]["mean"]
peak = max(int(line) for line in open(sys.argv[2]) if line.strip()) / 1024
ratio = base / mine
best = times["curl --parallel-max 5 + sync -f"]["min"] / times["launcher verify"]["min"]
print(f"curl + sync -f: {base:.2f} s   launcher: {mine:.2f} s   throughput ratio: {ratio:.2f} (goal >= 0.95; fastest runs: {best:.2f})")
print(f"launcher peak memory: {peak:.1f} MiB (goal < 64)")
sys.exit(0 if ratio >= 0.95 and peak < 64 else 1)
PY
