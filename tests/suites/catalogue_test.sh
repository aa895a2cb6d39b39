#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when a text of the sources is missing from a catalogue, untranslated
# or fuzzy there, or when po/kivora.pot is behind the sources (make pot
# brings both up to date; the translator then fills in what came in).
# Usage: tests/suites/catalogue_test.sh PO_FOLDER -- XGETTEXT-COMMAND…
set -eu
po=${1:?usage: $0 PO_FOLDER -- XGETTEXT-COMMAND…}
shift
[ "${1:-}" = "--" ] && shift
work=$(mktemp -d "${TMPDIR:-/tmp}/kivora-catalogue.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$@" --output="$work/fresh.pot"
failed=0
if ! msgcmp --use-untranslated "$po/kivora.pot" "$work/fresh.pot" 2>"$work/said"; then
    echo "po/kivora.pot lacks texts of the sources (run make pot):" >&2
    cat "$work/said" >&2
    failed=1
fi
for lang in $(grep -v '^#' "$po/LINGUAS"); do
    if ! msgcmp "$po/$lang.po" "$work/fresh.pot" 2>"$work/said"; then
        echo "po/$lang.po lacks texts of the sources, or has them untranslated:" >&2
        cat "$work/said" >&2
        failed=1
    fi
    for kind in --untranslated --only-fuzzy; do
        msgattrib $kind --no-obsolete "$po/$lang.po" >"$work/left" 2>&1
        if grep -q '^msgid "[^"]' "$work/left" || [ "$(grep -c '^msgid' "$work/left")" -gt 1 ]; then
            echo "po/$lang.po has entries left $kind:" >&2
            cat "$work/left" >&2
            failed=1
        fi
    done
    msgfmt --check --output-file=/dev/null "$po/$lang.po" || failed=1
done
[ $failed -eq 0 ] && echo "every text of the sources is in every catalogue"
exit $failed
