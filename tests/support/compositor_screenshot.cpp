// SPDX-License-Identifier: MIT
#include "compositor_screenshot.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

std::string compositorName() {
    const char* name = std::getenv("KIVORA_TEST_COMPOSITOR");
    return name && *name ? name : "sway";
}

namespace {

// display: the compositor whose outputs are shot, the session's when empty.
std::optional<PngImage> grim(const std::string& scratch, bool cursor, const std::string& display = "") {
    std::string file = scratch + "/shot.png";
    std::remove(file.c_str());
    std::string command = (display.empty() ? "" : "WAYLAND_DISPLAY='" + display + "' ") + "grim " +
                          (cursor ? "-c " : "") + file + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return PngImage::load(file);
}

// ScreenShot2 writes the raw image into a pipe and answers its size and
// format (QImage's, 32 bits a pixel here) when done.
std::optional<PngImage> kwin(const std::string& scratch, bool cursor) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        g_object_unref(bus);
        return std::nullopt;
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(cursor));
    g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
    GError* error = nullptr;
    // The answer comes once the image is written; the pipe is read as it
    // fills, by a thread of the bus's own.
    struct Reading {
        int fd;
        std::vector<unsigned char> bytes;
    } reading{fds[0], {}};
    GThread* reader = g_thread_new("screenshot", [](gpointer data) -> gpointer {
        auto* r = static_cast<Reading*>(data);
        unsigned char buf[65536];
        for (ssize_t n; (n = read(r->fd, buf, sizeof buf)) > 0;) r->bytes.insert(r->bytes.end(), buf, buf + n);
        return nullptr;
    }, &reading);
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureWorkspace",
        g_variant_new("(a{sv}h)", &options, 0), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, list, nullptr,
        nullptr, &error);
    g_object_unref(list);
    g_thread_join(reader);
    close(fds[0]);
    g_object_unref(bus);
    if (!reply) {
        std::fprintf(stderr, "screenshot: %s\n", error->message);
        g_error_free(error);
        return std::nullopt;
    }
    GVariant* results = g_variant_get_child_value(reply, 0);
    guint32 width = 0, height = 0, stride = 0, format = 0;
    g_variant_lookup(results, "width", "u", &width);
    g_variant_lookup(results, "height", "u", &height);
    g_variant_lookup(results, "stride", "u", &stride);
    g_variant_lookup(results, "format", "u", &format);
    g_variant_unref(results);
    g_variant_unref(reply);
    // QImage's RGB32 (4), ARGB32 (5) and ARGB32_Premultiplied (6) are
    // cairo's RGB24 and ARGB32 byte for byte.
    if (format < 4 || format > 6 || width == 0 || reading.bytes.size() < size_t(stride) * height) return std::nullopt;
    cairo_surface_t* s = cairo_image_surface_create_for_data(reading.bytes.data(),
                                                             format == 4 ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
                                                             int(width), int(height), int(stride));
    std::string file = scratch + "/shot.png";
    bool written = cairo_surface_write_to_png(s, file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return written ? PngImage::load(file) : std::nullopt;
}

// Plasma on the X server of scripts/test-desktop.sh: its root window, as
// ImageMagick reads it.
std::optional<PngImage> x11Root(const std::string& scratch) {
    std::string file = scratch + "/shot.png";
    std::remove(file.c_str());
    if (std::system(("import -window root " + file + " 2>/dev/null").c_str()) != 0) return std::nullopt;
    return PngImage::load(file);
}

// The Shell answers Screenshot to a few names only, the screenshot tool's
// among them: the test owns that name on its private bus.
std::optional<PngImage> gnomeShell(const std::string& scratch, bool cursor) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    static bool owned = false;
    if (!owned) {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.gnome.Screenshot", 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) {
            owned = true;
            g_variant_unref(r);
        }
    }
    // The Shell writes the file itself, as its own user.
    const char* shots = std::getenv("KIVORA_TEST_SHOT_DIR");
    std::string file = (shots && *shots ? std::string(shots) : scratch) + "/shot.png";
    std::remove(file.c_str());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                                  "org.gnome.Shell.Screenshot", "Screenshot",
                                                  g_variant_new("(bbs)", cursor, FALSE, file.c_str()),
                                                  G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::fprintf(stderr, "screenshot: %s\n", error->message);
        g_error_free(error);
        return std::nullopt;
    }
    gboolean ok = FALSE;
    g_variant_get(reply, "(b&s)", &ok, nullptr);
    g_variant_unref(reply);
    return ok ? PngImage::load(file) : std::nullopt;
}

}  // namespace

std::optional<PngImage> compositorScreenshot(const std::string& scratch, bool cursor) {
    std::string name = compositorName();
    // KWin 6 without OpenGL runs inside a sway of its own, whose outputs
    // show KWin's, pixel for pixel (scripts/wayland-desktop.sh); Plasma's
    // shell runs on that KWin.
    const char* screens = std::getenv("KIVORA_TEST_SCREEN_DISPLAY");
    bool onKWin = name == "kwin" || name == "plasma";
    if (onKWin && screens && *screens) return grim(scratch, cursor, screens);
    if (onKWin) return kwin(scratch, cursor);
    if (name == "plasma-x11") return x11Root(scratch);
    if (name == "gnome-shell") return gnomeShell(scratch, cursor);
    return grim(scratch, cursor);
}
