// SPDX-License-Identifier: MIT
// Kivora's menu item 始める clicked, to its start line: the input taken and
// the curtains up. Kivora runs on the session bus of
// DBUS_SESSION_BUS_ADDRESS with its standard error in LOG; the item is
// clicked as a panel does (com.canonical.dbusmenu Event), and each sample's
// cleaning (its length set short by the preference) ends by time, and a
// pause passes, before the next. The first click, which loads the fonts,
// is not counted. Prints one line of milliseconds per sample.
// Usage: menu_click_bench LOG SAMPLES
#include <gio/gio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

double nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Until the log holds `line` past `from`, or the bound; where it begins.
std::optional<size_t> await(const char* log, const std::string& line, size_t from, double boundMs) {
    double until = nowMs() + boundMs;
    off_t seen = -1;
    while (nowMs() < until) {
        struct stat st{};
        if (stat(log, &st) == 0 && st.st_size != seen) {
            seen = st.st_size;
            std::string text = slurp(log);
            size_t at = text.find(line, from);
            if (at != std::string::npos) return at;
        }
        usleep(1000);
    }
    return std::nullopt;
}

// The id of the item labelled `label` in a dbusmenu layout.
std::optional<int> idOf(GVariant* node, const char* label) {
    int id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    std::optional<int> found;
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && g_strcmp0(text, label) == 0) found = id;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child;
    while (!found && (child = g_variant_iter_next_value(&iter))) {
        GVariant* inner = g_variant_get_variant(child);
        found = idOf(inner, label);
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LOG SAMPLES\n", argv[0]);
        return 2;
    }
    const char* log = argv[1];
    int samples = std::atoi(argv[2]);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 1;
    const char* menu = "/org/ayatana/NotificationItem/kivora/Menu";
    std::string owner;
    std::optional<int> start;
    // Kivora's own start takes seconds under emulation.
    for (double until = nowMs() + 120'000; !start && nowMs() < until; usleep(200'000)) {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetNameOwner", g_variant_new("(s)", "org.kivora.Kivora"),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!r) continue;
        const char* name = nullptr;
        g_variant_get(r, "(&s)", &name);
        owner = name;
        g_variant_unref(r);
        const char* none[] = {nullptr};
        GVariant* layout = g_dbus_connection_call_sync(bus, owner.c_str(), menu, "com.canonical.dbusmenu", "GetLayout",
                                                       g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!layout) continue;
        guint32 revision = 0;
        GVariant* root = nullptr;
        g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
        start = idOf(root, "始める");
        g_variant_unref(root);
        g_variant_unref(layout);
    }
    if (!start) {
        std::fprintf(stderr, "menu_click_bench: no menu item 始める\n");
        return 1;
    }
    for (int i = 0; i <= samples; ++i) {
        size_t from = slurp(log).size();
        double t0 = nowMs();
        GVariant* r = g_dbus_connection_call_sync(bus, owner.c_str(), menu, "com.canonical.dbusmenu", "Event",
                                                  g_variant_new("(isvu)", *start, "clicked", g_variant_new_int32(0), 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        std::optional<size_t> started = await(log, "Kivora: 開始", from, 30'000);
        double ms = nowMs() - t0;
        if (i > 0) {
            if (started) std::printf("%.3f\n", ms);
            else std::printf("-\n");
            std::fflush(stdout);
        }
        if (!started || !await(log, "Kivora: 解除", *started, 30'000)) return 1;
        // The seat's pause between two locks.
        usleep(2'200'000);
    }
    g_object_unref(bus);
    return 0;
}
