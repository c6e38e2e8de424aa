#!/usr/bin/env bash
# The news banner and the main window it lives in.
#
# 1. Paint cost of one cross-fade frame of the banner at 1092 x 423, pixel
#    ratio 1 and 1.5, against a widget that only draws the two fitted images,
#    in the same run (vendramoria-bench-sliderpaint, offscreen).
#    Goal: at most 1.5 x.
# 2. The main window with server query and slideshow running, against a
#    minimal frameless Qt window of the same size with a few labels, on Xvfb:
#    time from start to the first painted frame (hyperfine over processes that
#    end right after it) and peak memory (/usr/bin/time -v) over a run that
#    shows three news images and two cross-fades. Goal: at most 1.5 x in both.
# 3. The main window against a server with three hostile news images that are
#    still allowed (an image at the decode budget in a tiny file, a 16 MiB
#    answer of noise, a PNG under 1 MB with 750 MB of compressed text), on
#    Xvfb for $HOSTILE_SECONDS (60): peak memory (VmHWM) and CPU over the
#    second half, when every image has been shown. Goal: under 200 MiB and
#    under 5 % of a core.
#
#   bench/slider.sh
#   RUNS=10 MEMORY_RUNS=1 bench/slider.sh
#
# Needs a build (scripts/build; the benchmark programs are built here) and the
# packages of scripts/deps. Scratch data lives under $BENCH_TMP (/var/tmp).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
runs="${RUNS:-30}"
memory_runs="${MEMORY_RUNS:-3}"
bin="$build/bin"
[ -f "$build/CMakeCache.txt" ] || { echo "build first: scripts/build" >&2; exit 1; }
for cmd in nginx openssl curl hyperfine python3 Xvfb /usr/bin/time; do
    command -v "$cmd" >/dev/null || { echo "missing $cmd: scripts/deps" >&2; exit 1; }
done
cmake --build "$build" --target vendramoria-bench-sliderpaint vendramoria-bench-launcherwindow \
    vendramoria-bench-minimalwindow >/dev/null

