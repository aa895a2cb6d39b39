// SPDX-License-Identifier: MIT
// Starts a tray program and reports how long it took, from the fork to its
// StatusNotifierItem being registered with the panel's watcher, in ms.
// Usage: launch_probe program [args...]
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

gint64 started = 0;
GMainLoop* loop = nullptr;
pid_t child = -1;

void onRegistered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {
    std::printf("%.1f\n", static_cast<double>(g_get_monotonic_time() - started) / 1000.0);
    g_main_loop_quit(loop);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 1;
    g_dbus_connection_signal_subscribe(bus, nullptr, "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                       "/StatusNotifierWatcher", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onRegistered, nullptr, nullptr);
    // The subscription is in place before the program starts.
    g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping",
                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    loop = g_main_loop_new(nullptr, FALSE);
    started = g_get_monotonic_time();
    child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    g_timeout_add(10000, [](gpointer) -> gboolean {
        std::printf("timeout\n");
        g_main_loop_quit(loop);
        return G_SOURCE_REMOVE;
    }, nullptr);
    g_main_loop_run(loop);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
