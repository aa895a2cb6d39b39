# SPDX-License-Identifier: MIT
# Sourced by the test desktops (test-desktop.sh, wayland-desktop.sh) once
# $work exists: every process they start goes into pids, and at their exit,
# however it comes, each is ended (newest first; SIGKILL for one that has
# not gone 2.5 s after SIGTERM) and $work removed.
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
