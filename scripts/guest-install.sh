#!/usr/bin/env bash
# In the guest that boots systemd (scripts/guest.sh --systemd), as root:
# the package of a build, installed as dpkg installs it: the files cmake
# --install puts in place for /usr (what the package holds) and the
# package's maintainer scripts, which make the helper's user and start its
# socket. Made there, in the guest's overlay: cpack would first check the
# whole build tree (minutes under emulation), and any install on the host
# writes the build folder's install manifest. Status 0 once installed.
#   scripts/guest-install.sh BUILD
set -u
build=$(readlink -f "${1:?usage: $0 BUILD}")
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
stage=$(mktemp -d /tmp/kivora-stage.XXXXXX)
DESTDIR=$stage timeout 120 cmake --install "$build" --prefix /usr >"$stage.install.log" 2>&1 ||
    { cat "$stage.install.log"; exit 1; }
mkdir -p "$stage/DEBIAN"
cp "$top"/data/debian/postinst "$top"/data/debian/prerm "$top"/data/debian/postrm "$stage/DEBIAN/"
printf 'Package: kivora\nVersion: 0.0-guest\nArchitecture: amd64\nMaintainer: guest <guest@localhost>\nDescription: guest\n' \
    >"$stage/DEBIAN/control"
dpkg-deb -Znone --build "$stage" /tmp/kivora_guest.deb >"$stage.deb.log" 2>&1 || { cat "$stage.deb.log"; exit 1; }
# The host's man-db and icon caches have no business here.
dpkg --no-triggers -i /tmp/kivora_guest.deb >"$stage.dpkg.log" 2>&1 || { cat "$stage.dpkg.log"; exit 1; }
