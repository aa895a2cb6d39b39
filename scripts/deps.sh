#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that Kivora needs to build, test
# and run, and only those that are missing. As non-root it prints the
# apt-get line and stops.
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
    # a StatusNotifier host under sway and KWin: waybar's tray
    waybar
    # a wall-clock step during a cleaning, for one process only
    faketime
    # make run: screenshots and a click on the tray icon
    imagemagick xdotool
    # install, package and manual checks; CPack's shared-library
    # dependencies need file
    dpkg-dev file desktop-file-utils groff man-db
    # make fuzz
    clang libclang-rt-14-dev
    # make bench: the icon's reference renderer
    librsvg2-bin bc
    # kivora-inputd: devices, udev and the service manager's notifications
    libevdev-dev libudev-dev libsystemd-dev
    # the QEMU guest of the device tests (scripts/guest.sh); the guest's
    # kernel is Debian's, fetched with apt-get download, never installed here
    qemu-system-x86 busybox-static
    # sway on the guest's uinput devices takes them from a seat daemon
    seatd
    # languages: the catalogues built with gettext, and the locales the
    # language test makes for itself with localedef (the locale sources)
    gettext locales
    # screen readers: the accessibility bus and its registry, and the test's
    # own listener on it
    at-spi2-core libatspi2.0-dev
)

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
