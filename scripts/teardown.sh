# SPDX-License-Identifier: MIT
# Sourced by the test desktops (test-desktop.sh, wayland-desktop.sh) once
# $work exists: every process they start goes into pids, and at their exit,
# however it comes, each is ended (newest first; SIGKILL for one that has
# not gone 2.5 s after SIGTERM) and $work removed. Also what both need to
# wait for a service they started: await_name NAME WHAT waits up to 10 s for
# NAME on the session bus, and says that WHAT did not start if it never
# comes.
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

await_name() {
    for _ in $(seq 400); do
        gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true && return 0
        sleep 0.025
    done
    echo "$0: $2 did not start" >&2
    return 1
}
