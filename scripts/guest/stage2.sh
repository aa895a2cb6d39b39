#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The guest's second stage: pid 1 on the overlay root, run by the host's
# bash from the first stage (scripts/guest/stage1.sh). Mounts what a system
# has, starts udev, runs the command and ends the guest with its status.
#
# Usage: scripts/guest/stage2.sh RUN   (RUN: the run's folder, which
#                                       scripts/guest.sh filled on the host)
set -uo pipefail
run=$1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null || true
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
# /tmp and /var/tmp stay the overlay's, as the rest of the root: a
# checkout there is the host's, and what the guest writes stays its own.
mount -t tmpfs -o mode=755 tmpfs /run
hostname kivora-guest
ip link set lo up 2>/dev/null || true
n=0
for share in $(sed -n 's/^share=//p' "$run/options"); do
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 "share$n" "$share"
    n=$((n + 1))
done
udev=1
grep -qx 'udev=0' "$run/options" && udev=0
if [ $udev = 1 ]; then
    /lib/systemd/systemd-udevd --daemon >/dev/null 2>&1
    udevadm trigger --action=add --subsystem-match=input >/dev/null 2>&1
    udevadm settle --timeout=20 >/dev/null 2>&1
fi
bash "$run/command" >/dev/ttyS1 2>&1 </dev/null
exec bash "$(dirname "$(readlink -f "$0")")/../guest.sh" --exit $?
