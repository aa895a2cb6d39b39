#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command as root inside a throwaway QEMU guest (software emulation:
# no KVM needed) that boots the release's own kernel (Debian's
# linux-image-amd64 of this machine's archive) with evdev and uinput, so
# that tests can make and grab real input devices without touching the host.
# The guest's root is the host's / shared read-only over 9p under a tmpfs
# overlay: every program and library of the host is there at the same path,
# and nothing the guest writes reaches the host. The command's status is the
# script's (124: the guest did not finish in time; 125: the guest gave no
# status, e.g. a kernel panic).
#
# Usage: scripts/guest.sh [options] [--] command [args...]
#   --cache DIR     where the kernel and the initramfs are kept between runs
#                   (default: $KIVORA_GUEST_CACHE, else build/guest-cache);
#                   the kernel package is fetched there with apt-get download
#                   and unpacked with dpkg-deb, never installed
#   --prepare       only fill the cache (what a test fixture does once, so
#                   that guests started side by side do not all fetch)
#   --log FILE      the guest's kernel console (default: a temporary file,
#                   shown when the command fails)
#   --timeout S     the guest's whole life, boot included (default 120)
#   --mem MB        the guest's memory (default 768)
#   --smp N         the guest's processors (default 1: guests run side by
#                   side, and software emulation of each takes a host core)
#   --share DIR     DIR of the host, writable, at the same path in the guest
#                   (for results to come back); may be repeated
#   --env NAME=VAL  set in the command's environment; may be repeated
#   --no-udev       do not start systemd-udevd (by default it runs and has
#                   tagged the devices present before the command starts)
#   --init PATH     instead of the command, PATH becomes the guest's init
#                   (pid 1) on the overlay root, with the modules loaded and
#                   nothing else mounted; it ends the guest with a status by
#                   `scripts/guest.sh --exit N` (or powers off: status 125)
#   --append ARGS   more kernel command-line arguments
#   --systemd       boot systemd instead (scripts/guest-systemd.sh): logind,
#                   polkit, udev and a user logged in on tty1; the command
#                   runs as a service of the booted system
#
# Inside the guest: `scripts/guest.sh --exit N` ends it with status N.
# The host's programs are all there: `scripts/guest.sh -- scripts/test-desktop.sh
# -- CMD` runs CMD under Xvfb in the guest, on the guest's uinput devices.
# The command's standard output and error come back on the script's
# standard output once the guest is gone. The command starts in the
# directory the script was called from, as root, with PATH, HOME=/root and
# the --env variables; /tmp is writable (the overlay).
set -uo pipefail

self=$(readlink -f "$0")
top=$(cd "$(dirname "$self")/.." && pwd)

# The debug-exit device's port: a byte N written there ends QEMU with
# status 2N+1.
exit_port=244   # 0xf4

guest_exit() {
    local n=$1
    [ "$n" -gt 127 ] && n=127
    sync
    printf "\\$(printf '%03o' "$n")" | dd of=/dev/port bs=1 seek=$exit_port count=1 status=none
    # Not reached where the device exists.
    echo o >/proc/sysrq-trigger
    sleep 10
}

case "${1:-}" in
    --exit) guest_exit "${2:-0}"; exit 1 ;;
esac

cache=${KIVORA_GUEST_CACHE:-$top/build/guest-cache}
log=""
timeout=120
mem=768
smp=1
shares=()
envs=()
udev=1
init=""
append=""
prepare=0
usage="usage: $0 [--cache DIR] [--prepare] [--log FILE] [--timeout S] [--mem MB] [--smp N] [--share DIR] [--env N=V] [--no-udev] [--init PATH] [--append ARGS] [--] command [args...]"
while [ $# -gt 0 ]; do
    case "$1" in
        --cache) cache=$2; shift 2 ;;
        --prepare) prepare=1; shift ;;
        --log) log=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --mem) mem=$2; shift 2 ;;
        --smp) smp=$2; shift 2 ;;
        --share) shares+=("$(readlink -f "$2")"); shift 2 ;;
        --env) envs+=("$2"); shift 2 ;;
        --no-udev) udev=0; shift ;;
        --init) init=$2; shift 2 ;;
        --append) append=$2; shift 2 ;;
        --systemd) init=$top/scripts/guest-systemd.sh; shift ;;
        --) shift; break ;;
        -*) echo "$usage" >&2; exit 2 ;;
        *) break ;;
    esac
