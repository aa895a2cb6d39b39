#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when the module includes a toolkit's header: X11 (and XCB), GTK,
# GDK, GLib, GIO, GObject, cairo, Pango, fontconfig, FreeType or the
# indicator library. The module sees only the C++ standard library and the
# platform layer's public headers. Most of these headers fail to build there
# already (the toolkits are the platform library's own); X11's sit in
# /usr/include and would build anyway. Fails too on an include that climbs
# out of the module's folder.
# Usage: tests/suites/module_boundary.sh MODULE_FOLDER
set -eu
module=${1:?usage: $0 MODULE_FOLDER}
[ -d "$module" ] || { echo "$0: no folder $module" >&2; exit 2; }
toolkit='X11/|xcb/|gtk/|gdk/|gdk-pixbuf/|glib|gio/|gobject/|cairo|pango|fontconfig/|ft2build|freetype|libayatana'
found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($toolkit)" "$module" || true)
if [ -n "$found" ]; then
    echo "$0: the module includes toolkit headers:" >&2
    echo "$found" >&2
    exit 1
fi
# Nor a header by a path that climbs out of the module's folder ("../"),
# which reaches the platform's private headers past the include path the
# build gives the module.
found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]*[.][.]/' "$module" || true)
if [ -n "$found" ]; then
    echo "$0: the module includes headers from outside its folder:" >&2
    echo "$found" >&2
    exit 1
fi
echo "no toolkit header in $module, and none from outside it"
