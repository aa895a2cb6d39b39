#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's table of what scripts/deps.sh installs says what the script
# installs on this release: every package it lists, and no other. A name
# the table marks for the other release, "(Debian 12)" or "(Debian 13)", is
# that release's alone.
#   tests/suites/readme_deps_test.sh SOURCE
set -euo pipefail
src=$1
. /etc/os-release
case ${VERSION_CODENAME:-} in bookworm) other="Debian 13" ;; *) other="Debian 12" ;; esac
table=$(sed -n '/^<!-- deps:/,/^<!-- \/deps -->/p' "$src/README.md")
[ -n "$table" ] || { echo "README.md has no table of deps.sh's packages"; exit 1; }
# Each cell's comma-separated parts: the names in backticks, less the parts
# marked for the other release.
readme=$(echo "$table" | grep '^| ' | tail -n +3 | cut -d'|' -f3 | tr ',' '\n' | grep -vF "($other)" |
    grep -oE '`[^`]+`' | tr -d '`' | sort -u)
script=$("$src/scripts/deps.sh" --list | sort -u)
missing=$(comm -13 <(echo "$readme") <(echo "$script"))
extra=$(comm -23 <(echo "$readme") <(echo "$script"))
[ -z "$missing" ] || echo "deps.sh installs, the README does not say: $missing"
[ -z "$extra" ] || echo "the README says, deps.sh does not install on $PRETTY_NAME: $extra"
if [ -n "$missing$extra" ]; then echo "0 passed, 1 failed"; exit 1; fi
echo "1 passed, 0 failed"