work="$(mktemp -d "${BENCH_TMP:-/var/tmp}/vendramoria-bench-slider.XXXXXX")"
source "$root/bench/lib/loopback-https.sh"
xvfb_pid=""
cleanup() {
    stop_nginx
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
status=0

echo "== cross-fade frame of the banner"
for ratio in 1 1.5; do
    QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR="$ratio" "$bin/vendramoria-bench-sliderpaint" 2>/dev/null || status=1
done

echo
echo "== main window against a minimal window, on Xvfb"
mkdir -p "$work/www" "$work/home/runtime"
chmod 700 "$work/home/runtime"
/usr/bin/python3 "$root/scripts/stack_images.py" "$work/www" >/dev/null
make_ca
start_nginx "$work/www"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb
# The launcher's folders, the SA-MP settings and the servers stay in the scratch folder.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
    XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/runtime"
export VENDRAMORIA_UPDATE_URL="$url" VENDRAMORIA_DEV_CA="$work/ca/ca.pem" VENDRAMORIA_SERVER_HOST=127.0.0.1
launcher="$bin/vendramoria-bench-launcherwindow"
minimal="$bin/vendramoria-bench-minimalwindow"

size="$("$launcher" --run-ms 500 2>/dev/null | sed -n 's/^window size: //p')"
echo "window size: $size"
# Each start begins with an empty HTTP cache, as a first start does.
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/paint.json" \
    --prepare "rm -rf $work/home/cache" \
    -n "minimal window" "$minimal --first-paint $size" \
    -n "launcher window" "$launcher --first-paint"
read -r paint_ratio cpu_ratio < <(python3 -c '
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
l, m = r["launcher window"], r["minimal window"]
print("%.2f %.2f" % (l["median"] / m["median"], (l["user"] + l["system"]) / (m["user"] + m["system"])))' "$work/paint.json")
echo "own timing, median of 5 (main() to first frame):"
for name in minimal launcher; do
    for _ in 1 2 3 4 5; do
        if [ "$name" = minimal ]; then "$minimal" --first-paint "$size"; else "$launcher" --first-paint; fi 2>/dev/null
    done | sed -n 's/^first paint: \([0-9.]*\) ms.*/\1/p' | sort -n | sed -n 3p | sed "s/^/  $name: /; s/$/ ms/"
done

peak() { # peak resident set in KiB, the largest of $memory_runs runs
    local best=0 kib
    for _ in $(seq 1 "$memory_runs"); do
        rm -rf "$work/home/cache"
        kib="$(/usr/bin/time -v "$@" 2>&1 >"$work/run.out" | sed -n 's/.*Maximum resident set size (kbytes): //p')"
        [ "$kib" -gt "$best" ] && best="$kib"
    done
    echo "$best"
}
minimal_kib="$(peak "$minimal" --run-ms 8000 "$size")"
launcher_kib="$(peak "$launcher" --run-ms 8000)"
grep -q "slideshow showed an image: yes" "$work/run.out" || { echo "the slideshow showed no image" >&2; status=1; }
memory_ratio="$(python3 -c "print('%.2f' % ($launcher_kib / $minimal_kib))")"
echo "peak memory over 8 s: minimal window $((minimal_kib / 1024)) MiB, launcher window $((launcher_kib / 1024)) MiB"

echo
echo "== main window with three hostile news images, on Xvfb"
hostile_seconds="${HOSTILE_SECONDS:-60}"
mkdir -p "$work/hostile"
/usr/bin/python3 - "$work/hostile" <<'PY'
import os, random, struct, sys, zlib
from PIL import Image
out = sys.argv[1]
# At the decode budget (8 bytes a pixel with transparency), a few KB as a file.
Image.new("RGBA", (4096, 3072), (200, 40, 40, 255)).save(f"{out}/2.png")
# Noise: an answer just under 16 MiB.
Image.frombytes("RGB", (2360, 2360), random.Random(1).randbytes(2360 * 2360 * 3)).save(f"{out}/sa-mp-0000000.png", compress_level=0)
# 6000 x 4000 opaque (4 bytes a pixel, at the budget) with a hundred zTXt chunks of 7.5 MB text each.
Image.new("RGB", (6000, 4000), (40, 40, 200)).save(f"{out}/plain.png")
png = open(f"{out}/plain.png", "rb").read()
os.remove(f"{out}/plain.png")
text = zlib.compress(b"a" * 7500000, 9)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
chunks = b"".join(chunk(b"zTXt", b"Comment\0\0" + text) for _ in range(100))
open(f"{out}/sa-mp-000.png", "wb").write(png[:33] + chunks + png[33:])
PY
ls -l "$work/hostile" | sed -n '2,$p' | awk '{print "  " $NF ": " $5 " bytes"}'
stop_nginx
start_nginx "$work/hostile"
export VENDRAMORIA_UPDATE_URL="$url"
rm -rf "$work/home/cache"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
"$launcher" --run-ms $(((hostile_seconds + 5) * 1000)) >"$work/hostile.out" 2>/dev/null &
probe=$!
sleep $((hostile_seconds / 2))
ticks_start="$(cpu_ticks "$probe")"
sleep $((hostile_seconds / 2))
ticks_end="$(cpu_ticks "$probe")"
hostile_kib="$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$probe/status")"
wait "$probe" || status=1
grep -q "slideshow showed an image: yes" "$work/hostile.out" || { echo "the slideshow showed no image" >&2; status=1; }
idle_cpu="$(python3 -c "import os, sys; print('%.1f' % (100 * (int(sys.argv[2]) - int(sys.argv[1])) / os.sysconf('SC_CLK_TCK') / (int(sys.argv[3]) / 2)))" \
    "$ticks_start" "$ticks_end" "$hostile_seconds")"
echo "peak memory $((hostile_kib / 1024)) MiB (goal under 200): $([ "$hostile_kib" -lt $((200 * 1024)) ] && echo met || echo MISSED)"
echo "CPU over the last $((hostile_seconds / 2)) s: $idle_cpu % of a core (goal under 5): $(python3 -c "import sys; print('met' if float(sys.argv[1]) < 5 else 'MISSED')" "$idle_cpu")"
[ "$hostile_kib" -lt $((200 * 1024)) ] && python3 -c "import sys; sys.exit(float(sys.argv[1]) >= 5)" "$idle_cpu" || status=1

verdict() { python3 -c "import sys; print('met' if float(sys.argv[1]) <= 1.5 else 'MISSED')" "$1"; }
echo
echo "first paint: launcher $paint_ratio x the minimal window, medians (goal at most 1.5 x): $(verdict "$paint_ratio")"
echo "  (CPU time up to the first paint, user + system: $cpu_ratio x)"
echo "peak memory: launcher $memory_ratio x the minimal window (goal at most 1.5 x): $(verdict "$memory_ratio")"
[ "$(verdict "$paint_ratio")" = met ] && [ "$(verdict "$memory_ratio")" = met ] || status=1
exit "$status"
