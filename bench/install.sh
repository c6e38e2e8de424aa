#!/usr/bin/env bash
# First-run installation of a large base archive served by nginx over HTTPS on
# loopback: the launcher's own installer (vendramoria-tool install, which runs
# Updater::installBasePackage: extractor and archive downloads, signature
# checks, 7-Zip extraction; the downloads through the transfer engine on
# libcurl) against `curl` to disk followed by `7zz x` on the same archive
# and `sync -f` of the game folder (the same durability: the launcher reports
# an installation only once it is on disk). A last run under strace checks
# the order: the file system is flushed after 7-Zip has written and before
# any file takes its real name, and again after the last one has.
# Goals: launcher peak memory under 100 MiB, time at most 1.15 x the
# baseline (median of at least 7 interleaved rounds); the CPU seconds of both
# sides are reported beside it.
#
#   bench/install.sh              # 1 GiB, 7 rounds
#   SIZE_MIB=256 RUNS=7 bench/install.sh
#
# Needs a build (scripts/build) and the packages of scripts/deps. The data
# lives in a temporary folder under $BENCH_TMP (/var/tmp) and is removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
tool="$build/bin/vendramoria-tool"
size_mib="${SIZE_MIB:-1024}"
runs="${RUNS:-7}"
key="$root/tests/fixtures/devkey/dev.key"
source "$root/bench/lib/setup.sh"
require_tool_and nginx openssl minisign 7zz curl hyperfine python3 strace
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }

make_work install

sign() { sign_served "$1"; }

echo "making a ${size_mib} MiB archive of incompressible data (stored, -mx0)..."
mkdir -p "$work/www" "$work/source/models"
parts=8
for i in $(seq 1 "$parts"); do
    head -c "$((size_mib * 1048576 / parts))" /dev/urandom > "$work/source/models/part$i.img"
done
(cd "$work/source" && 7zz a -bd -y -mx0 "$work/www/base.7z" . >/dev/null)
rm -rf "$work/source"
cp "$(command -v 7zz)" "$work/www/7z.exe"
printf 'not needed by the POSIX 7-Zip\n' > "$work/www/7z.dll"
for f in base.7z 7z.exe 7z.dll; do sign "$work/www/$f"; done

make_ca
start_nginx "$work/www"

# Each run starts from an empty game folder, with earlier writes on disk.
prepare="rm -rf '$work/out' '$work/dl' '$work/tmp' && mkdir -p '$work/dl' && sync"
# CPU seconds of each command and of nginx while it ran: on a machine with
# few cores they tell where the time goes.
nginx_ticks="awk '{print \$14 + \$15}' /proc/$nginx_pid/stat"
baseline="n0=\$($nginx_ticks) && /usr/bin/time -f '%U %S' -a -o '$work/cpu-base.txt' \
curl -sS --fail --cacert '$work/ca/ca.pem' -o '$work/dl/base.7z' '$url/base.7z' \
&& /usr/bin/time -f '%U %S' -a -o '$work/cpu-base.txt' 7zz x -y '$work/dl/base.7z' -o'$work/out' -aoa >/dev/null \
&& sync -f '$work/out' \
&& echo \$((\$($nginx_ticks) - n0)) >> '$work/nginx-base.txt'"
launcher="n0=\$($nginx_ticks) && VENDRAMORIA_DEV_CA='$work/ca/ca.pem' /usr/bin/time -f '%M %U %S' -a -o '$work/rss.txt' \
'$tool' install '$work/out' '$url' --temp '$work/tmp' 2>'$work/launcher.log' \
&& echo \$((\$($nginx_ticks) - n0)) >> '$work/nginx-launcher.txt'"

# Rounds alternate the two commands: this machine's speed drifts over
# minutes, and a block of runs of one command after the other would carry
# that drift into the ratio.
for round in $(seq 1 "$runs"); do
    hyperfine --runs 1 --prepare "$prepare" --export-json "$work/round$round.json" \
        -n "curl + 7zz x + sync -f" "$baseline" -n "launcher install" "$launcher" >/dev/null
done

