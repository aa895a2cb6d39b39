#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kivora-inputd's socket figures as a machine runs it: in the guest that
# boots systemd (scripts/guest.sh --systemd) with the packages of make deb
# installed, each beside the same figure of a bare service of the same
# socket activation (bench/bare_inputd: its units made from the helper's,
# Accept=no and the same sandbox; it answers at once and judges nothing).
# Medians in ms; one line a figure: "name measured reference".
#   allowed-cold  connect → allowed, the service stopped before (started by
#                 the connection)
#   allowed-warm  the same, the service running
#   locked-cold, locked-warm   connect → locked, a uinput keyboard to take
#   click-warm    Kivora's menu item 始める clicked → its start line (input
#                 taken, curtains up), the service running
#   starts        how many times the helper was started during the warm
#                 connect figures (reference: none)
# The samples as the person at the seat takes them: in kivora-test's
# session on tty1.
#   bench/inputd_systemd.sh BUILD PACKAGES   (on the host)
set -u
self=$(readlink -f "$0")
top=$(cd "$(dirname "$self")/.." && pwd)

if [ "${1:-}" != --in-guest ]; then
    build=$(readlink -f "${1:?usage: $0 BUILD PACKAGES}")
    packages=$(readlink -f "${2:?usage: $0 BUILD PACKAGES}")
    exec "$top/scripts/guest.sh" --systemd --cache "$build/guest-cache" --timeout 900 --mem 1024 \
        -- bash "$self" --in-guest "$build" "$packages"
fi

build=$2
packages=$3
session_run=$top/scripts/guest-systemd.sh
in_session() { timeout 300 "$session_run" --in-session "$@"; }
helper=/run/kivora/inputd.socket
bare=/run/kivora-bare/socket
b=$build/bench/inputd_socket_bench
median() { grep -v -- - | sort -n | awk '{a[NR]=$1} END {if (NR) printf "%.1f", a[int((NR+1)/2)]; else print "-"}'; }

# The host's man-db and icon caches have no business here.
dpkg --no-triggers -i "$packages"/kivora_*_*.deb "$packages"/kivora-inputd_*_*.deb >/tmp/dpkg.log 2>&1 ||
    { cat /tmp/dpkg.log >&2; exit 1; }
units=/etc/systemd/system
# /lib/systemd/system on Debian 12, /usr/lib/systemd/system on 13.
installed=$(dirname "$(systemctl show kivora-inputd.socket -p FragmentPath --value)")
sed -e "s|^ExecStart=.*|ExecStart=$build/bench/bare_inputd|" -e 's|^PartOf=.*|PartOf=kivora-bare.socket|' \
    "$installed/kivora-inputd.service" >$units/kivora-bare.service
sed -e "s|^ListenStream=.*|ListenStream=$bare|" "$installed/kivora-inputd.socket" >$units/kivora-bare.socket
systemctl daemon-reload
systemctl start kivora-bare.socket || exit 1
"$session_run" --session-id >/dev/null
"$b" keyboard 900 &
sleep 1
udevadm settle --timeout=20

# Cold: each sample after a stop of both services, the two interleaved.
cold() {
    local kind=$1 i
    for i in 1 2 3 4 5 6 7 8 9; do
        systemctl stop kivora-inputd.service kivora-bare.service 2>/dev/null
        # A fresh helper knows no pause, but the keyboard's release from a
        # lock just ended is waited for all the same.
        [ "$kind" = lock ] && sleep 0.5
        echo "helper $(in_session "$b" "$kind" $helper 1)"
        echo "bare $(in_session "$b" "$kind" $bare 1)"
    done
}
cold query >/tmp/allowed-cold
cold lock >/tmp/locked-cold
# Warm: both running, a sample of each to wake them.
in_session "$b" query $helper 1 >/dev/null
in_session "$b" query $bare 1 >/dev/null
invocation=$(systemctl show kivora-inputd.service -p InvocationID --value)
for _ in 1 2 3; do
    in_session "$b" query $helper 5 | sed 's/^/helper /'
    in_session "$b" query $bare 5 | sed 's/^/bare /'
done >/tmp/allowed-warm
sleep 2.2
for _ in 1 2; do
    in_session "$b" lock $helper 3 | sed 's/^/helper /'
    sleep 2.2
    in_session "$b" lock $bare 3 | sed 's/^/bare /'
done >/tmp/locked-warm

starts=0
[ "$(systemctl show kivora-inputd.service -p InvocationID --value)" = "$invocation" ] || starts=1

# Menu clicks: a tray Kivora on each service in turn, each on a session bus
# of its own, on one X server, cleanings of 2 s; the first of each Kivora's
# clicks loads its fonts and wakes the helper, and is not counted.
sleep 2.2
in_session bash -c "
    Xvfb -displayfd 3 -nolisten tcp 3>\$HOME/display >/dev/null 2>&1 & x=\$!
    for _ in \$(seq 600); do [ -s \$HOME/display ] && break; sleep 0.1; done
    for which in bare helper bare helper; do
        socket=$helper; [ \$which = bare ] && socket=$bare
        mkdir -p \$HOME/\$which/kivora
        printf '[Kivora]\nautoStart=false\nduration=2\n' >\$HOME/\$which/kivora/kivora.conf
        dbus-run-session -- env XDG_CONFIG_HOME=\$HOME/\$which DISPLAY=:\$(cat \$HOME/display) NO_AT_BRIDGE=1 \
            KIVORA_INPUTD_SOCKET=\$socket sh -c \"$build/kivora 2>\$HOME/\$which.log & k=\\\$!
                $build/bench/menu_click_bench \$HOME/\$which.log 4; kill \\\$k\" | sed \"s/^/\$which /\"
    done
    kill \$x" >/tmp/click-warm

for figure in allowed-cold allowed-warm locked-cold locked-warm click-warm; do
    # Every sample on standard error, for a look at the spread.
    tr '\n' ' ' </tmp/$figure | sed "s/^/# $figure: /" >&2
    echo >&2
    echo "$figure $(awk '$1 == "helper" {print $2}' /tmp/$figure | median) $(awk '$1 == "bare" {print $2}' /tmp/$figure | median)"
done
echo "starts $starts 0"
