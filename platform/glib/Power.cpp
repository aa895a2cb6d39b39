// SPDX-License-Identifier: MIT
// Inhibitors that end with the process: a session-bus inhibit dies with its
// connection, the display server's screen saver is held by the session
// backend in a way the server undoes when the client goes, and logind's
// inhibitor is a descriptor that closes.
#include "platform/Power.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>

#include "platform/backend/Session.hpp"

namespace platform {
namespace {

// A peer that does not answer within this long is taken as absent; the
// cleaning does not wait for it.
constexpr int busTimeoutMillis = 1000;

struct Held {
    std::optional<uint32_t> screenSaver;
    std::optional<uint32_t> powerManagement;
    std::unique_ptr<backend::Held> displayServer;
    int logind = -1;
    bool any() const { return screenSaver || powerManagement || displayServer || logind >= 0; }
};

std::map<uint32_t, Held> held;
uint32_t nextId = 1;

std::optional<uint32_t> inhibit(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                                const std::string& reason) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, "Inhibit",
                                                  g_variant_new("(ss)", "kivora", reason.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, busTimeoutMillis, nullptr, &error);
    if (!reply) {
        g_error_free(error);
        return std::nullopt;
    }
    uint32_t cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    return cookie;
}

void uninhibit(GDBusConnection* bus, const char* name, const char* path, const char* iface, uint32_t cookie) {
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, "UnInhibit", g_variant_new("(u)", cookie),
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, busTimeoutMillis, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

// The session bus, kept for the life of the process: closing it would end
// the inhibits taken over it. Nothing is autolaunched where no bus runs.
GDBusConnection* sessionBus() {
    static GDBusConnection* session = [] () -> GDBusConnection* {
        const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
        if ((!address || !*address) && !g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) return nullptr;
        return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }();
    return session;
}

int logindInhibit(const std::string& name) {
    GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!system) return -1;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "handle-power-key:handle-suspend-key:handle-hibernate-key", "kivora", name.c_str(),
                      "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, busTimeoutMillis, nullptr, &fds, nullptr, &error);
    g_object_unref(system);
    if (!reply) {
        g_error_free(error);
        return -1;
    }
    gint32 index = 0;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds) g_object_unref(fds);
    return fd;
}

}  // namespace

uint32_t assertionCreateWithName(const std::string&, uint32_t, const std::string& name) {
    Held h;
    if (GDBusConnection* session = sessionBus()) {
        h.screenSaver = inhibit(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                "org.freedesktop.ScreenSaver", name);
        h.powerManagement = inhibit(session, "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                                    "org.freedesktop.PowerManagement.Inhibit", name);
    }
    h.displayServer = backend::session().suspendScreenSaver();
    h.logind = logindInhibit(name);
    if (!h.any()) return 0;
    uint32_t id = nextId++;
    held[id] = std::move(h);
    return id;
}

void assertionRelease(uint32_t id) {
    auto it = held.find(id);
    if (it == held.end()) return;
    Held h = std::move(it->second);
    held.erase(it);
    if (h.screenSaver || h.powerManagement) {
        if (GDBusConnection* session = sessionBus()) {
            if (h.screenSaver)
                uninhibit(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                          "org.freedesktop.ScreenSaver", *h.screenSaver);
            if (h.powerManagement)
                uninhibit(session, "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                          "org.freedesktop.PowerManagement.Inhibit", *h.powerManagement);
        }
    }
    h.displayServer.reset();
    if (h.logind >= 0) close(h.logind);
}

}  // namespace platform