# The launcher must have installed the archive's content.
[ "$(ls "$work/out/models" | wc -l)" -eq "$parts" ] || { echo "launcher did not install" >&2; exit 1; }

status=0
python3 - "$work" "$work"/round*.json <<'PY' || status=1
import json, statistics, sys
work = sys.argv[1]
runs = {"curl + 7zz x + sync -f": [], "launcher install": []}
for path in sys.argv[2:]:
    for result in json.load(open(path))["results"]:
        runs[result["command"]].append(result["mean"])
base = statistics.median(runs["curl + 7zz x + sync -f"])
mine = statistics.median(runs["launcher install"])
ratios = [m / b for b, m in zip(runs["curl + 7zz x + sync -f"], runs["launcher install"])]
launcher_rows = [line.split() for line in open(f"{work}/rss.txt") if line.strip()]
peak = max(int(row[0]) for row in launcher_rows) / 1024
base_cpu = [float(u) + float(s) for u, s in (line.split() for line in open(f"{work}/cpu-base.txt") if line.strip())]
base_cpu = [a + b for a, b in zip(base_cpu[0::2], base_cpu[1::2])]  # curl + 7zz of one run
launcher_cpu = [float(row[1]) + float(row[2]) for row in launcher_rows]
nginx = {name: [int(line) / 100 for line in open(f"{work}/nginx-{name}.txt") if line.strip()]
         for name in ("base", "launcher")}
ratio = mine / base
print("rounds (baseline / launcher, s): " + "  ".join(
    f"{b:.2f}/{m:.2f}" for b, m in zip(runs["curl + 7zz x + sync -f"], runs["launcher install"])))
print(f"baseline (curl + 7zz x + sync -f): {base:.2f} s   launcher: {mine:.2f} s   ratio of medians: {ratio:.2f} "
      f"(goal <= 1.15; per round {min(ratios):.2f}-{max(ratios):.2f})")
print(f"CPU seconds, median (curl + 7zz x + sync -f / launcher with its 7-Zip): {statistics.median(base_cpu):.2f} / "
      f"{statistics.median(launcher_cpu):.2f}; nginx meanwhile: {statistics.median(nginx['base']):.2f} / "
      f"{statistics.median(nginx['launcher']):.2f}")
print(f"launcher peak memory: {peak:.1f} MiB (goal < 100)")
sys.exit(0 if ratio <= 1.15 and peak < 100 else 1)
PY

# The flush order, from the system calls of one more run: 7-Zip writes into
# the staging folder, one syncfs, the renames to the real names, one syncfs.
rm -rf "$work/out" "$work/tmp"
VENDRAMORIA_DEV_CA="$work/ca/ca.pem" strace -f -qq -e trace=syncfs,fsync,fdatasync,rename,renameat,renameat2 \
    -o "$work/strace.txt" "$tool" install "$work/out" "$url" --temp "$work/tmp" 2>/dev/null
python3 - "$work/strace.txt" "$work/out" <<'PY' || status=1
import re, sys
out = sys.argv[2] + "/"
staging = out + ".vendramoria-unpack/"
calls = []
for line in open(sys.argv[1]):
    m = re.search(r"\b(syncfs|fsync|fdatasync|rename|renameat2?)\((.*)", line)
    if m:
        paths = re.findall(r'"([^"]*)"', m.group(2))
        calls.append((m.group(1), paths))
moves = [i for i, (name, paths) in enumerate(calls)
         if name.startswith("rename") and len(paths) == 2 and paths[0].startswith(staging) and paths[1].startswith(out)]
syncs = [i for i, (name, _) in enumerate(calls) if name == "syncfs"]
per_file = sum(1 for name, _ in calls if name in ("fsync", "fdatasync"))
ok = bool(moves) and any(s < moves[0] for s in syncs) and any(s > moves[-1] for s in syncs)
print(f"flush order: {len(moves)} files renamed from the staging folder, syncfs before the first: "
      f"{any(s < moves[0] for s in syncs) if moves else False}, after the last: {any(s > moves[-1] for s in syncs) if moves else False}; "
      f"syncfs calls: {len(syncs)}, per-file fsync/fdatasync calls: {per_file}")
sys.exit(0 if ok else 1)
PY
exit $status
