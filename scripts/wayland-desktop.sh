#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command inside a private Wayland desktop: a headless compositor with
# two outputs (sway: pixman rendering, no input devices; KWin 5: its virtual
# backend; KWin 6: inside such a sway), a private session bus, and a throwaway HOME and XDG_RUNTIME_DIR
# (one for the compositor, one for the command). Everything started here is ended by
# process id when the command ends; the command's status is the script's.
#
# sway refuses to run as root: run as root, the script starts it as a uid
# that no account and no process has, with that uid as its only group
# (setpriv; no user is added to the machine). The command itself runs as the
# caller; root reaches the compositor's sockets whoever owns them.
#
# Usage: scripts/wayland-desktop.sh [options] -- command [args...]
#   --outputs N     headless outputs (default 2), HEADLESS-1 to HEADLESS-N
#   --size WxH      the mode of every output (default 1920x1080)
#   --keep-home DIR use DIR as HOME instead of a throwaway one
#   --compositor C  sway (default), kwin, gnome-shell or plasma; status 77
#                   when C is not installed
#   --panel         a StatusNotifier host: waybar's tray under sway and KWin
#                   (under gnome-shell the AppIndicator extension is one,
#                   under plasma Plasma's own panel)
#   --color-scheme S  under plasma, the colour scheme (and its Plasma theme)
#                   the desktop starts with: Breeze (default) or BreezeDark
# Under gnome-shell, gnome-session and gnome-settings-daemon's screen-saver
# proxy run beside it where they are installed, as on a GNOME desktop.
# The command finds WAYLAND_DISPLAY, KIVORA_TEST_COMPOSITOR (the name) and
# KIVORA_TEST_SWAY_PID (the compositor's process, whichever) set, SWAYSOCK
# under sway, and KIVORA_TEST_SCREEN_DISPLAY under a KWin inside sway.
#
# Under plasma, KWin's virtual backend as for kwin, and Plasma's shell
# (plasmashell with its panel and system tray, the activity manager, kded
# with the StatusNotifier watcher) as the unused uid, as a person's desktop,
# on a bus open to both; the command finds KIVORA_TEST_DESKTOP_UID set.
#
# KWin runs as the caller: it runs as root, and needs the session bus. Its
# binary carries a file capability that a container's bounding set may
# lack, which makes it fail to run at all: a copy without it runs.
set -uo pipefail

outputs=2
size=1920x1080
home=""
compositor_name=sway
panel=0
color_scheme=Breeze
usage="usage: $0 [--outputs N] [--size WxH] [--keep-home DIR] [--compositor sway|kwin|gnome-shell|plasma] [--panel] [--color-scheme S] -- command [args...]"
while [ $# -gt 0 ]; do
    case "$1" in
        --outputs) outputs=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --keep-home) home=$2; shift 2 ;;
        --compositor) compositor_name=$2; shift 2 ;;
        --panel) panel=1; shift ;;
        --color-scheme) color_scheme=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "$0: no command given" >&2; exit 2; }
case "$compositor_name" in
    sway) command -v sway >/dev/null || { echo "$0: sway is not installed" >&2; exit 77; } ;;
    kwin) command -v kwin_wayland >/dev/null || { echo "$0: kwin_wayland is not installed" >&2; exit 77; } ;;
    gnome-shell) command -v gnome-shell >/dev/null || { echo "$0: gnome-shell is not installed" >&2; exit 77; } ;;
    plasma) command -v kwin_wayland >/dev/null && command -v plasmashell >/dev/null ||
        { echo "$0: kwin_wayland or plasmashell is not installed" >&2; exit 77; } ;;
    *) echo "$usage" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/kivora-wayland.XXXXXX")
. "$(dirname "$0")/teardown.sh"
. "$(dirname "$0")/lib/await.sh"
# Here a file's being there is the sign: a bus's socket is there once it
# listens.
await_test=-e await_tries=400

# A uid (and gid of the same number) that no account, group or process has.
unused_id() {
    local id
    for ((id = 61000; id < 62000; id++)); do
        getent passwd "$id" >/dev/null && continue
        getent group "$id" >/dev/null && continue
        [ -z "$(ps -o pid= -u "$id" 2>/dev/null)" ] || continue
        # Nor a file left in the temporary folder by an earlier run.
        [ -z "$(find "${TMPDIR:-/tmp}" -maxdepth 1 -uid "$id" -print -quit 2>/dev/null)" ] || continue
        echo "$id"
        return 0
    done
    return 1
}

