#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Kivora's Debian packages as a maintainer does (dpkg-buildpackage
# -b -us -uc with debian/), from a copy of the sources in OUT, and leaves
# the packages (.deb, the -dbgsym .ddeb) and the .changes and .buildinfo in
# OUT. The checkout itself is left as it is: debhelper writes its work
# folders beside debian/, and dpkg-buildpackage its results into the
# folder above.
#   scripts/package.sh OUT
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
src="$out/kivora-$version"
rm -rf "$src"
rm -f "$out"/kivora*_"$version"_*.deb "$out"/kivora*_"$version"_*.ddeb "$out"/kivora_"$version"_*.changes \
    "$out"/kivora_"$version"_*.buildinfo
mkdir -p "$src"
# What the project holds (its tracked files and those not yet added), not
# its build folders.
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$top" ls-files -z --cached --others --exclude-standard | (cd "$top" && xargs -0 cp --parents -t "$src")
else
    tar -C "$top" --exclude='./build' --exclude='./build-*' -cf - . | tar -C "$src" -xf -
fi
(cd "$src" && dpkg-buildpackage -b -us -uc)
rm -rf "$src"
ls "$out"/kivora*_"$version"_*.deb
