#!/usr/bin/env bash
# Repairing a game folder when the update server stops half way: 300 missing
# files (about 200 MiB) repaired by `vendramoria-tool verify` from nginx over
# HTTPS on loopback, once with the update server up throughout and once with
# it stopped (SIGTERM, connections cut) after a third of the files are in
# place, so that the rest, the files on their way included, come from a
# mirror (a second nginx serving a copy of the tree, named by
# VENDRAMORIA_UPDATE_MIRRORS). Goal: the second at most 1.2 x the first.
#
#   bench/mirrors.sh                        # 300 files, 200 MiB, 5 runs each
#   FILES=100 SIZE_MIB=64 RUNS=3 bench/mirrors.sh
#
# Needs a build (scripts/build) and the packages of scripts/deps.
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

make_work mirrors
trap 'stop_main; cleanup_work' EXIT

echo "making $files files, $size_mib MiB in all..."
make_files "$work/www/game" "$files" "$size_mib" 3
make_ca
# The mirror: the bench's usual nginx on a copy of the tree.
cp -a "$work/www" "$work/mirror-www"
start_nginx "$work/mirror-www"
mirror_url="$url"

# The update server: an nginx of its own that each run starts and may stop.
main_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
main_url="https://localhost:$main_port"
mkdir -p "$work/main/logs" "$work/main/tmp"
sed -e "s|listen 127.0.0.1:[0-9]* ssl|listen 127.0.0.1:$main_port ssl|" -e "s|root .*;|root $work/www;|" \
    -e "s|$work/nginx/|$work/main/|g" -e "s|daemon off;|daemon on;|" "$work/nginx/nginx.conf" > "$work/main/nginx.conf"
stop_main() {
    if [ -f "$work/main/nginx.pid" ]; then
        kill "$(cat "$work/main/nginx.pid")" 2>/dev/null || true
        for _ in $(seq 1 100); do [ -f "$work/main/nginx.pid" ] || break; sleep 0.02; done
    fi
}

"$tool" manifest "$work/www/game" --base-url "$main_url/game" > "$work/www/manifest.json"
sign_served "$work/www/manifest.json"
cp -p "$work/www/manifest.json" "$work/www/manifest.json.minisig" "$work/mirror-www/"

# One run: STOP_AFTER files in place, then the update server goes (more than there are: never).
cat > "$work/run.sh" <<SH
#!/usr/bin/env bash
set -u
stop_after="\$1"
rm -rf '$work/out' && mkdir -p '$work/out'
nginx -p '$work/main' -c '$work/main/nginx.conf' -e '$work/main/logs/error.log'
until curl -s --cacert '$work/ca/ca.pem' -o /dev/null '$main_url/'; do sleep 0.02; done
# The watcher runs in both cases, so that its own cost is on both sides.
(
    while [ "\$(find '$work/out' -type f ! -name '.*' | wc -l)" -lt "\$stop_after" ]; do sleep 0.05; done
    kill "\$(cat '$work/main/nginx.pid')"
    echo stopped > '$work/stopped'
) &
watcher=\$!
VENDRAMORIA_DEV_CA='$work/ca/ca.pem' VENDRAMORIA_UPDATE_MIRRORS='$mirror_url' \\
    '$tool' verify '$work/out' '$main_url/manifest.json' > '$work/launcher.out' 2> '$work/launcher.log'
status=\$?
kill "\$watcher" 2>/dev/null
[ -f '$work/main/nginx.pid' ] && kill "\$(cat '$work/main/nginx.pid')"
for _ in \$(seq 1 100); do [ -f '$work/main/nginx.pid' ] || break; sleep 0.02; done
grep -q "the folder matches the manifest" '$work/launcher.out' || { cat '$work/launcher.log' >&2; exit 1; }
exit \$status
SH
chmod +x "$work/run.sh"

third=$((files / 3))
hyperfine --runs "$runs" --prepare "sync" --export-json "$work/times.json" \
    -n "update server up" "'$work/run.sh' $((files + 1))" -n "update server stopped after $third files" "'$work/run.sh' $third"

[ -f "$work/stopped" ] || { echo "the update server was never stopped" >&2; exit 1; }
grep -q "Servidor sin servicio" "$work/launcher.log" || { echo "no move to the mirror in the log" >&2; exit 1; }
fetched="$(sed -n 's/^fetched: \([0-9]*\) bytes$/\1/p' "$work/launcher.out")"
total="$(du -sb "$work/www/game" | cut -f1)"
echo "last run with the server stopped: fetched $fetched bytes for $total bytes of files"

python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
up, stopped = results[0]["mean"], results[1]["mean"]
ratio = stopped / up
fastest = results[1]["min"] / results[0]["min"]
print(f"server up: {up:.2f} s   stopped after a third: {stopped:.2f} s   ratio: {ratio:.2f} (goal <= 1.2; fastest runs: {fastest:.2f})")
sys.exit(0 if ratio <= 1.2 else 1)
PY
