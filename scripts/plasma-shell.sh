# SPDX-License-Identifier: MIT
# Sourced by the test desktops (test-desktop.sh, wayland-desktop.sh) once
# their bus runs: KDE Plasma's shell as a session starts it.
#   plasma_shell QPA SCHEME [RUNNER...]
# QPA is Qt's platform for it (xcb, wayland), SCHEME the colour scheme it
# starts in (Breeze, or BreezeDark with the Plasma theme that goes with it),
# RUNNER the words that run each of its programs (another uid, another
# HOME). The colour scheme first; the daemons the shell expects (the
# activity manager, kded with the StatusNotifier watcher), by the programs
# their bus services name; then plasmashell, ready once its tray has
# registered as the StatusNotifier host and its panel has had a moment to
# draw. Its processes go into pids, its logs into $work.
plasma_shell() {
    local qpa=$1 scheme=$2 major service shell
    shift 2
    major=$(plasmashell --version 2>/dev/null | grep -oE '[0-9]+' | head -n1)
    local run=("$@" env QT_QPA_PLATFORM="$qpa" XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION="${major:-5}")
    if [ "$scheme" != Breeze ]; then
        "${run[@]}" plasma-apply-colorscheme "$scheme" >"$work/plasma-scheme.log" 2>&1 ||
            { cat "$work/plasma-scheme.log" >&2; exit 1; }
        [ "$scheme" = BreezeDark ] && "${run[@]}" plasma-apply-desktoptheme breeze-dark >>"$work/plasma-scheme.log" 2>&1
    fi
    for service in org.kde.ActivityManager "org.kde.kded${major:-5}"; do
        "${run[@]}" "$(sed -n 's/^Exec=//p' "/usr/share/dbus-1/services/$service.service")" >"$work/$service.log" 2>&1 &
        pids+=($!)
        await_name "$service" "$service" || { cat "$work/$service.log" >&2; exit 1; }
    done
    "${run[@]}" plasmashell --no-respawn >"$work/plasmashell.log" 2>&1 &
    shell=$!
    pids+=("$shell")
    for _ in $(seq 2400); do
        gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
            --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered \
            2>/dev/null | grep -q true && break
        kill -0 "$shell" 2>/dev/null || break
        sleep 0.025
    done
    kill -0 "$shell" 2>/dev/null || { echo "$0: plasmashell did not start" >&2; cat "$work/plasmashell.log" >&2; exit 1; }
    sleep 2
    export KIVORA_TEST_PLASMA_SCHEME="$scheme"
}