done
if [ $prepare = 0 ] && [ -z "$init" ] && [ $# -eq 0 ]; then
    echo "$0: no command given" >&2
    exit 2
fi

# Modules the guest needs from the kernel package: the virtio bus, the 9p
# root, the overlay, and the input devices under test. Each comes with what
# it depends on, dependencies first; one that the kernel has built in (6.12
# has the virtio bus) is not loaded.
modules=(virtio_pci 9pnet_virtio 9p overlay evdev uinput)

# The first stage, the initramfs's /init, and the second, which the first
# runs on the overlay root (the host's file, at the same path there).
stage1=$top/scripts/guest/stage1.sh
stage2=$top/scripts/guest/stage2.sh

# Adds module $2 of the module tree $1, after those it depends on, to
# load_order, uncompressed into folder $3 (6.12's come xz-compressed, which
# busybox's insmod does not read); nothing for one built in.
load_order=()
add_module() {
    local tree=$1 m=${2//-/_} dir=$3 f d
    [[ " ${load_order[*]} " == *" $m "* ]] && return 0
    grep -qE "/${m//_/[-_]}\.ko\$" "$tree/modules.builtin" 2>/dev/null && return 0
    f=$(find "$tree" -regextype posix-extended -regex ".*/${m//_/[-_]}\.ko(\.xz|\.zst|\.gz)?" -print -quit)
    [ -n "$f" ] || { echo "$0: module $m not in the kernel package" >&2; return 1; }
    case $f in
        *.xz) xz -dc "$f" ;;
        *.zst) zstd -dcq "$f" ;;
        *.gz) gzip -dc "$f" ;;
        *) cat "$f" ;;
    esac >"$dir/$m.ko" || return 1
    for d in $(tr '\0' '\n' <"$dir/$m.ko" | sed -n 's/^depends=//p' | head -n1 | tr ',' ' '); do
        add_module "$tree" "$d" "$dir" || return 1
    done
    load_order+=("$m")
}

