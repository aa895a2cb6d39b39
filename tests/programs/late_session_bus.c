// SPDX-License-Identifier: MIT
// Preloaded into Kivora by the tray tests: the tray library's first
// g_bus_get answers 1.5 s late, after the StatusNotifier watcher's name has
// been seen. That is the order a loaded machine sometimes gives by itself
// (libayatana-appindicator 0.5.94 then asks for the watcher's proxy on a
// connection it does not have yet and never registers the item); here it
// comes every time.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

typedef void (*BusGet)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct Late {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source;
    GAsyncResult* result;
};

static gboolean answer(gpointer p) {
    struct Late* late = p;
    late->callback(late->source, late->result, late->data);
    g_object_unref(late->result);
    g_free(late);
    return G_SOURCE_REMOVE;
}

static void arrived(GObject* source, GAsyncResult* result, gpointer p) {
    struct Late* late = p;
    late->source = source;
    late->result = g_object_ref(result);
    g_timeout_add(1500, answer, late);
}

static int fromTrayLibrary(void* code) {
    Dl_info info;
    return dladdr(code, &info) && info.dli_fname && strstr(info.dli_fname, "appindicator");
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    static BusGet real;
    static int delayed;
    if (!real) real = (BusGet)dlsym(RTLD_NEXT, "g_bus_get");
    if (delayed || !callback || !fromTrayLibrary((void*)callback)) {
        real(type, cancellable, callback, data);
        return;
    }
    delayed = 1;
    struct Late* late = g_new0(struct Late, 1);
    late->callback = callback;
    late->data = data;
    real(type, cancellable, arrived, late);
}
