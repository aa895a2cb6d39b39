#!/bin/bash
# SPDX-License-Identifier: MIT
# The guest's init when it boots systemd (scripts/guest.sh --systemd): pid 1
# on the overlay root, before systemd. It makes the overlay a small system
# of its own: a machine id, an unprivileged user logged in on tty1 by
# getty's autologin (an active local seat0 session), and a target that
# starts only what the command needs (journald, udev, D-Bus, logind,
# polkit, the login); then it hands over to systemd. The command runs as a
# service once the system is up, and its status ends the guest.
#
# The user: kivora-test (uid 4242), made here, never on the host.
set -u
self=$(readlink -f "$0")
top=$(cd "$(dirname "$self")/.." && pwd)
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# In the logged-in session: runs what --in-session leaves in the user's
# jobs folder, one at a time, as the session's own process would (an
# application the user started). Shell builtins only while it waits.
if [ "${1:-}" = --session ]; then
    jobs=$HOME/jobs
    mkdir -p "$jobs"
    exec 3<> <(:)
    while :; do
        for job in "$jobs"/*.job; do
            [ -e "$job" ] || continue
            bash "$job" >"${job%.job}.out" 2>&1
            echo $? >"${job%.job}.status"
            rm -f "$job"
        done
        read -r -t 0.1 -u 3 || true
    done
fi

# From root: runs a command in the session of kivora-test (the one logged in
# on tty1), and gives its output and status back.
if [ "${1:-}" = --in-session ]; then
    shift
    jobs=/home/kivora-test/jobs
    name=$jobs/$$-$RANDOM
    printf ' %q' "$@" >"$name.tmp"
    chown kivora-test "$name.tmp"
    mv "$name.tmp" "$name.job"
    exec 3<> <(:)
    while [ ! -e "$name.status" ]; do read -r -t 0.05 -u 3 || true; done
    cat "$name.out"
    status=$(cat "$name.status")
    rm -f "$name.out" "$name.status"
    exit "$status"
fi

# From root: waits (20 s at most) for kivora-test's session on tty1 to be
# there and active, and prints its id.
if [ "${1:-}" = --session-id ]; then
    for _ in $(seq 100); do
        session=$(loginctl show-user kivora-test -p Display --value 2>/dev/null)
        [ -n "$session" ] && [ "$(loginctl show-session "$session" -p Active --value)" = yes ] && break
        sleep 0.2
    done
    echo "$session"
    exit 0
fi

if [ "${1:-}" = --run ]; then
    # As a service of the booted system: the command, its output to the
    # host, its status as the guest's (through QEMU's debug-exit port, as
    # scripts/guest.sh --exit does).
    run=$2
    bash "$run/command" >/dev/ttyS1 2>&1 </dev/null
    n=$?
    [ $n -gt 127 ] && n=127
    sync
    printf "\\$(printf '%03o' $n)" | dd of=/dev/port bs=1 seek=244 count=1 status=none
    echo o >/proc/sysrq-trigger
    exit 1
fi

mount -t proc proc /proc
run=$(sed -n 's/.* kivora.run=\([^ ]*\).*/\1/p' /proc/cmdline)
umount /proc

# The host's identity stays the host's: a machine id of the guest's own
# (systemd would otherwise take the boot for a first boot).
echo 4b69766f7261477565737400000000aa >/etc/machine-id

# A container's refusal to start services (the host may be one) is not the
# guest's: packages installed here start theirs.
rm -f /usr/sbin/policy-rc.d

# The test user runs this script and the tree's programs from its session:
# a tree checked out under root's home (mode 0700, as on a CI machine) must
# be reachable. Only the overlay's copy of each folder changes.
d=$top
while [ "$d" != / ]; do
    chmod o+x "$d"
    d=$(dirname "$d")
done

useradd --create-home --uid 4242 --user-group --shell /bin/bash kivora-test
mkdir -p /home/kivora-test/jobs
chown kivora-test: /home/kivora-test/jobs
printf 'exec /bin/bash %q --session\n' "$self" >/home/kivora-test/.bash_profile

units=/etc/systemd/system
# No status lines on the console: each costs time on an emulated serial line.
mkdir -p /etc/systemd/system.conf.d
printf '[Manager]\nShowStatus=no\nLogLevel=warning\n' >/etc/systemd/system.conf.d/guest.conf
# The boot's clean-up of /tmp and /var would delete the host's files in the
# overlay one by one (and the command's folder with them): only /run, which
# is new anyway, is set up. Nor is a tmpfs mounted over /tmp (systemd 257,
# Debian 13, does by default), which would hide the command's folder and a
# checkout there.
mkdir -p "$units/systemd-tmpfiles-setup.service.d"
printf '[Service]\nExecStart=\nExecStart=systemd-tmpfiles --create --remove --boot --prefix=/run\n' \
    >"$units/systemd-tmpfiles-setup.service.d/guest.conf"
mkdir -p "$units/getty@tty1.service.d"
cat >"$units/getty@tty1.service.d/autologin.conf" <<UNIT
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin kivora-test --noclear --skip-login --nohostname %I linux
UNIT
cat >"$units/kivora-guest-run.service" <<UNIT
[Unit]
Description=The guest's command
After=basic.target dbus.socket systemd-logind.service getty@tty1.service systemd-udevd.service

[Service]
Type=oneshot
ExecStart=/bin/bash $self --run $run
UNIT
cat >"$units/kivora-guest.target" <<UNIT
[Unit]
Description=What the guest's command needs
Requires=basic.target
After=basic.target
Wants=dbus.socket systemd-logind.service polkit.service getty@tty1.service systemd-udevd.service kivora-guest-run.service
AllowIsolate=yes
UNIT
ln -sf kivora-guest.target "$units/default.target"

# What a booting system does that the command has no use for, or that the
# host enables for itself: masked, to keep the boot short under emulation.
for u in systemd-timesyncd.service systemd-pstore.service systemd-random-seed.service \
         systemd-journal-flush.service systemd-update-utmp.service systemd-firstboot.service \
         systemd-machine-id-commit.service systemd-hwdb-update.service ldconfig.service \
         systemd-journal-catalog-update.service systemd-update-done.service systemd-binfmt.service \
         proc-sys-fs-binfmt_misc.automount keyboard-setup.service console-setup.service setvtrgb.service \
         sys-kernel-debug.mount sys-kernel-tracing.mount sys-kernel-config.mount sys-fs-fuse-connections.mount \
         dev-hugepages.mount dev-mqueue.mount systemd-modules-load.service systemd-remount-fs.service \
         systemd-fsck-root.service apparmor.service e2scrub_reap.service cryptsetup.target \
         systemd-tmpfiles-clean.timer apt-daily.timer apt-daily-upgrade.timer man-db.timer \
         dpkg-db-backup.timer e2scrub_all.timer fstrim.timer systemd-ask-password-console.path \
         systemd-ask-password-wall.path getty-static.service serial-getty@ttyS0.service tmp.mount; do
    ln -sf /dev/null "$units/$u"
done

exec /lib/systemd/systemd
