#!/usr/bin/env bash
# What flushing costs a repair: 2,000 missing files (80 MiB, most of them
# small) repaired by vendramoria-tool verify from nginx over HTTPS on
# loopback, once as shipped (each file's write-out started when its last byte
# is written, then flushed in batches off the download thread before the
# files take their names, each folder synced once per batch) and once under
# eatmydata, which turns every flush into a no-op. Prints both times and the
# cost of the flushing (goal: at most 1.2 x). A last run under strace checks
# the flush order: no file takes its real name before a flush that began
# after its write-out was started, and its folder is synced after it.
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
require_tool_and nginx openssl minisign hyperfine python3 eatmydata strace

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

status=0
python3 - "$work/times.json" "$files" <<'PY' || status=1
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
files = int(sys.argv[2])
flushed = times["flushed"]["median"]
plain = times["not flushed (eatmydata)"]["median"]
print(f"median: flushed {flushed:.2f} s, not flushed {plain:.2f} s; flushing costs "
      f"{flushed - plain:+.2f} s ({flushed / plain:.2f} x, {(flushed - plain) / files * 1000:+.2f} ms per file; goal <= 1.2 x)")
sys.exit(0 if flushed / plain <= 1.2 else 1)
PY

# The flush order, from the system calls of one more run (strace -y names
# each descriptor's file).
rm -rf "$work/out" && mkdir -p "$work/out"
strace -f -qq -y -e trace=sync_file_range,syncfs,fsync,fdatasync,rename,renameat,renameat2 \
    -o "$work/strace.txt" sh -c "$verify"
python3 - "$work/strace.txt" "$work/out" <<'PY' || status=1
import os, re, sys
out = os.path.realpath(sys.argv[2]) + "/"
real = lambda path: os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
started = {}  # temporary file -> index of its sync_file_range
flushes = []  # indexes of syncfs / fdatasync / fsync of a file
folder_syncs = {}  # folder -> indexes of its fsync
moves = []  # (index, temporary file, target)
for i, line in enumerate(open(sys.argv[1])):
    m = re.search(r"\b(sync_file_range|syncfs|fsync|fdatasync|rename|renameat2?)\((.*)", line)
    if not m:
        continue
    name, rest = m.group(1), m.group(2)
    fd_path = re.match(r"\d+<([^>]*)>", rest)
    if name == "sync_file_range" and fd_path:
        started[fd_path.group(1)] = i
    elif name in ("syncfs", "fdatasync") or (name == "fsync" and fd_path and not os.path.isdir(fd_path.group(1))):
        flushes.append(i)
    elif name == "fsync" and fd_path:
        folder_syncs.setdefault(fd_path.group(1), []).append(i)
    elif name.startswith("rename"):
        paths = re.findall(r'"([^"]*)"', rest)
        if len(paths) == 2 and real(paths[1]).startswith(out):
            moves.append((i, real(paths[0]), real(paths[1])))
bad = []
for i, source, target in moves:
    s = started.get(source)
    if s is None or not any(s < f < i for f in flushes):
        bad.append(f"{target}: renamed without a flush after its write-out began")
    elif not any(f > i for f in folder_syncs.get(os.path.dirname(target), [])):
        bad.append(f"{target}: its folder was not synced after it")
print(f"flush order: {len(moves)} files renamed, {len(started)} write-outs started, {len(flushes)} flushes "
      f"(syncfs/fdatasync), {sum(len(v) for v in folder_syncs.values())} folder syncs; out of order: {len(bad)}")
for line in bad[:5]:
    print("  " + line)
sys.exit(0 if moves and not bad else 1)
PY
exit $status
