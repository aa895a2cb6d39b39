#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints an xorg.conf for Xorg's dummy video driver: the one both the test
# desktop's multi-monitor server and the device tests' server in a QEMU
# guest start with.
#
# Usage: scripts/lib/xorg-dummy-conf.sh [--on-terminal] VIDEORAM_KB WIDTH HEIGHT
#   WIDTH x HEIGHT is the virtual screen, the room the outputs share.
#   Without --on-terminal: a server of no terminal and no input device (the
#   test desktop's); with it: the server takes a virtual terminal and the
#   input devices that udev reports, as on a desktop. The dummy driver
#   alone would keep the server off the terminals (it needs no console, and
#   the server then switches none): a driver that needs one, loaded but
#   driving nothing, makes it take its terminal.
set -euo pipefail

terminal=0
[ "${1:-}" = --on-terminal ] && { terminal=1; shift; }
[ $# -eq 3 ] || { echo "usage: $0 [--on-terminal] VIDEORAM_KB WIDTH HEIGHT" >&2; exit 2; }
for n in "$@"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "$0: not a positive whole number: $n" >&2; exit 2; }
done
videoram=$1 width=$2 height=$3

if [ $terminal = 1 ]; then
    cat <<CONF
Section "Module"
    Load "modesetting"
EndSection
CONF
fi
cat <<CONF
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam $videoram
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0 - 1000.0
    VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual $width $height
    EndSubSection
EndSection
CONF
if [ $terminal = 1 ]; then
    cat <<CONF
Section "ServerFlags"
    Option "AutoAddDevices" "true"
    Option "AutoEnableDevices" "true"
EndSection
CONF
else
    cat <<CONF
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "DontVTSwitch" "true"
EndSection
CONF
fi
