#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs make targets of this checkout's last commit as root in a fresh,
# minimal root of a Debian release, the way a new machine of that release
# would: nothing is installed there but what the project's own files
# install. The root is made with mmdebstrap from the Debian archive that
# this machine's apt sources name (another release of it), the "important"
# packages only (no compiler, no X), and is gone afterwards.
#
# Usage (as root): scripts/release-root.sh [options] RELEASE [TARGET|VAR=VALUE]...
#   RELEASE        bookworm or 12, trixie or 13
#   TARGET...      make targets and variables, as given to make (default:
#                  test); e.g. test CTEST_ARGS='-LE guest' runs every suite
#                  but the guests
#   --cache DIR    keep the minimal root's tarball in DIR and use it again
#                  (default: none, the root is made anew)
#   --dir DIR      where the root is unpacked (default: /var/tmp); it needs
#                  some 6 GB
# The status is make's.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: $0 [--cache DIR] [--dir DIR] bookworm|trixie [TARGET|VAR=VALUE]..."
cache=""
dir=/var/tmp
while [ $# -gt 0 ]; do
    case "$1" in
        --cache) cache=$2; shift 2 ;;
        --dir) dir=$2; shift 2 ;;
        -*) echo "$usage" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
case "$1" in
    bookworm | 12) suite=bookworm release="Debian 12" ;;
    trixie | 13) suite=trixie release="Debian 13" ;;
    *) echo "$0: unknown release $1 (bookworm or trixie)" >&2; exit 2 ;;
esac
shift
[ $# -gt 0 ] || set -- test
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (mmdebstrap, chroot and mounts)" >&2; exit 2; }
head=$(git -C "$top" rev-parse HEAD)

"$top/scripts/deps.sh" release-root

# The archive: this machine's Debian mirror and its security mirror, each
# for the release asked for.
sources=()
uris=$(grep -hsE '^(URIs:|deb) ' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
    grep -oE '[a-z]+://[^ ]+' || true)
mirror=$(grep -E '/debian/?$' <<<"$uris" | head -n1 || true)
security=$(grep -E '/debian-security/?$' <<<"$uris" | head -n1 || true)
[ -n "$mirror" ] || { echo "$0: no Debian archive in this machine's apt sources" >&2; exit 2; }
sources+=("deb $mirror $suite main" "deb $mirror $suite-updates main")
[ -z "$security" ] || sources+=("deb $security $suite-security main")

work=$(mktemp -d "$dir/kivora-root.XXXXXX")
root=$work/root
mounted=()
cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
    done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tarball=$work/root.tar
[ -z "$cache" ] || tarball=$cache/$suite-important.tar
if [ ! -s "$tarball" ]; then
    mkdir -p "$(dirname "$tarball")"
    echo "release-root: making a minimal $release root from $mirror" >&2
    # "important" is what the installer puts on every system before any
    # task: no compilers, no X, no "standard system utilities" such as file.
    mmdebstrap --quiet --variant=important --include=git,make,ca-certificates \
        "$suite" "$tarball.part.tar" "${sources[@]}" >&2
    mv "$tarball.part.tar" "$tarball"
fi

mkdir -p "$root"
tar -C "$root" -xf "$tarball"
[ -n "$cache" ] || rm -f "$tarball"
for m in proc sys dev dev/pts; do
    mount --bind "/$m" "$root/$m"
    mounted+=("$root/$m")
done
for m in dev/shm tmp; do
    mount -t tmpfs -o mode=1777 tmpfs "$root/$m"
    mounted+=("$root/$m")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
git clone -q --no-hardlinks "$top" "$root/root/project"
git -C "$root/root/project" checkout -q "$head"

echo "release-root: ${head:0:12}: make $* in a fresh $release root" >&2
start=$(date +%s)
set +e
chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=dumb CI=true \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'cd /root/project && exec make "$@" </dev/null' make "$@"
rc=$?
set -e
echo "release-root: make $* in $release exited $rc after $(( $(date +%s) - start )) s" >&2
exit "$rc"
