#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kivora-inputd as a machine runs it: in a guest that boots systemd from the
# host's root (scripts/guest.sh --systemd), with logind, polkit, udev and a
# user logged in on tty1, the packages made from these sources (make deb's,
# by the package fixture) are installed with dpkg (the helper's maintainer
# scripts make the user and start the socket), and:
#   the socket listens, the action is known to polkit, the helper runs with
#   the unit's sandbox, one process for every connection;
#   the active local user's lock grabs the devices (another reader gets
#   nothing) and the user's session becoming inactive ends it;
#   attacks by a user with no session (a burst of 1000 connect/close pairs;
#   4 and 40 connections held silent or chattering, each made again at once
#   when closed) leave the socket and the helper up, write no line per
#   connection, and the person's lock still succeeds while the attack is
#   under way;
#   a process of another uid inside the person's session is refused;
#   with two seats (a second keyboard and mouse attached to seat1 by
#   logind, another user's session there), a lock on seat1 takes only
#   seat1's devices and leaves the person's lock on seat0 free to happen;
#   the helper ends by itself once idle, and the next connection starts
#   another;
#   root may lock; so may a process of the active local user in a user
#   scope (outside any session, as desktops start applications); a user
#   with no seat session, a session with no seat, a system service under
#   the user's uid, an inactive session (the session's own process or one
#   in a user scope) and a user an administrator's rule says no to are
#   refused, each with its reason;
#   Kivora's X11 guard, in a cleaning in that session, gets a scope of its
#   own in the user's manager;
#   the packages purged, the socket is gone and disabled.
# Results come back as TAP-like lines; the status is the number of failures.
#
#   tests/suites/inputd_systemd_guest.sh BUILD PROBE PACKAGES        (on the host)
set -u
self=$(readlink -f "$0")
top=$(cd "$(dirname "$self")/../.." && pwd)

if [ "${1:-}" != --in-guest ]; then
    build=$(readlink -f "$1")
    probe=$(readlink -f "$2")
    packages=$(readlink -f "$3")
    start=$(date +%s.%N)
    "$top/scripts/guest.sh" --systemd --cache "$build/guest-cache" --timeout 660 --mem 1024 \
        -- bash "$self" --in-guest "$build" "$probe" "$packages"
    status=$?
    echo "guest: $(echo "$(date +%s.%N) - $start" | bc) s from start to power-off, status $status"
    exit $status
fi

build=$2
probe=$3
packages=$4
sock=/run/kivora/inputd.socket
session_run=$top/scripts/guest-systemd.sh
passed=0
failed=0
expect() {
    if [ "$2" = "$3" ]; then
        echo "ok - $1"
        passed=$((passed + 1))
    else
        echo "not ok - $1: expected '$2', got '$3'"
        failed=$((failed + 1))
    fi
}
up() { cut -d' ' -f1 /proc/uptime; }
in_session() { timeout 60 "$session_run" --in-session "$@"; }
# An X server and a first Kivora under emulation on a slow machine: seen to
# take over half a minute to reach the guard.
in_session_long() { timeout 180 "$session_run" --in-session "$@"; }

echo "# system up after $(up) s"

# The host's man-db and icon caches have no business here.
dpkg --no-triggers -i "$packages"/kivora_*_*.deb "$packages"/kivora-inputd_*_*.deb >/tmp/dpkg.log 2>&1
installed=$?
expect "the packages install" 0 $installed
[ $installed -eq 0 ] || sed 's/^/#   /' /tmp/dpkg.log
echo "# package installed after $(up) s"
expect "the socket is enabled" enabled "$(systemctl is-enabled kivora-inputd.socket 2>&1)"
expect "the socket listens" active "$(systemctl is-active kivora-inputd.socket 2>&1)"
expect "one helper takes every connection" no "$(systemctl show kivora-inputd.socket -p Accept --value 2>&1)"
expect "anyone may connect" "srw-rw-rw- root" "$(stat -c '%A %U' $sock 2>&1)"
expect "the helper's user exists" kivora-inputd "$(getent passwd kivora-inputd | cut -d: -f1)"
action=$(pkaction --verbose --action-id org.kivora.inputd.lock 2>&1)
echo "$action" | sed 's/^/#   /'
for line in "implicit any: no" "implicit inactive: no" "implicit active: yes" \
            "annotation: org.freedesktop.policykit.owner -> unix-user:kivora-inputd"; do
    expect "pkaction: $line" 1 "$(echo "$action" | sed 's/^ *//; s/  */ /g' | grep -cxF "$line")"
