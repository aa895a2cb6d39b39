#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The guest's first stage, the initramfs's /init (busybox; scripts/guest.sh
# puts it there): loads the modules, mounts the host's root read-only under a
# tmpfs overlay and hands over to the second stage (or the --init program)
# there.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev
for m in $(cat /modules); do insmod /lib/$m.ko || echo "guest: insmod $m failed"; done
mkdir -p /lower /rw /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 root /lower || { echo "guest: no 9p root"; poweroff -f; }
mount -t tmpfs -o mode=755 tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot || { echo "guest: no overlay"; poweroff -f; }
init=$(sed -n 's/.* kivora.init=\([^ ]*\).*/\1/p' /proc/cmdline)
run=$(sed -n 's/.* kivora.run=\([^ ]*\).*/\1/p' /proc/cmdline)
umount /proc
if [ -n "$init" ]; then
    # An init of its own keeps /dev, so that it can end the guest with
    # guest.sh --exit before it mounts anything.
    mount --move /dev /newroot/dev
    exec switch_root /newroot "$init"
fi
umount /dev
exec switch_root /newroot /bin/bash "$(cat /stage2)" "$run"
