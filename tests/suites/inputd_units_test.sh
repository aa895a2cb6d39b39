#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The helper's units as installed for /usr pass systemd-analyze verify, and
# its polkit action polkit's DTD. Installed into a folder of the test's own
# by tools/install-system.cmake alone, as cmake --install runs it (a whole
# cmake --install would write the build folder's install manifest).
#   tests/suites/inputd_units_test.sh SOURCE HELPER POLICY   (POLICY: the action as the build translated it)
set -eu
src=$1
helper=$2
policy=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/kivora-units.XXXXXX")
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/root cmake -DCMAKE_INSTALL_PREFIX=/usr -DKIVORA_SOURCE_DIR="$src" -DKIVORA_BINARY_DIR="$work/build" \
    -DKIVORA_LIBEXECDIR=libexec -DKIVORA_VENDOR_UNITDIR=/lib/systemd/system -DKIVORA_VENDOR_SYSUSERSDIR=/usr/lib/sysusers.d -DKIVORA_POLICY="$policy" \
    -P "$src/tools/install-system.cmake" >/dev/null
units=$work/root/lib/systemd/system
grep -qx 'ExecStart=/usr/libexec/kivora/kivora-inputd' "$units/kivora-inputd.service"
# verify looks for the program on this machine: the one just built.
sed -i "s|^ExecStart=.*|ExecStart=$helper|" "$units/kivora-inputd.service"
out=$(cd "$units" && systemd-analyze verify --man=no kivora-inputd.socket kivora-inputd.service 2>&1)
echo "$out"
[ -z "$out" ]
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$work/root/usr/share/polkit-1/actions/org.kivora.inputd.policy"
echo "1 passed, 0 failed"
