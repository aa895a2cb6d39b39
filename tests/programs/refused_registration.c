// SPDX-License-Identifier: MIT
// Preloaded into Kivora by the tray tests: the StatusNotifier watcher
// refuses the tray library's first registration, as xfce4-panel's did once
// when its watcher object was not there yet ("Object does not exist at
// path /StatusNotifierWatcher"). The library takes a refusal for the end of
// the watcher and falls back to an XEmbed icon at once.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

typedef void (*ProxyCall)(GDBusProxy*, const gchar*, GVariant*, GDBusCallFlags, gint, GCancellable*,
                          GAsyncReadyCallback, gpointer);

void g_dbus_proxy_call(GDBusProxy* proxy, const gchar* method, GVariant* parameters, GDBusCallFlags flags,
                       gint timeout, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    static ProxyCall real;
    static int refused;
    if (!real) real = (ProxyCall)dlsym(RTLD_NEXT, "g_dbus_proxy_call");
    // A method the watcher does not have: its own error comes back.
    if (!refused && strcmp(method, "RegisterStatusNotifierItem") == 0) {
        refused = 1;
        method = "RegisterNothing";
    }
    real(proxy, method, parameters, flags, timeout, cancellable, callback, data);
}
