#!/usr/bin/env bash
# Runs a command inside a private test desktop: an X server on a free display
# number, a private session bus, and a throwaway HOME. Everything started
# here is ended by process id when the command ends; the command's status is
# the script's.
#
# Usage: scripts/test-desktop.sh [--size WxH] [--keep-home DIR] -- command [args...]
set -uo pipefail

size=1920x1080
home=""
while [ $# -gt 0 ]; do
    case "$1" in
        --size) size=$2; shift 2 ;;
        --keep-home) home=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "usage: $0 [--size WxH] [--keep-home DIR] -- command [args...]" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "$0: no command given" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kivora-desktop.XXXXXX")
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until a file has content: the servers write there once they are ready.
await() {
    for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.025; done
    echo "$0: $2 did not start" >&2
    return 1
}

start_xvfb() {
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset \
        3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    await "$work/display" Xvfb || { cat "$work/xvfb.log" >&2; exit 1; }
    export DISPLAY=":$(head -n1 "$work/display")"
}

start_bus() {
    dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
        3>"$work/bus" 4>"$work/bus.pid" || exit 1
    await "$work/bus.pid" dbus-daemon || exit 1
    pids+=("$(head -n1 "$work/bus.pid")")
    export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")"
}

start_xvfb
start_bus

[ -n "$home" ] || home="$work/home"
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$work/runtime" XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY DESKTOP_AUTOSTART_ID

"$@"
exit $?