[ -n "$home" ] || home="$work/home"
runtime="$work/runtime"
compositor="$work/sway"
mkdir -p "$home" "$runtime" "$compositor"
chmod 700 "$runtime" "$compositor"
as_compositor=()
if [ "$(id -u)" -eq 0 ]; then
    id=$(unused_id) || { echo "$0: no unused uid" >&2; exit 1; }
    chown "$id:$id" "$compositor"
    chmod 755 "$work"
    as_compositor=(setpriv --reuid="$id" --regid="$id" --clear-groups --inh-caps=-all)
fi

cat >"$work/sway.config" <<CONF
default_border none
default_floating_border none
focus_follows_mouse no
output * mode $size
output * bg #000000 solid_color
CONF
# Side by side, the first at the origin.
for ((i = 1; i <= outputs; i++)); do
    echo "output HEADLESS-$i position $(( (i - 1) * ${size%x*} )) 0" >>"$work/sway.config"
done
chmod 644 "$work/sway.config"

export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$runtime" XDG_SESSION_TYPE=wayland
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK DESKTOP_AUTOSTART_ID DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1

# A bus of the folder's own, of type $1, that any uid may use.
# dbus-daemon refuses a peer whose uid has no account (it looks up its
# groups), which the compositor's uid has not: the peers authenticate
# anonymously, and every name is open to every peer.
open_bus() {
    cat >"$work/$1.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <listen>unix:path=$work/$1-bus</listen>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
BUS
    dbus-daemon --config-file="$work/$1.conf" --fork --nopidfile --print-pid=4 4>"$work/$1-bus.pid" || exit 1
    await "$work/$1-bus.pid" dbus-daemon || exit 1
    pids+=("$(head -n1 "$work/$1-bus.pid")")
    await "$work/$1-bus" dbus-daemon || exit 1
    chmod 666 "$work/$1-bus"
}

if [ "$compositor_name" = plasma ]; then
    # plasmashell's uid and the command's share one bus.
    open_bus session
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/session-bus"
elif [ "$compositor_name" = gnome-shell ]; then
    # The Shell asks the system bus for logind, accounts, power and more:
    # one of its own, where none answers, rather than the machine's.
    open_bus session
    open_bus system
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/session-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system-bus"
else
    dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$work/bus" 4>"$work/bus.pid" || exit 1
    await "$work/bus.pid" dbus-daemon || exit 1
    pids+=("$(head -n1 "$work/bus.pid")")
    export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")"
fi
export KIVORA_TEST_COMPOSITOR=$compositor_name

start_sway() {
    # No XWayland: nothing here may take the X11 paths.
    env -i PATH="$PATH" HOME="$compositor" XDG_RUNTIME_DIR="$compositor" \
        WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS="$outputs" WLR_LIBINPUT_NO_DEVICES=1 \
        "${as_compositor[@]}" sway --config "$work/sway.config" >"$work/sway.log" 2>&1 &
    pids+=($!)
    export KIVORA_TEST_SWAY_PID=$!
    for _ in $(seq 400); do
        sock=$(find "$compositor" -maxdepth 1 -name 'sway-ipc.*.sock' -print -quit)
        [ -n "$sock" ] && [ -e "$compositor/wayland-1" ] && break
        kill -0 "$KIVORA_TEST_SWAY_PID" 2>/dev/null || break
        sleep 0.025
    done
    if [ -z "${sock:-}" ] || ! swaymsg -s "$sock" -t get_outputs >/dev/null 2>&1; then
        echo "$0: sway did not start" >&2
        cat "$work/sway.log" >&2
        exit 1
    fi
    # The clients keep a runtime folder of their own and name the compositor's
    # socket by its path.
    export SWAYSOCK="$sock" WAYLAND_DISPLAY="$compositor/wayland-1" GDK_BACKEND=wayland
}

