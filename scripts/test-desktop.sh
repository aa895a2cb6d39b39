#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command inside a private test desktop: an X server on a free display
# number, a private session bus, and a throwaway HOME. Everything started
# here is ended by process id when the command ends; the command's status is
# the script's.
#
# Usage: scripts/test-desktop.sh [options] -- command [args...]
#   --size WxH      the screen of the X server (default 1920x1080)
#   --monitors N    Xorg with the dummy driver and N monitors of WxH side by
#                   side, instead of Xvfb (GDK sees no monitors Xvfb fakes)
#   --panel         xfce4-panel, a real StatusNotifier host for the tray
#   --power         xfce4-power-manager, which answers inhibit requests; with
#                   KIVORA_TEST_DPMS naming the build's libdpms_standin.so,
#                   on a monitor with power control as on a desktop
#   --plasma SCHEME KDE Plasma's shell (plasmashell with its panel and tray,
#                   the activity manager, kded) on the X server, in the
#                   colour scheme SCHEME (Breeze or BreezeDark); status 77
#                   when plasmashell is not installed. The command finds
#                   KIVORA_TEST_COMPOSITOR=plasma-x11 set.
#   --keep-home DIR use DIR as HOME instead of a throwaway one
set -uo pipefail

size=1920x1080
home=""
monitors=0
panel=0
power=0
plasma=""
usage="usage: $0 [--size WxH] [--monitors N] [--panel] [--power] [--plasma SCHEME] [--keep-home DIR] -- command [args...]"
while [ $# -gt 0 ]; do
    case "$1" in
        --size) size=$2; shift 2 ;;
        --monitors) monitors=$2; shift 2 ;;
        --panel) panel=1; shift ;;
        --power) power=1; shift ;;
        --plasma) plasma=$2; shift 2 ;;
        --keep-home) home=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "$0: no command given" >&2; exit 2; }
[ -z "$plasma" ] || command -v plasmashell >/dev/null || { echo "$0: plasmashell is not installed" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kivora-desktop.XXXXXX")
. "$(dirname "$0")/teardown.sh"
. "$(dirname "$0")/lib/await.sh"
# The servers write their files once they are ready: one with content is
# one that has started.
await_test=-s await_tries=200

start_xvfb() {
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset \
        3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    export KIVORA_TEST_X_PID=$!
    await "$work/display" Xvfb || { cat "$work/xvfb.log" >&2; exit 1; }
    export DISPLAY=":$(head -n1 "$work/display")"
}

start_xorg() {
    local w=${size%x*} h=${size#*x}
    "$(dirname "$0")/lib/xorg-dummy-conf.sh" 512000 $((w * monitors)) "$h" >"$work/xorg.conf" || exit 1
    Xorg -config "$work/xorg.conf" -logfile "$work/xorg.log" -displayfd 3 -noreset -nolisten tcp \
        3>"$work/display" >"$work/xorg.out" 2>&1 &
    pids+=($!)
    export KIVORA_TEST_X_PID=$!
    await "$work/display" Xorg || { cat "$work/xorg.out" >&2; exit 1; }
    export DISPLAY=":$(head -n1 "$work/display")"
    local previous=""
    # The dummy driver's largest mode is 2048x1536: a larger size gets a mode
    # of its own, at 30 Hz, whose dot clock the driver accepts.
    if ! xrandr | grep -qw "$size"; then
        xrandr --newmode "$size" $(gtf "$w" "$h" 30 | awk '/Modeline/ { $1 = ""; $2 = ""; print }') || exit 1
    fi
    for ((i = 0; i < monitors; i++)); do
        xrandr --addmode "DUMMY$i" "$size" 2>/dev/null
        if [ -z "$previous" ]; then
            xrandr --output "DUMMY$i" --mode "$size" --pos 0x0 --primary || exit 1
        else
            xrandr --output "DUMMY$i" --mode "$size" --right-of "$previous" || exit 1
        fi
        previous="DUMMY$i"
    done
    # Clients that ask for the current configuration without a probe (GDK
    # does) see the new outputs only after one.
    xrandr >/dev/null
}

start_panel() {
    xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 &
    pids+=($!)
    await_name org.kde.StatusNotifierWatcher xfce4-panel || { cat "$work/panel.log" >&2; exit 1; }
}

# Plasma's shell on the X server (scripts/plasma-shell.sh), as the caller.
start_plasma() {
    . "$(dirname "$0")/plasma-shell.sh"
    plasma_shell xcb "$plasma"
    export KIVORA_TEST_COMPOSITOR=plasma-x11
}

# The X servers here have no DPMS, which xfce4-power-manager 4.18 does not
# survive for long (tests/programs/dpms_standin.c): it finds it in the stand-in.
start_power() {
    local preload=()
    [ ! -e "${KIVORA_TEST_DPMS:-}" ] || preload=(env "LD_PRELOAD=$KIVORA_TEST_DPMS")
    "${preload[@]}" xfce4-power-manager --no-daemon >"$work/power.log" 2>&1 &
    pids+=($!)
    await_name org.freedesktop.PowerManagement xfce4-power-manager || { cat "$work/power.log" >&2; exit 1; }
}

# A session bus as a desktop's, except for what it starts on demand: the
# desktop's own service folders, and of the machine's only the settings
# services its programs use. Whatever else the machine has installed stays
# out: Plasma's notification server there, for one, is a program that waits
# for a name no one here gives, and the power manager's start waited 25 s for
# it, deaf to every inhibit asked of it meanwhile.
start_bus() {
    local name
    mkdir -p "$work/services"
    for name in org.xfce.Xfconf ca.desrt.dconf; do
        [ ! -e "/usr/share/dbus-1/services/$name.service" ] ||
            ln -s "/usr/share/dbus-1/services/$name.service" "$work/services/"
    done
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$XDG_RUNTIME_DIR/dbus-1/services</servicedir>
  <servicedir>$XDG_DATA_HOME/dbus-1/services</servicedir>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$work/bus.conf" --fork --nopidfile --print-address=3 --print-pid=4 \
        3>"$work/bus" 4>"$work/bus.pid" || exit 1
    await "$work/bus.pid" dbus-daemon || exit 1
    pids+=("$(head -n1 "$work/bus.pid")")
    export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")"
}

[ -n "$home" ] || home="$work/home"
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$work/runtime" XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY DESKTOP_AUTOSTART_ID
# GTK programs here never look for the accessibility bus: whether at-spi2 is
# installed must change nothing a test sees (without it every GTK start
# prints a warning).
export NO_AT_BRIDGE=1

if [ "$monitors" -gt 0 ]; then start_xorg; else start_xvfb; fi
start_bus
[ "$panel" -eq 0 ] || start_panel
[ "$power" -eq 0 ] || start_power
[ -z "$plasma" ] || start_plasma
unset KIVORA_TEST_DPMS

"$@"
exit $?