# Fills the cache once: Debian's kernel package unpacked, the kernel as a
# PVH vmlinux (it boots faster than the bzImage), and the initramfs, which
# is made again when this script or the first stage changes.
prepare_cache() {
    mkdir -p "$cache" || return 1
    exec 9>"$cache/.lock"
    flock 9
    local stamp
    stamp=$( { cat "$self" "$stage1"; echo "$stage2"; uname -m; } | sha256sum | cut -c1-16)
    if [ ! -s "$cache/vmlinux" ] || [ ! -d "$cache/kernel" ]; then
        local pkg deb
        pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n1)
        if [ -z "$pkg" ]; then
            apt-get update -qq >/dev/null 2>&1
            pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n1)
        fi
        [ -n "$pkg" ] || { echo "$0: cannot find Debian's kernel package (linux-image-amd64)" >&2; return 1; }
        rm -rf "$cache/deb" "$cache/kernel"
        mkdir -p "$cache/deb"
        # apt's own sandbox user cannot write into a build folder.
        (cd "$cache/deb" && apt-get download -o APT::Sandbox::User=root "$pkg" >/dev/null 2>&1) ||
            { echo "$0: apt-get download $pkg failed" >&2; return 1; }
        deb=$(ls "$cache"/deb/*.deb | head -n1)
        dpkg-deb -x "$deb" "$cache/kernel.tmp" || return 1
        mv "$cache/kernel.tmp" "$cache/kernel"
        rm -rf "$cache/deb"
        local bz
        bz=$(ls "$cache"/kernel/boot/vmlinuz-* | head -n1)
        # The bzImage carries the ELF vmlinux compressed (Debian 12's with
        # xz, 13's with zstd); the first stream in it that unpacks to an ELF
        # file is the kernel.
        local off magic unpack
        for magic in '\xfd7zXZ\x00:xz -dc' '\x28\xb5\x2f\xfd:zstd -dcq'; do
            unpack=${magic#*:}
            for off in $(LC_ALL=C grep -obUaP "${magic%%:*}" "$bz" | cut -d: -f1); do
                tail -c +$((off + 1)) "$bz" | $unpack 2>/dev/null >"$cache/vmlinux.tmp"
                head -c 4 "$cache/vmlinux.tmp" | grep -q 'ELF' && break 2
            done
        done
        if head -c 4 "$cache/vmlinux.tmp" 2>/dev/null | grep -q 'ELF'; then
            mv "$cache/vmlinux.tmp" "$cache/vmlinux"
        else
            rm -f "$cache/vmlinux.tmp"
            cp "$bz" "$cache/vmlinux"
        fi
    fi
    if [ "$(cat "$cache/initramfs.stamp" 2>/dev/null)" != "$stamp" ]; then
        local root="$cache/initramfs.d" m f
        rm -rf "$root"
        mkdir -p "$root/bin" "$root/lib" "$root/proc" "$root/dev" "$root/sys"
        cp /bin/busybox "$root/bin/busybox" || { echo "$0: no static busybox (busybox-static)" >&2; return 1; }
        local tree
        tree=$(find "$cache/kernel" -mindepth 3 -maxdepth 4 -type d -path '*lib/modules/*' -print -quit)
        [ -n "$tree" ] || { echo "$0: no modules in the kernel package" >&2; return 1; }
        load_order=()
        for m in "${modules[@]}"; do add_module "$tree" "$m" "$root/lib" || return 1; done
        printf '%s\n' "${load_order[@]}" >"$root/modules"
        cp "$stage1" "$root/init" || return 1
        chmod +x "$root/init"
        printf '%s' "$stage2" >"$root/stage2"
        (cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) >"$cache/initramfs.cpio.tmp" || return 1
        mv "$cache/initramfs.cpio.tmp" "$cache/initramfs.cpio"
        rm -rf "$root"
        echo "$stamp" >"$cache/initramfs.stamp"
    fi
    flock -u 9
}

prepare_cache || exit 1
[ $prepare = 1 ] && exit 0

run=$(mktemp -d "${TMPDIR:-/tmp}/kivora-guest.XXXXXX")
cleanup() {
    rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

{
    for s in "${shares[@]}"; do echo "share=$s"; done
    echo "udev=$udev"
} >"$run/options"
{
    printf 'cd %q 2>/dev/null || cd /\n' "$PWD"
    echo 'export HOME=/root TERM=dumb LANG=C.UTF-8'
    for e in "${envs[@]}"; do printf 'export %q\n' "$e"; done
    printf 'exec'
    printf ' %q' "$@"
    printf '\n'
} >"$run/command"
[ -n "$log" ] || log="$run/console.log"
out="$run/output"
: >"$out"

cmdline="console=ttyS0 loglevel=4 panic=-1 cryptomgr.notests acpi=noirq tsc=reliable mitigations=off kivora.run=$run"
[ -n "$init" ] && cmdline="$cmdline kivora.init=$init"
[ -n "$append" ] && cmdline="$cmdline $append"
qemu=(qemu-system-x86_64 -M pc,accel=tcg -cpu max -smp "$smp" -m "$mem"
      -nodefaults -no-user-config -display none -no-reboot
      -kernel "$cache/vmlinux" -initrd "$cache/initramfs.cpio" -append "$cmdline"
      -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap
      -device isa-debug-exit,iobase=0xf4,iosize=0x04
      -serial "file:$log" -serial "file:$out")
n=0
for s in "${shares[@]}"; do
    qemu+=(-virtfs "local,path=$s,mount_tag=share$n,security_model=none,multidevs=remap")
    n=$((n + 1))
done

# timeout's own status for a guest that overran is 124, which no status of
# the debug-exit device (always odd) can be.
timeout "$timeout" "${qemu[@]}" </dev/null >"$run/qemu.err" 2>&1
rc=$?

cat "$out"
if [ $rc -eq 124 ]; then
    echo "$0: the guest did not finish within ${timeout}s" >&2
    status=124
elif [ $((rc % 2)) -eq 1 ]; then
    status=$(((rc - 1) / 2))
else
    status=125
fi
if [ $status -ne 0 ]; then
    echo "$0: status $status; the guest's console:" >&2
    tail -n 40 "$log" >&2
    cat "$run/qemu.err" >&2
fi
exit $status
