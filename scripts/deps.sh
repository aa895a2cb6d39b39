#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, with apt-get, the Debian packages that Kivora needs for what it
# is asked for, and only those that are missing. As non-root it says what to
# run as root and stops (status 1) when something is missing.
#
# Usage: scripts/deps.sh [build|run|demo|test|release-root]...   (default: test)
#        scripts/deps.sh --list   this release's packages for every purpose,
#                                 one a line; installs nothing (the README's
#                                 list is checked against it)
#   build  what building needs (make build, make install, make deb)
#   run    building, and running Kivora on a desktop (make run)
#   demo   the private virtual desktop that make run shows where there is
#          no display
#   test   all of the above, and everything the tests, the benchmarks and
#          make fuzz run (make test)
#   release-root  what scripts/release-root.sh needs to make a root of
#          another release (CI)
set -euo pipefail

# The release: the one place where package names that differ between
# Debian 12 and Debian 13 are chosen.
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$release" in
    bookworm)
        clang_rt=libclang-rt-14-dev
        # systemd's pkg-config file, which names the units' folder for the
        # package build, comes with libsystemd-dev here
        systemd_pc=()
        # Plasma 5: its kded and Qt's Wayland platform, and the Qt (with its
        # SVG icon engine) whose own icon loader the tray icon's test asks
        plasma_qt=(kded5 qtwayland5 qtbase5-dev libqt5svg5)
        ;;
    *)
        [ "$release" = trixie ] ||
            echo "kivora: ${release:-this release} is neither Debian 12 nor 13; trying Debian 13's package names" >&2
        clang_rt=libclang-rt-dev
        systemd_pc=(systemd-dev)
        # Plasma 6
        plasma_qt=(kded6 qt6-wayland qt6-base-dev qt6-svg-plugins)
        ;;
esac

build=(
    build-essential cmake pkg-config
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libx11-dev libxi-dev libxtst-dev libxfixes-dev libxss-dev libxres-dev libglib2.0-dev
    libgtk-3-dev libayatana-appindicator3-dev
    libcairo2-dev libpango1.0-dev libfontconfig-dev libpng-dev
    # the Wayland session backend: layer-shell curtains, idle inhibit
    libgtk-layer-shell-dev wayland-protocols libwayland-dev
    # kivora-inputd: devices, udev and the service manager's notifications
    libevdev-dev libudev-dev libsystemd-dev
    "${systemd_pc[@]}"
    # make deb: Debian's packaging tools (dpkg-buildpackage with debhelper;
    # file for its shared-library dependencies and stripping)
    dpkg-dev debhelper file
    # the catalogues, and the files translated from them (msgfmt; the help
    # page's with itstool)
    gettext itstool
    # the accessibility tests' own listener on the accessibility bus
    libatspi2.0-dev
)

run=(
    # the Japanese texts need a CJK font
    fonts-noto-cjk
    # GdkPixbuf's SVG loader, for the tray's symbolic icon (the kivora
    # package depends on it too)
    librsvg2-common
    # the menu entry's 終了 action
    libglib2.0-bin
)

demo=(
    # a private X server, session bus and panel
    xvfb dbus-daemon dbus-session-bus-common libglib2.0-bin
    xfce4-panel xfce4-power-manager
    # screenshots and a click on the tray icon
    imagemagick xdotool
)

test=(
    # test desktop
    xauth x11-xserver-utils x11-xkb-utils procps
    xserver-xorg-core xserver-xorg-video-dummy
    # Xorg in the QEMU guest reads the uinput devices through libinput
    xserver-xorg-input-libinput
    # the compositor suites: headless sway and its screenshots
    sway grim swayidle
    # KWin, headless (its virtual backend): the layer-shell path on KDE
    kwin-wayland
    # gnome-shell, headless: the full-screen curtains on GNOME, and the tray
    # there (the AppIndicator extension is a StatusNotifier host)
    gnome-shell gnome-shell-extension-appindicator
    # and its session manager, which takes the screen saver's inhibits there
    gnome-session-bin
    # a wall-clock step during a cleaning, for one process only
    faketime
    # KDE Plasma's tray in the test desktops: plasmashell and its panel on
    # headless KWin and on X11, with the activity manager, kded (the
    # StatusNotifier watcher), Qt's Wayland platform and the Breeze themes
    plasma-workspace plasma-desktop kactivitymanagerd breeze "${plasma_qt[@]}"
    # waybar's tray under sway and KWin: a StatusNotifier host that does not
    # recolour icons
    waybar
    # install, package and manual checks; the packages' and the software
    # centres' metadata
    desktop-file-utils groff man-db lintian appstream
    # make fuzz
    clang "$clang_rt"
    # make bench: the icon's reference renderer
    librsvg2-bin bc
    # the QEMU guest of the device tests (scripts/guest.sh); the guest's
    # kernel is Debian's, fetched with apt-get download, never installed
    # here, and unpacked with xz and zstd (6.12's image)
    qemu-system-x86 busybox-static xz-utils zstd
    # sway on the guest's uinput devices takes them from a seat daemon
    seatd
    # the guest that boots systemd: udev, logind, the system bus, polkit and
    # a logged-in session; the units' and the action's checks
    systemd udev dbus polkitd libpam-systemd libxml2-utils
    # the language tests make their locales with localedef, from the
    # locales' sources
    locales
    # the accessibility tests: the accessibility bus and its registry, and
    # a screen reader on it (Orca) with the speech dispatcher it speaks to
    at-spi2-core orca speech-dispatcher
)

release_root=(mmdebstrap)

usage="usage: $0 [build|run|demo|test|release-root]... | --list"
if [ "${1:-}" = --list ]; then
    printf '%s\n' "${build[@]}" "${run[@]}" "${demo[@]}" "${test[@]}" "${release_root[@]}" | sort -u
    exit 0
fi
want=()
[ $# -gt 0 ] || set -- test
for purpose in "$@"; do
    case "$purpose" in
        build) want+=("${build[@]}") ;;
        run) want+=("${build[@]}" "${run[@]}") ;;
        demo) want+=("${run[@]}" "${demo[@]}") ;;
        test) want+=("${build[@]}" "${run[@]}" "${demo[@]}" "${test[@]}") ;;
        release-root) want+=("${release_root[@]}") ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done

missing=()
for p in $(printf '%s\n' "${want[@]}" | sort -u); do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    self=$(readlink -f "$0")
    echo "kivora: ${#missing[@]} packages missing for $*: ${missing[*]}" >&2
    echo "kivora: install them as root, then run make again as yourself:" >&2
    echo "  su -c '$self $*'" >&2
    echo "  (or, as root: apt-get update && $line)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# su without a login keeps the user's PATH, where dpkg does not find the
# programs it runs (ldconfig, start-stop-daemon).
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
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
