# shellcheck shell=bash
# Sourced by the bench scripts that time vendramoria-tool against nginx on
# loopback; brings in loopback-https.sh as well. Expects $tool.

# shellcheck source=bench/lib/loopback-https.sh disable=SC1091
source "$(dirname "${BASH_SOURCE[0]}")/loopback-https.sh"

# require_tool_and CMD...: stops with a hint when the tool isn't built or a
# command is missing.
require_tool_and() {
    [ -x "$tool" ] || { echo "build first: scripts/build" >&2; exit 1; }
    local cmd
    for cmd in "$@"; do
        command -v "$cmd" >/dev/null || { echo "missing $cmd: scripts/deps" >&2; exit 1; }
    done
}

# sign_served FILE: signs FILE with $key, the trusted comment claiming its
# name and size as the launcher requires of a file at the update server's
# root (a manifest, base.7z, the extractor).
sign_served() {
    minisign -S -s "$key" -m "$1" -t "file:$(basename "$1") size:$(stat -c %s "$1") benchmark" >/dev/null
}

# make_work NAME: $work, a scratch folder under $BENCH_TMP (/var/tmp) that is
# removed, after stopping nginx, when the script ends.
make_work() {
    work="$(mktemp -d "${BENCH_TMP:-/var/tmp}/vendramoria-bench-$1.XXXXXX")"
    trap cleanup_work EXIT
    # The tool keeps the manifest it accepted in its data folder: here, never the user's.
    export VENDRAMORIA_APP_DATA_DIR="$work/appdata"
}

cleanup_work() {
    stop_nginx
    rm -rf "$work"
}
