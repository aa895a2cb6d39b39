#!/usr/bin/env bash
# Runs Kivora. On a desktop: the tray application itself. With no display: a
# private virtual desktop with a panel, a five-second cleaning, and
# screenshots of the tray menu and of the curtain under the build folder.
set -uo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
kivora="$top/$build/kivora"

if [ -n "${DISPLAY:-}" ] && [ -z "${KIVORA_DEMO:-}" ]; then
    exec "$kivora"
fi

if [ -z "${KIVORA_DEMO:-}" ]; then
    echo "kivora: no display; running in a private virtual desktop" >&2
    exec env KIVORA_DEMO=1 "$top/scripts/test-desktop.sh" --panel --power -- "$0" "$build"
fi

# Inside the virtual desktop from here on.
shots="$top/$build/screenshots"
mkdir -p "$shots" "$XDG_CONFIG_HOME/kivora"
# A fresh store would start a two-minute cleaning at launch; the demo shows
# the idle tray first.
printf '[Kivora]\nautoStart=false\n' >"$XDG_CONFIG_HOME/kivora/kivora.conf"

"$kivora" &
tray=$!
trap 'kill "$tray" 2>/dev/null; wait "$tray" 2>/dev/null' EXIT
for _ in $(seq 100); do
    gdbus introspect --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher 2>/dev/null |
        grep -q RegisteredStatusNotifierItems && gdbus call --session --dest org.kde.StatusNotifierWatcher \
        --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get \
        org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null | grep -q "/org/ayatana" && break
    sleep 0.05
done
sleep 0.5

# The tray icon is the first light thing in the panel's right-hand area;
# clicking it opens the menu.
import -window root "$shots/desktop.png"
read -r x y < <(convert "$shots/desktop.png" -crop 400x24+1400+0 -colorspace gray txt:- |
    awk -F'[,:() ]+' 'NR > 1 && $3 > 150 && (best == "" || $1 + 0 < best) { best = $1 + 0 }
        END { if (best != "") print best + 1400 + 8, 12 }')
if [ -n "${x:-}" ]; then
    xdotool mousemove "$x" "$y" click 1
    sleep 0.8
    import -window root "$shots/tray-menu.png"
    xdotool key Escape
fi

"$kivora" --clean-for 5 &
cleaning=$!
sleep 2
import -window root "$shots/curtain.png"
wait "$cleaning"
echo "kivora: screenshots in $shots: tray-menu.png (the menu), curtain.png (a cleaning), desktop.png"
