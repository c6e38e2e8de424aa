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

verdict() { python3 -c "import sys; print('met' if float(sys.argv[1]) <= 1.5 else 'MISSED')" "$1"; }
echo
echo "first paint: launcher $paint_ratio x the minimal window, medians (goal at most 1.5 x): $(verdict "$paint_ratio")"
echo "  (CPU time up to the first paint, user + system: $cpu_ratio x)"
echo "peak memory: launcher $memory_ratio x the minimal window (goal at most 1.5 x): $(verdict "$memory_ratio")"
[ "$(verdict "$paint_ratio")" = met ] && [ "$(verdict "$memory_ratio")" = met ] || status=1
exit "$status"