done

# The user's session on tty1, active.
session=$("$session_run" --session-id)
for p in Seat=seat0 Active=yes Remote=no; do
    expect "kivora-test's session: $p" "$p" "$(loginctl show-session "$session" -p "${p%=*}" 2>&1)"
done

# A keyboard that types all along, and its node.
"$probe" keyboard 900 &
node=""
for _ in $(seq 100); do
    for d in /sys/class/input/event*; do
        [ "$(cat "$d/device/name" 2>/dev/null)" = "kivora probe keyboard" ] && node=/dev/input/${d##*/}
    done
    [ -n "$node" ] && break
    sleep 0.1
done
udevadm settle --timeout=20
expect "another reader gets keys while nothing is locked" 1 "$("$probe" count "$node" 800 | awk '{print ($2 > 0)}')"

# The active local user locks; meanwhile the helper's sandbox is looked at
# and another reader gets nothing.
out=/home/kivora-test/lock.out
rm -f $out
in_session sh -c "$probe lock $sock 12000 >$out" &
lock=$!
for _ in $(seq 100); do grep -q locked $out 2>/dev/null && break; sleep 0.1; done
echo "# locked after $(up) s"
# Counted first, well within the lock: the sandbox's checks below take
# seconds of their own on a loaded machine.
expect "another reader gets nothing during the lock" "keys 0" "$("$probe" count "$node" 1500)"
# Read at once, while the lock lasts: a call each takes too long in a slow
# guest.
props=$(systemctl show kivora-inputd.service -p User -p DynamicUser -p SupplementaryGroups -p NoNewPrivileges \
    -p DevicePolicy -p DeviceAllow -p ProtectSystem -p ProtectHome -p RestrictAddressFamilies -p IPAddressDeny \
    -p LimitCORE -p WatchdogUSec -p MainPID)
status=$(cat /proc/"$(echo "$props" | sed -n 's/^MainPID=//p')"/status 2>/dev/null)
show() { echo "$props" | sed -n "s/^$1=//p"; }
expect "the helper runs as its own user" kivora-inputd "$(show User)"
expect "DynamicUser" yes "$(show DynamicUser)"
expect "SupplementaryGroups" input "$(show SupplementaryGroups)"
expect "NoNewPrivileges" yes "$(show NoNewPrivileges)"
expect "DevicePolicy" closed "$(show DevicePolicy)"
expect "DeviceAllow" "char-input r" "$(show DeviceAllow)"
expect "ProtectSystem" strict "$(show ProtectSystem)"
expect "ProtectHome" yes "$(show ProtectHome)"
expect "RestrictAddressFamilies" "AF_NETLINK AF_UNIX" "$(show RestrictAddressFamilies)"
expect "IPAddressDeny" "0.0.0.0/0 ::/0" "$(show IPAddressDeny | tr " " "\n" | sort | paste -sd " ")"
expect "LimitCORE" 0 "$(show LimitCORE)"
expect "WatchdogUSec" 5s "$(show WatchdogUSec)"
expect "the helper is not root" 1 "$(echo "$status" | awk '/^Uid:/ {print ($2 != 0 && $3 != 0)}')"
expect "the helper has no capability" 0000000000000000 "$(echo "$status" | awk '/^CapEff:/ {print $2}')"
expect "the helper gains no privilege" 1 "$(echo "$status" | awk '/^NoNewPrivs:/ {print $2}')"
wait $lock
expect "the active user's lock, stopped by the client" "locked released 1" "$(cat $out)"

# A seat's next lock comes 2 s after its last one ended, whoever asks.
sleep 2
expect "root may lock" "locked released 1" "$(timeout 30 "$probe" lock $sock 500 2>&1)"
helper_pid=$(systemctl show kivora-inputd.service -p MainPID --value)

# Attacks by a user with no session, each with the person's lock during it:
# the person's probe waits in the session for the attacker's word that it
# is under way (the burst's start, the held connections' first round), then
# locks for 1.5 s; the time is from the attack's start. The held
# connections last 8 s, and the person's lock must come within the first
# 6: under software emulation on a loaded machine the lock itself (the
# seat's devices listed and grabbed) took up to 2.4 s, and a lock that got
# in only once the attack had ended would show nothing.
useradd --uid 4243 --user-group kivora-other
attack() {
    local name=$1 within=$2 cursor took journal ours state
    shift 2
    rm -f /tmp/go /tmp/go.new /tmp/go.waiting /home/kivora-test/after.out
    cursor=$(journalctl -n0 --show-cursor -q | sed -n 's/^-- cursor: //p')
    in_session sh -c "$probe lock-after /tmp/go $sock 1500 >/home/kivora-test/after.out" &
    local person=$!
    for _ in $(seq 200); do [ -e /tmp/go.waiting ] && break; sleep 0.05; done
    timeout 120 systemd-run --quiet --uid=4243 --pipe --wait "$probe" "$@" /tmp/go >/tmp/attack.out 2>&1
    wait $person
    took=$(awk '$1 == "locked" {print $2}' /home/kivora-test/after.out)
    journal=$(journalctl --after-cursor="$cursor" -q -o cat | wc -l)
    ours=$(journalctl --after-cursor="$cursor" -q -o cat -u kivora-inputd.service -u kivora-inputd.socket | wc -l)
    state="$(systemctl show kivora-inputd.socket -p ActiveState --value)/$(systemctl show kivora-inputd.socket -p Result --value)"
    echo "# $name: $(cat /tmp/attack.out); the person locked ${took:-never} ms after its start;" \
         "journal lines meanwhile $journal, of kivora-inputd's units $ours; the socket $state"
    expect "$name: the person's lock" "released 1" "$(sed 's/^locked [0-9]* //' /home/kivora-test/after.out)"
    expect "$name: the person's lock within $((within / 1000)) s of the attack's start" 1 \
        "$(awk -v t="${took:-99999}" -v w="$within" 'BEGIN {print (t <= w)}')"
    expect "$name: no line of kivora-inputd's units per connection" 1 "$([ "$ours" -le 2 ] && echo 1)"
    expect "$name: the socket listens on" active/success "$state"
    sleep 0.5
}
attack "a burst of 1000 connect/close pairs" 5000 flood $sock 1000
attack "4 silent connections" 6000 hold $sock 4 silent 8
attack "4 chattering connections" 6000 hold $sock 4 chattering 8
attack "40 silent connections" 6000 hold $sock 40 silent 8
attack "40 chattering connections" 6000 hold $sock 40 chattering 8
expect "after the attacks, the same helper, never restarted" "$helper_pid 0 success" \
    "$(systemctl show kivora-inputd.service -p MainPID --value) $(systemctl show kivora-inputd.service -p NRestarts --value) $(systemctl show kivora-inputd.service -p Result --value)"

# A process of another uid inside the person's session (as one that "su
# other" leaves in the person's terminal): the session is not its own. That
# uid has a session of its own elsewhere (with no seat), so that it is the
# session's owner that turns it away, not a uid with no session at all.
systemd-run --quiet --uid=4243 -p PAMName=login --unit=kivora-other-login sleep 600
for _ in $(seq 100); do [ -n "$(loginctl show-user 4243 -p Sessions --value 2>/dev/null)" ] && break; sleep 0.1; done
expect "the other uid has a session of its own" 1 "$(loginctl list-sessions --no-legend | awk '$2 == 4243' | wc -l)"
scope=/sys/fs/cgroup/user.slice/user-4242.slice/session-$session.scope
expect "another uid's process in the person's session is refused" "refused 4" \
    "$(timeout 30 sh -c "echo \$\$ >$scope/cgroup.procs && exec setpriv --reuid=4243 --regid=4243 --clear-groups $probe query $sock" 2>&1)"
systemctl stop kivora-other-login

# Two seats: a second keyboard and mouse, attached to seat1 by logind. Not
# as on a machine in two respects: a uinput device has no path for logind
# to name it by (ID_FOR_SEAT), and the guest has no graphics card to make
# seat1 a seat (its master device), so a rule of the guest's own gives
# both, the keyboard being seat1's master.
cat >/etc/udev/rules.d/70-kivora-seat1.rules <<'RULES'
SUBSYSTEM=="input", KERNEL=="input*", ATTR{name}=="kivora seat1 keyboard", ENV{ID_FOR_SEAT}="input-kivora-seat1-keyboard", ENV{ID_TAG_MASTER_OF_SEAT}="1"
SUBSYSTEM=="input", KERNEL=="input*", ATTR{name}=="kivora seat1 mouse", ENV{ID_FOR_SEAT}="input-kivora-seat1-mouse"
RULES
udevadm control --reload
"$probe" device "kivora seat1 keyboard" keyboard 900 &
"$probe" device "kivora seat1 mouse" mouse 900 &
named() {
    local d
    for d in /sys/class/input/input*; do
        [ "$(cat "$d/name" 2>/dev/null)" = "$1" ] && { readlink -f "$d"; return; }
    done
}
for _ in $(seq 100); do [ -n "$(named "kivora seat1 mouse")" ] && [ -n "$(named "kivora seat1 keyboard")" ] && break; sleep 0.1; done
udevadm settle --timeout=20
loginctl attach seat1 "$(named "kivora seat1 keyboard")" "$(named "kivora seat1 mouse")"
# udev may look at the rules logind wrote only a while later: it is told,
# and the two devices are announced again under them.
udevadm control --reload
for d in "kivora seat1 keyboard" "kivora seat1 mouse"; do udevadm trigger --action=change --parent-match="$(named "$d")"; done
udevadm settle --timeout=20
seat1_node=/dev/input/$(basename "$(ls -d "$(named "kivora seat1 keyboard")"/event* | head -n1)")
for _ in $(seq 100); do loginctl list-seats --no-legend | grep -qx seat1 && break; sleep 0.1; done
expect "logind has seat1" yes "$(loginctl list-seats --no-legend | grep -qx seat1 && echo yes)"
expect "its keyboard is seat1's" seat1 "$(udevadm info -q property "$seat1_node" | sed -n 's/^ID_SEAT=//p')"
useradd --uid 4244 --user-group kivora-seat1
rm -f /tmp/seat1.out
timeout 60 systemd-run --quiet --uid=4244 -p PAMName=login -p Environment=XDG_SEAT=seat1 -p Environment=XDG_SESSION_TYPE=tty \
    -p Environment=XDG_SESSION_CLASS=user --pipe --wait "$probe" lock $sock 10000 >/tmp/seat1.out 2>&1 &
seat1_lock=$!
for _ in $(seq 200); do grep -q locked /tmp/seat1.out 2>/dev/null && break; sleep 0.1; done
expect "seat1's user locks" locked "$(cut -d' ' -f1 /tmp/seat1.out)"
expect "a lock on seat1 takes seat1's keyboard" grabbed "$("$probe" grabbed "$seat1_node")"
expect "and leaves seat0's alone" free "$("$probe" grabbed "$node")"
rm -f $out
in_session sh -c "$probe lock $sock 1500 >$out" &
lock=$!
for _ in $(seq 100); do grep -q locked $out 2>/dev/null && break; sleep 0.1; done
expect "the person's lock on seat0 meanwhile takes seat0's keyboard, and seat1's lock holds on" "grabbed grabbed" \
    "$("$probe" grabbed "$node") $("$probe" grabbed "$seat1_node")"
wait $lock
expect "the person's lock on seat0 while seat1 is locked" "locked released 1" "$(cat $out)"
wait $seat1_lock
expect "seat1's lock, stopped by its client" "locked released 1" "$(cat /tmp/seat1.out)"

# Refusals: 4 no session, 1 polkit said no, 2 inactive.
expect "a user with no seat session is refused" "refused 4" \
    "$(timeout 30 systemd-run --quiet --uid=4243 --pipe --wait "$probe" query $sock 2>&1)"
# What polkit's rules see of the caller, in the journal (polkit.log writes
# to polkitd's standard error, which its unit sends nowhere).
mkdir -p /etc/polkit-1/rules.d
echo 'polkit.addRule(function(action, subject) {
    if (action.id == "org.kivora.inputd.lock")
        polkit.spawn(["logger", "kivora-subject", typeof subject.session, JSON.stringify(subject)]);
});' >/etc/polkit-1/rules.d/10-kivora-show.rules
sleep 1  # polkit reloads its rules on a change it is told of
# The last subject logged, once the log holds at least $1 (journald may
# take a moment).
subjects() {
    local lines=""
    for _ in $(seq 20); do
        lines=$(journalctl --no-pager -q -o cat | grep -o 'kivora-subject .*')
        [ "$(echo "$lines" | grep -c .)" -ge "$1" ] && break
        sleep 0.1
    done
    echo "$lines" | tail -n 1
}
asked=0
# A process of the active local user's service manager, outside any
# session, as GNOME and KDE start applications (in a user scope): logind and
# polkit both judge it by the user's display session, active and local.
[ -S /run/user/4242/systemd/private ] || echo "# no user manager for kivora-test"
user_scope() { in_session systemd-run --user --scope --quiet --collect "$@"; }
echo "# in a user scope: $(user_scope cat /proc/self/cgroup 2>&1)"
expect "a process of the active user in a user scope may lock" allowed "$(user_scope "$probe" query $sock 2>&1)"
asked=$((asked + 1))
subject=$(subjects $asked)
echo "# polkit's subject: $subject"
expect "polkit's rules see it with no session of its own, local and active" "1 1" \
    "$(echo "$subject" | grep -c '"session":null') $(echo "$subject" | grep -c '"local":true,"active":true')"
