#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, with apt-get, the Debian packages that Kivora needs to build, test
# and run, and only those that are missing. As non-root it prints the
# apt-get line and stops. With --list it prints this release's packages, one
# a line, and installs nothing (the README's list is checked against it).
set -euo pipefail

packages=(
    # build
    build-essential cmake pkg-config
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libx11-dev libxi-dev libxtst-dev libxfixes-dev libxss-dev libxres-dev libglib2.0-dev
    libgtk-3-dev libayatana-appindicator3-dev
    libcairo2-dev libpango1.0-dev libfontconfig-dev libpng-dev
    # the Japanese texts need a CJK font
    fonts-noto-cjk
    # test desktop
    xvfb dbus-daemon dbus-session-bus-common xauth x11-xserver-utils libglib2.0-bin
    xserver-xorg-core xserver-xorg-video-dummy
    # Xorg in the QEMU guest reads the uinput devices through libinput
    xserver-xorg-input-libinput
    xfce4-panel xfce4-power-manager
    # the Wayland session backend: layer-shell curtains, idle inhibit
    libgtk-layer-shell-dev wayland-protocols libwayland-dev
    # the compositor suites: headless sway and its screenshots
    sway grim swayidle
    # KWin, headless (its virtual backend): the layer-shell path on KDE
    kwin-wayland
    # gnome-shell, headless: the full-screen curtains on GNOME, and the tray
    # there (the AppIndicator extension is a StatusNotifier host)
    gnome-shell gnome-shell-extension-appindicator
    # and its session manager, which takes the screen saver's inhibits there
    gnome-session-bin
    # KDE Plasma's tray in the test desktops: plasmashell and its panel on
    # headless KWin, with the activity manager, kded (the StatusNotifier
    # watcher), Qt's Wayland platform and the Breeze themes
    plasma-workspace plasma-desktop kactivitymanagerd breeze
    # waybar's tray under sway and KWin: a StatusNotifier host that does not
    # recolour icons
    waybar
    # a wall-clock step during a cleaning, for one process only
    faketime
    # make run: screenshots and a click on the tray icon
    imagemagick xdotool
    # install, package and manual checks
    dpkg-dev file desktop-file-utils groff man-db
    # make deb: Debian's packaging tools (dpkg-buildpackage with debhelper),
    # and the checks of the packages and of the software centres' metadata
    debhelper lintian appstream
    # make fuzz (and its sanitizer runtime, named by release below)
    clang
    # make bench: the icon's reference renderer
    librsvg2-bin bc
    # kivora-inputd: devices, udev and the service manager's notifications
    libevdev-dev libudev-dev libsystemd-dev
    # the QEMU guest of the device tests (scripts/guest.sh); the guest's
    # kernel is Debian's, fetched with apt-get download, never installed here
    qemu-system-x86 busybox-static
    # sway on the guest's uinput devices takes them from a seat daemon
    seatd
)

# Debian 13 ships systemd's pkg-config file, which names the units' folder
# for the package build, in a package of its own.
# shellcheck disable=SC1091
. /etc/os-release
if [ "${VERSION_CODENAME:-}" != bookworm ]; then packages+=(systemd-dev); fi
# Plasma 5 on Debian 12, Plasma 6 on Debian 13: its kded and Qt's Wayland
# platform, and the Qt (with its SVG icon engine) whose own icon loader the
# tray icon's test asks.
if [ "${VERSION_CODENAME:-}" = bookworm ]; then
    packages+=(kded5 qtwayland5 qtbase5-dev libqt5svg5 libclang-rt-14-dev)
else
    packages+=(kded6 qt6-wayland qt6-base-dev qt6-svg-plugins libclang-rt-dev)
fi

if [ "${1:-}" = --list ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "kivora: missing packages; run as root:" >&2
    echo "  apt-get update && $line" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# apt-get says a great deal; its words are shown only when it fails. Another
# apt-get at work is waited for (five minutes at most), not taken for a
# failure.
log=$(mktemp "${TMPDIR:-/tmp}/kivora-deps.XXXXXX")
lock="-o DPkg::Lock::Timeout=300"
echo "kivora: installing ${#missing[@]} packages: ${missing[*]}" >&2
# shellcheck disable=SC2086
if ! { apt-get $lock update && $line $lock; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "kivora: apt-get failed (its output above)" >&2
    exit 1
fi
rm -f "$log"