# KWin 5.27: its virtual backend, OpenGL through Mesa's software rasterizer
# (ScreenShot2, which the screenshots use, needs OpenGL compositing);
# outputs Virtual-0 to Virtual-(N-1), side by side.
# KWin 6 composites its virtual outputs with OpenGL only on a DRM render
# node, which a headless machine or a container lacks, and without OpenGL it
# has no ScreenShot2: there it runs on its Wayland backend inside a headless
# sway instead, with QPainter into shared memory, one sway output showing each
# of its outputs full screen, and the screenshots are that sway's
# (KIVORA_TEST_SCREEN_DISPLAY names its socket).
start_kwin() {
    cp /usr/bin/kwin_wayland "$work/kwin_wayland"
    local version
    version=$(dpkg-query -W -f='${Version}' kwin-wayland 2>/dev/null)
    version=${version#*:}
    if [ "${version%%.*}" -ge 6 ] 2>/dev/null; then
        start_kwin_nested
    else
        start_kwin_virtual "$@"
    fi
}

start_kwin_virtual() {
    kwin_first_output=Virtual-0
    mkdir -p "$compositor/config" "$compositor/data/applications"
    chmod 700 "$compositor"
    [ "$(id -u)" -eq 0 ] && chown 0:0 "$compositor"
    # ScreenShot2 answers a process whose executable a desktop entry names
    # with that interface among its restricted ones: the command's.
    if [ -x "$1" ]; then
        printf '[Desktop Entry]\nType=Application\nName=test\nExec=%s\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n' \
            "$(readlink -f "$1")" >"$compositor/data/applications/kivora-test.desktop"
    fi
    env HOME="$compositor" XDG_CONFIG_HOME="$compositor/config" XDG_DATA_HOME="$compositor/data" \
        XDG_CACHE_HOME="$compositor/cache" XDG_RUNTIME_DIR="$compositor" \
        "$work/kwin_wayland" --virtual --socket wayland-1 --width "${size%x*}" --height "${size#*x}" \
        --output-count "$outputs" >"$work/kwin.log" 2>&1 &
    pids+=($!)
    export KIVORA_TEST_SWAY_PID=$!
    for _ in $(seq 400); do
        [ -e "$compositor/wayland-1" ] && dbus-send --session --print-reply --dest=org.kde.KWin /org/kde/KWin/ScreenShot2 \
            org.freedesktop.DBus.Properties.Get string:org.kde.KWin.ScreenShot2 string:Version >/dev/null 2>&1 && break
        kill -0 "$KIVORA_TEST_SWAY_PID" 2>/dev/null || break
        sleep 0.025
    done
    if ! kill -0 "$KIVORA_TEST_SWAY_PID" 2>/dev/null || [ ! -e "$compositor/wayland-1" ]; then
        echo "$0: kwin_wayland did not start" >&2
        cat "$work/kwin.log" >&2
        exit 1
    fi
    export WAYLAND_DISPLAY="$compositor/wayland-1" GDK_BACKEND=wayland
}

start_kwin_nested() {
    kwin_first_output=WL-0
    # KWin names its outputs WL-0, WL-1, … and titles the window of each
    # after it: each goes full screen on the sway output of the same place.
    for ((i = 1; i <= outputs; i++)); do
        echo "for_window [title=\"^KDE Wayland Compositor WL-$((i - 1)) \"] move container to output HEADLESS-$i, fullscreen enable" \
            >>"$work/sway.config"
    done
    start_sway
    local host=$WAYLAND_DISPLAY host_pid=$KIVORA_TEST_SWAY_PID
    unset SWAYSOCK
    # sway's own scratchpad counts as full screen too.
    local before
    before=$(swaymsg -s "$sock" -t get_tree | grep -c '"fullscreen_mode": 1')
    local runtime="$work/kwin"
    mkdir -p "$runtime/config" "$runtime/data"
    chmod 700 "$runtime"
    env HOME="$runtime" XDG_CONFIG_HOME="$runtime/config" XDG_DATA_HOME="$runtime/data" \
        XDG_CACHE_HOME="$runtime/cache" XDG_RUNTIME_DIR="$runtime" KWIN_COMPOSE=Q \
        "$work/kwin_wayland" --wayland-display "$host" --socket wayland-1 --width "${size%x*}" --height "${size#*x}" \
        --output-count "$outputs" >"$work/kwin.log" 2>&1 &
    pids+=($!)
    export KIVORA_TEST_SWAY_PID=$!
    # Up once every output's window is full screen on its sway output.
    local shown=0
    for _ in $(seq 800); do
        kill -0 "$KIVORA_TEST_SWAY_PID" 2>/dev/null || break
        if [ -e "$runtime/wayland-1" ]; then
            shown=$(swaymsg -s "$sock" -t get_tree 2>/dev/null | grep -c '"fullscreen_mode": 1')
            [ "$shown" -ge $((before + outputs)) ] && break
        fi
        sleep 0.025
    done
    if ! kill -0 "$KIVORA_TEST_SWAY_PID" 2>/dev/null || [ "$shown" -lt $((before + outputs)) ]; then
        echo "$0: kwin_wayland did not start in sway (pid $host_pid)" >&2
        cat "$work/kwin.log" "$work/sway.log" >&2
        exit 1
    fi
    export WAYLAND_DISPLAY="$runtime/wayland-1" KIVORA_TEST_SCREEN_DISPLAY="$host" GDK_BACKEND=wayland
}

# gnome-shell, headless, with a virtual monitor for each output (mutter
# places them side by side), no XWayland, as the unused uid. Its
# Screenshot call writes the file itself: into a folder that uid may write,
# KIVORA_TEST_SHOT_DIR.
start_gnome_shell() {
    local monitors=() i
    for ((i = 1; i <= outputs; i++)); do monitors+=(--virtual-monitor "$size"); done
    mkdir -p "$work/shots"
    [ "$(id -u)" -eq 0 ] && chown "$id:$id" "$work/shots"
    # Settings of its own, in a file: the AppIndicator extension, where it
    # is installed, is the tray a GNOME user adds. No notification banners:
    # on a busy machine the Shell shows one that comes faintly over the top
    # of a full-screen window (not an answer to the curtains' own raise: it
    # comes without one too), and the screenshots here are compared pixel
    # for pixel.
    local settings="$compositor/config/glib-2.0/settings"
    mkdir -p "$settings"
    printf '[org/gnome/shell]\nenabled-extensions=[%s]\n[org/gnome/desktop/notifications]\nshow-banners=false\n' \
        "$([ -d /usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com ] && echo "'ubuntu-appindicators@ubuntu.com'")" \
        >"$settings/keyfile"
    [ "$(id -u)" -eq 0 ] && chown -R "$id:$id" "$compositor/config"
    env -i PATH="$PATH" HOME="$compositor" XDG_RUNTIME_DIR="$compositor" XDG_CONFIG_HOME="$compositor/config" \
        XDG_DATA_HOME="$compositor/data" XDG_CACHE_HOME="$compositor/cache" \
        DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
        GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 \
        "${as_compositor[@]}" gnome-shell --headless --no-x11 --wayland-display wayland-1 "${monitors[@]}" \
        >"$work/gnome-shell.log" 2>&1 &
    pids+=($!)
    export KIVORA_TEST_SWAY_PID=$!
    for _ in $(seq 800); do
        [ -e "$compositor/wayland-1" ] && dbus-send --session --print-reply --dest=org.gnome.Shell.Screenshot \
            /org/gnome/Shell/Screenshot org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 && break
        kill -0 "$KIVORA_TEST_SWAY_PID" 2>/dev/null || break
        sleep 0.025
    done
    if ! kill -0 "$KIVORA_TEST_SWAY_PID" 2>/dev/null || [ ! -e "$compositor/wayland-1" ]; then
        echo "$0: gnome-shell did not start" >&2
        cat "$work/gnome-shell.log" >&2
        exit 1
    fi
    # The Shell opens its overview as it starts, as at a login, and shows
    # windows there as thumbnails: it is closed once the start is over (a
    # close asked for during it is lost), as a person at the desktop would
    # have it.
    for _ in $(seq 800); do grep -q 'GNOME Shell started' "$work/gnome-shell.log" && break; sleep 0.025; done
    for _ in $(seq 40); do
        dbus-send --session --print-reply --dest=org.gnome.Shell /org/gnome/Shell org.freedesktop.DBus.Properties.Set \
            string:org.gnome.Shell string:OverviewActive variant:boolean:false >/dev/null 2>&1
        sleep 0.25
        dbus-send --session --print-reply --dest=org.gnome.Shell /org/gnome/Shell org.freedesktop.DBus.Properties.Get \
            string:org.gnome.Shell string:OverviewActive 2>/dev/null | grep -q 'boolean false' && break
    done
    export WAYLAND_DISPLAY="$compositor/wayland-1" GDK_BACKEND=wayland KIVORA_TEST_SHOT_DIR="$work/shots"
    start_gnome_session
}

# What takes a screen-saver inhibit on GNOME: org.freedesktop.ScreenSaver is
# gnome-settings-daemon's proxy, which hands it to gnome-session, whose
# inhibits the settings daemon's power plugin obeys. The session manager
# runs a session of its own with no component and no autostart folder.
start_gnome_session() {
    local proxy=/usr/libexec/gsd-screensaver-proxy
    command -v gnome-session >/dev/null && [ -x "$proxy" ] || return 0
    mkdir -p "$work/session/gnome-session/sessions" "$work/autostart"
    printf '[GNOME Session]\nName=Kivora test\nRequiredComponents=\n' \
        >"$work/session/gnome-session/sessions/kivora-test.session"
    # gnome-session 43 starts a session itself with --builtin; from 46 on it
    # only runs as the session's service, which is all of it that is wanted
    # here (a session with no component has nothing for systemd to start).
    local mode=--systemd-service
    gnome-session --help 2>/dev/null | grep -q -- --builtin && mode=--builtin
    XDG_CONFIG_HOME="$work/session" gnome-session "$mode" --session=kivora-test --autostart="$work/autostart" \
        --disable-acceleration-check >"$work/gnome-session.log" 2>&1 &
    pids+=($!)
    await_name org.gnome.SessionManager gnome-session || { cat "$work/gnome-session.log" >&2; exit 1; }
    "$proxy" >"$work/screensaver-proxy.log" 2>&1 &
    pids+=($!)
    await_name org.freedesktop.ScreenSaver gsd-screensaver-proxy || { cat "$work/screensaver-proxy.log" >&2; exit 1; }
}

# waybar with its tray alone, on the top layer of the first output: the
# panel of a wlroots desktop, and a StatusNotifier watcher and host. One bar:
# KWin 5.27 leaves the last picture of a layer surface that went on an
# output other than the first one on the screen there when a bar of waybar
# is on that output too (until anything repaints it whole), which is KWin's
# to mend.
start_panel() {
    command -v waybar >/dev/null || { echo "$0: waybar is not installed" >&2; exit 77; }
    local first=HEADLESS-1
    [ "$compositor_name" = kwin ] && first=$kwin_first_output
    printf '{"layer": "top", "position": "top", "height": 24, "output": "%s", "modules-right": ["tray"], "tray": {"spacing": 4}}\n' \
        "$first" >"$work/waybar.json"
    printf 'window#waybar { background: #303030; }\n' >"$work/waybar.css"
    waybar -c "$work/waybar.json" -s "$work/waybar.css" >"$work/waybar.log" 2>&1 &
    pids+=($!)
    await_name org.kde.StatusNotifierWatcher waybar || { cat "$work/waybar.log" >&2; exit 1; }
}

# KWin as for kwin, then Plasma's shell (scripts/plasma-shell.sh) as the
# unused uid (the caller where that is not root), with a HOME and runtime
# folder of its own. It reaches KWin's socket, which root made, through the
# permissions opened here.
start_plasma() {
    start_kwin "$@"
    # The tests of the tray take screenshots: of KWin's own (5), or of the
    # sway KWin 6 runs in here.
    [ -n "${KIVORA_TEST_SCREEN_DISPLAY:-}" ] ||
        dbus-send --session --print-reply --dest=org.kde.KWin /org/kde/KWin/ScreenShot2 \
            org.freedesktop.DBus.Properties.Get string:org.kde.KWin.ScreenShot2 string:Version >/dev/null 2>&1 ||
        { echo "$0: KWin offers no ScreenShot2 here" >&2; exit 77; }
    local home="$work/plasma-home"
    mkdir -p "$home/runtime"
    chmod 700 "$home/runtime"
    local as=()
    if [ "$(id -u)" -eq 0 ]; then
        chown -R "$id:$id" "$home"
        chmod 755 "$(dirname "$WAYLAND_DISPLAY")"
        chmod 666 "$WAYLAND_DISPLAY"
        as=(setpriv --reuid="$id" --regid="$id" --clear-groups --inh-caps=-all)
        export KIVORA_TEST_DESKTOP_UID="$id"
    fi
    . "$(dirname "$0")/plasma-shell.sh"
    plasma_shell wayland "$color_scheme" "${as[@]}" env HOME="$home" XDG_RUNTIME_DIR="$home/runtime" \
        XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
        WAYLAND_DISPLAY="$WAYLAND_DISPLAY"
}

start_"${compositor_name//-/_}" "$@"
[ "$panel" = 1 ] && [ "$compositor_name" != gnome-shell ] && start_panel

"$@"
exit $?