rm -f $out
user_scope sh -c "$probe lock $sock 1500 >$out"
expect "its lock, stopped by the client" "locked released 1" "$(cat $out)"
# A system service under the user's uid belongs to neither a session nor
# the user's manager: nothing speaks for it.
expect "a system service under the active user's uid is refused" "refused 4" \
    "$(timeout 30 systemd-run --quiet --uid=4242 --pipe --wait "$probe" query $sock 2>&1)"
expect "a process in a session of its own with no seat is refused, though its user's display session is active" "refused 4" \
    "$(timeout 30 systemd-run --quiet --uid=4242 -p PAMName=login --pipe --wait "$probe" query $sock 2>&1)"
echo 'polkit.addRule(function(action, subject) {
    if (action.id == "org.kivora.inputd.lock" && subject.isInGroup("kivora-nolock")) return polkit.Result.AUTH_ADMIN;
});' >/etc/polkit-1/rules.d/50-kivora-test.rules
groupadd kivora-nolock
usermod -a -G kivora-nolock kivora-test
sleep 1
expect "an active user polkit would ask for a password is refused, without being asked" "refused 1" \
    "$(in_session "$probe" query $sock 2>&1)"
expect "so is a process of that user in a user scope" "refused 1" "$(user_scope "$probe" query $sock 2>&1)"
gpasswd -d kivora-test kivora-nolock >/dev/null
expect "the same user allowed again" allowed "$(in_session "$probe" query $sock 2>&1)"

