#!/bin/sh
# SPDX-License-Identifier: MIT
# Kivora in the tray under a Wayland compositor with no StatusNotifier host
# (stock GNOME, a bare sway): it keeps running, and the toolkit reports
# nothing wrong (a critical ends it here).
# Usage: tray_without_host.sh KIVORA
set -u
err=$(mktemp)
trap 'rm -f "$err"' EXIT
G_DEBUG=fatal-criticals timeout 8 "$1" 2>"$err"
status=$?
if [ $status -ne 124 ] || grep -q CRITICAL "$err"; then
    echo "Kivora ended with status $status (124: still running after 8 s):" >&2
    cat "$err" >&2
    exit 1
fi
