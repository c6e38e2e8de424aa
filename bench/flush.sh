#!/usr/bin/env bash
# What flushing costs a repair: 2,000 missing files (80 MiB, most of them
# small) repaired by vendramoria-tool verify from nginx over HTTPS on
# loopback, once as shipped (every file flushed to disk before it takes its
# name, every changed folder once at the end) and once under eatmydata, which
# turns fsync into a no-op. Prints both times and the cost of the flushing.
# No goal: the figure depends on the disk; it is reported, not judged.
#
#   bench/flush.sh
#   FILES=500 SIZE_MIB=20 RUNS=3 bench/flush.sh
#
# Needs a build (scripts/build) and the packages of scripts/deps (eatmydata
# among them). The data lives under $BENCH_TMP (/var/tmp), on the disk being
# measured, and is removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
tool="$build/bin/vendramoria-tool"
files="${FILES:-2000}"
size_mib="${SIZE_MIB:-80}"
runs="${RUNS:-5}"
key="$root/tests/fixtures/devkey/dev.key"
source "$root/bench/lib/setup.sh"
require_tool_and nginx openssl minisign hyperfine python3 eatmydata

make_work flush

echo "making $files files, $size_mib MiB in all..."
make_files "$work/www/game" "$files" "$size_mib" 3
make_ca
start_nginx "$work/www"
"$tool" manifest "$work/www/game" --base-url "$url/game" --no-blocks > "$work/www/manifest.json"
sign_served "$work/www/manifest.json"

export VENDRAMORIA_DEV_CA="$work/ca/ca.pem"
# Each run starts from an empty folder, with nothing of the last one left unwritten.
prepare="rm -rf '$work/out' && mkdir -p '$work/out' && sync"
verify="'$tool' verify '$work/out' '$url/manifest.json' > '$work/out.txt' 2> '$work/log.txt'"

hyperfine --runs "$runs" --prepare "$prepare" --export-json "$work/times.json" \
    -n "flushed" "$verify" -n "not flushed (eatmydata)" "eatmydata sh -c \"$verify\""
grep -q "replaced: $files" "$work/out.txt" || { cat "$work/log.txt" >&2; echo "not every file was repaired" >&2; exit 1; }

python3 - "$work/times.json" "$files" <<'PY'
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
files = int(sys.argv[2])
flushed = times["flushed"]["median"]
plain = times["not flushed (eatmydata)"]["median"]
print(f"median: flushed {flushed:.2f} s, not flushed {plain:.2f} s; flushing costs "
      f"{flushed - plain:+.2f} s ({flushed / plain:.2f} x, {(flushed - plain) / files * 1000:+.2f} ms per file)")
PY