last_asked=$(up)

# Kivora's X11 guard, in the user's session with a user manager: a scope of
# its own in that manager, so that freezing Kivora's cgroup leaves it free.
# The helper's socket is hidden from this Kivora: with the device lock it
# would need no guard.
rm -f $out
# The display is one Xvfb finds free: the guest's /tmp is the host's, and
# whatever the host left there (a socket of a server that was killed) stays.
# Under emulation a pgrep can take seconds: Kivora's cgroup is read as soon
# as it runs, and the cleaning lasts long enough to find its guard alive.
in_session_long bash -c "Xvfb -displayfd 3 -nolisten tcp 3>\$HOME/display >/dev/null 2>&1 & x=\$!
    for _ in \$(seq 600); do [ -s \$HOME/display ] && break; sleep 0.1; done
    DISPLAY=:\$(cat \$HOME/display) KIVORA_INPUTD_SOCKET=/nonexistent $build/kivora --clean-for 20 >/dev/null 2>&1 & k=\$!
    c=\$(cut -d/ -f4- /proc/\$k/cgroup)
    for _ in \$(seq 600); do g=\$(pgrep -u kivora-test -x kivora-guard) && break; sleep 0.1; done
    echo \$c \$(cut -d/ -f4- /proc/\$g/cgroup | sed 's/run-.*[.]scope/run-.scope/')
    wait \$k; echo \$?; kill \$x" >$out 2>&1
