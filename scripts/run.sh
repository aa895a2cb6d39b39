#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs Kivora. On a desktop: the tray application itself. With no display: a
# private virtual desktop with a panel, where Kivora's first run is shown as
# a new user sees it (the cleaning at launch, its release by a 3 s hold, the
# menu), with screenshots of the curtain and the tray menu under the build
# folder.
set -uo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
kivora="$top/$build/kivora"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${KIVORA_DEMO:-}" ]; then
    exec "$kivora"
fi

if [ -z "${KIVORA_DEMO:-}" ]; then
    echo "kivora: no display; running in a private virtual desktop" >&2
    exec env KIVORA_DEMO=1 KIVORA_TEST_DPMS="$top/$build/tests/libdpms_standin.so" \
        "$top/scripts/test-desktop.sh" --panel --power -- "$0" "$build"
fi

# Inside the virtual desktop from here on: the first run of a new user, with
# a fresh preference store (this desktop's HOME is new).
shots="$top/$build/screenshots"
mkdir -p "$shots"
log="$XDG_RUNTIME_DIR/kivora.log"

# Waits until the tray's log holds a text; false after about ten seconds.
await_log() {
    for _ in $(seq 200); do grep -qF "$1" "$log" 2>/dev/null && return 0; sleep 0.05; done
    echo "kivora: the demo waited in vain for: $1" >&2
    return 1
}

"$kivora" 2>"$log" &
tray=$!
trap 'kill "$tray" 2>/dev/null; wait "$tray" 2>/dev/null' EXIT
for _ in $(seq 200); do
    gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
        2>/dev/null | grep -q "/org/ayatana" && break
    sleep 0.05
done

# 開いたら始める is on at first, so the launch itself starts a two-minute
# cleaning, except within three minutes of boot.
uptime=$(cut -d. -f1 /proc/uptime)
started="at launch"
if [ "$uptime" -lt 180 ]; then
    started="by a second launch"
    echo "kivora: this machine booted ${uptime} s ago, under three minutes, when a launch starts no cleaning;" \
        "the demo opens Kivora a second time instead, which starts one as 始める does" >&2
    sleep 0.5
    "$kivora"
fi
await_log "Kivora: 開始 120秒" || exit 1
echo "kivora: $(grep -F '開始' "$log")" >&2
sleep 1
import -window root "$shots/curtain.png"

# The way out: any pointer button held for three seconds (xdotool presses it
# through XTest, which the grab receives like a real click).
xdotool mousemove 960 540 mousedown 1
sleep 1.8
import -window root "$shots/holding.png"
await_log "Kivora: 解除（長押し）"
released=$?
xdotool mouseup 1
[ "$released" -eq 0 ] || exit 1
echo "kivora: $(grep -F '解除' "$log"), after a 3 s hold" >&2
sleep 0.5

# The tray icon is the first light thing in the panel's right-hand area;
# clicking it opens the menu as the first run left it.
import -window root "$shots/desktop.png"
read -r x y < <(convert "$shots/desktop.png" -crop 400x24+1400+0 -colorspace gray txt:- |
    awk -F'[,:() ]+' 'NR > 1 && $3 > 150 && (best == "" || $1 + 0 < best) { best = $1 + 0 }
        END { if (best != "") print best + 1400 + 8, 12 }')
if [ -n "${x:-}" ]; then
    xdotool mousemove "$x" "$y" click 1
    sleep 0.8
    import -window root "$shots/tray-menu.png"
    xdotool key Escape
else
    echo "kivora: the tray icon was not found in the panel; no tray-menu.png" >&2
fi
echo "kivora: screenshots in $shots: curtain.png (the cleaning, started $started), holding.png (a button held)," \
    "tray-menu.png (the menu afterwards), desktop.png"