expect "the guard of a cleaning in the session runs in a scope of the user's manager" \
    "session-$session.scope user@4242.service/app.slice/run-.scope 0" "$(paste -sd " " $out)"

# Nobody asked the helper meanwhile: it ended by itself, and the next
# connection starts another.
for _ in $(seq 300); do
    [ "$(systemctl show kivora-inputd.service -p ActiveState --value)" = inactive ] && break
    sleep 0.2
done
echo "# the helper inactive $(echo "$(up) - $last_asked" | bc) s after the last connection"
expect "the idle helper ended by itself" "inactive success" \
    "$(systemctl show kivora-inputd.service -p ActiveState --value) $(systemctl show kivora-inputd.service -p Result --value)"

rm -f $out
in_session sh -c "$probe lock $sock 30000 >$out" &
lock=$!
for _ in $(seq 100); do grep -q locked $out 2>/dev/null && break; sleep 0.1; done
expect "the next connection started another helper" active "$(systemctl show kivora-inputd.service -p ActiveState --value)"
"$probe" vt 2
wait $lock
expect "a user switch ends the lock" "locked released 4" "$(cat $out)"
expect "the session is inactive" no "$(loginctl show-session "$session" -p Active --value)"
expect "an inactive session's user is refused" "refused 2" "$(in_session "$probe" query $sock 2>&1)"
expect "so is a process of that user in a user scope" "refused 2" "$(user_scope "$probe" query $sock 2>&1)"

dpkg --no-triggers --purge kivora kivora-inputd >/tmp/dpkg.log 2>&1
expect "the packages are purged" 0 $?
expect "the socket is gone" 1 "$([ -e $sock ] && echo 0 || echo 1)"
expect "the socket is no longer enabled" 1 "$(systemctl is-enabled kivora-inputd.socket >/dev/null 2>&1 && echo 0 || echo 1)"

echo "# done after $(up) s"
if [ $failed -ne 0 ]; then
    journalctl --no-pager -q | grep -i -e kivora -e polkit | tail -n 30 | sed 's/^/#   /'
    # The helper's own units, whose lines the others above may have pushed out.
    echo "#   kivora-inputd's units:"
    journalctl --no-pager -q -u kivora-inputd.service -u kivora-inputd.socket | tail -n 30 | sed 's/^/#   /'
fi
echo "$passed passed, $failed failed"
exit $failed
