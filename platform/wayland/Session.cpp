// SPDX-License-Identifier: MIT
// The Wayland session backend: curtains as overlay layer surfaces, one per
// output, where the compositor offers wlr-layer-shell (sway, Hyprland,
// KWin), else undecorated full-screen windows, one per monitor (mutter); the
// pointer hidden by an empty cursor on the curtains themselves; the display
// kept awake by an idle inhibitor on a curtain's surface.
//
// A Wayland client can neither stack itself over other clients nor touch
// what it does not own: the cursor is the curtain's own (so the curtains take
// the pointer, unlike X11's pass-through, or the window beneath would set
// its cursor), and the compositor keeps nothing of a window outside the
// frames the toolkit commits.
#include "platform/backend/Session.hpp"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <wayland-client.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "idle-inhibit-unstable-v1-client-protocol.h"
#include "platform/wayland/Globals.hpp"
#include "platform/wayland/Painter.hpp"

namespace platform::wayland {
namespace {

zwp_idle_inhibit_manager_v1* inhibitManager() { return globals().idleInhibitManager; }

// The curtains now mapped, and the idle inhibitor while one is wanted: it
// needs a surface, so it lives on the first mapped curtain, moves to another
// when that one goes (curtains rebuilt for a new set of monitors), and waits
// for the next one to map when none is.
struct Inhibit {
    std::vector<GtkWidget*> mapped;
    int wanted = 0;
    GtkWidget* on = nullptr;
    zwp_idle_inhibitor_v1* inhibitor = nullptr;
};

Inhibit inhibit;

void dropInhibitor() {
    if (inhibit.inhibitor) {
        zwp_idle_inhibitor_v1_destroy(inhibit.inhibitor);
        inhibit.inhibitor = nullptr;
    }
    inhibit.on = nullptr;
}

void placeInhibitor() {
    if (!inhibit.wanted || inhibit.inhibitor) return;
    zwp_idle_inhibit_manager_v1* manager = inhibitManager();
    if (!manager) return;
    for (GtkWidget* w : inhibit.mapped) {
        GdkWindow* gw = gtk_widget_get_window(w);
        wl_surface* surface = gw ? gdk_wayland_window_get_wl_surface(gw) : nullptr;
        if (!surface) continue;
        inhibit.inhibitor = zwp_idle_inhibit_manager_v1_create_inhibitor(manager, surface);
        inhibit.on = w;
        break;
    }
    if (GdkDisplay* d = waylandDisplay()) gdk_display_flush(d);
}

void curtainMapped(GtkWidget* w, gpointer) {
    inhibit.mapped.push_back(w);
    placeInhibitor();
}

// The toolkit has already let the surface go (the class handler runs
// first); an inhibitor on it is inert, and is moved.
void curtainUnmapped(GtkWidget* w, gpointer) {
    inhibit.mapped.erase(std::remove(inhibit.mapped.begin(), inhibit.mapped.end(), w), inhibit.mapped.end());
    if (inhibit.on == w) {
        dropInhibitor();
        placeInhibitor();
        if (GdkDisplay* d = waylandDisplay()) gdk_display_flush(d);
    }
}

class IdleInhibited final : public backend::Held {
public:
    IdleInhibited() {
        ++inhibit.wanted;
        placeInhibitor();
    }
    ~IdleInhibited() override {
        if (--inhibit.wanted > 0) return;
        dropInhibitor();
        if (GdkDisplay* d = waylandDisplay()) gdk_display_flush(d);
    }
};

// sway 1.10 tells a client that the pointer is over its surface only when it
// looks again at what lies under the pointer: when the pointer moves, or a
// layer surface comes or goes. A curtain's own coming is too early for that
// look (the curtain is not in place yet), so a curtain that maps under a
// pointer that stays put (the helper holds every device) is never told, its
// empty cursor is never set, and the pointer shows over it for the whole
// cleaning. Once curtains have committed their first frames, a layer
// surface of one pixel is made and ended at once, before it ever has a
// frame of its own: the look that its end brings finds the curtain.
bool nudgeScheduled = false;

gboolean nudgePointer(gpointer) {
    nudgeScheduled = false;
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w), 1, 1);
    gtk_layer_init_for_window(GTK_WINDOW(w));
    gtk_layer_set_layer(GTK_WINDOW(w), GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_exclusive_zone(GTK_WINDOW(w), -1);
    gtk_layer_set_keyboard_mode(GTK_WINDOW(w), GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    gtk_layer_set_namespace(GTK_WINDOW(w), "kivora-nudge");
    // Showing it commits the surface and waits for the compositor's
    // answer; nothing is drawn before the main loop runs again.
    gtk_widget_show(w);
    gtk_widget_destroy(w);
    if (GdkDisplay* d = waylandDisplay()) gdk_display_flush(d);
    return G_SOURCE_REMOVE;
}

// After the frame being drawn now: its commit ends the frame clock's paint,
// which runs before idle work of this priority.
void scheduleNudge() {
    if (nudgeScheduled) return;
    nudgeScheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, nudgePointer, nullptr, nullptr);
}

constexpr const char* firstFrameKey = "kivora-first-frame";

// The curtain's first frame, drawn now and committed at the end of this
// frame; a curtain mapped again (shown after a hide) has a first frame anew.
gboolean curtainDrawn(GtkWidget* w, cairo_t*, gpointer) {
    if (!g_object_get_data(G_OBJECT(w), firstFrameKey)) {
        g_object_set_data(G_OBJECT(w), firstFrameKey, GINT_TO_POINTER(1));
        scheduleNudge();
    }
    return FALSE;
}

// The monitor the frame is, in the toolkit's global coordinates: the one of
// that rectangle, else the one at its corner. GTK 3.24 keeps an output's old
// position when only its size changes, so two monitors may claim one corner.
GdkMonitor* monitorAt(Rect frame) {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return nullptr;
    GdkMonitor* corner = nullptr;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        if (r.x != static_cast<int>(frame.x) || r.y != static_cast<int>(frame.y)) continue;
        if (r.width == static_cast<int>(frame.width) && r.height == static_cast<int>(frame.height)) return m;
        if (!corner) corner = m;
    }
    return corner;
}

int monitorIndex(GdkMonitor* monitor) {
    GdkDisplay* d = gdk_monitor_get_display(monitor);
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
        if (gdk_display_get_monitor(d, i) == monitor) return i;
    }
    return -1;
}

constexpr const char* monitorKey = "kivora-monitor";

class WaylandSession final : public backend::Session {
public:
    const char* name() const override { return "wayland"; }

    GtkWidget* createCurtain() override {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
        // The registry asked directly: gtk_layer_is_supported() warns on
        // standard error where the compositor has no layer shell (mutter).
        if (globals().layerShell) {
            gtk_layer_init_for_window(GTK_WINDOW(w));
            gtk_layer_set_layer(GTK_WINDOW(w), GTK_LAYER_SHELL_LAYER_OVERLAY);
            for (GtkLayerShellEdge edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                                           GTK_LAYER_SHELL_EDGE_BOTTOM})
                gtk_layer_set_anchor(GTK_WINDOW(w), edge, TRUE);
            // Over panels too, and nothing else moves for it.
            gtk_layer_set_exclusive_zone(GTK_WINDOW(w), -1);
            gtk_layer_set_keyboard_mode(GTK_WINDOW(w), GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
            gtk_layer_set_namespace(GTK_WINDOW(w), "kivora-curtain");
            g_signal_connect(w, "draw", G_CALLBACK(curtainDrawn), nullptr);
            g_signal_connect(w, "unmap", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                                 g_object_set_data(G_OBJECT(widget), firstFrameKey, nullptr);
                             }),
                             nullptr);
        } else {
            // Without layer shell a window is above others only while it
            // has the focus, full screen: it takes it when shown, and the
            // compositor gives it back to the person's window when the
            // curtain goes.
            gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_NORMAL);
            gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
        }
        // A compositor that closes a layer surface (its output gone) asks
        // the toolkit to close the window, which would destroy it under its
        // owner: the owner hides and frees it.
        g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                             gtk_widget_hide(widget);
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(w, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             GdkWindow* gw = gtk_widget_get_window(widget);
                             GdkCursor* none = gdk_cursor_new_for_display(gdk_window_get_display(gw), GDK_BLANK_CURSOR);
                             gdk_window_set_cursor(gw, none);
                             if (none) g_object_unref(none);
                         }),
                         nullptr);
        g_signal_connect(w, "map", G_CALLBACK(curtainMapped), nullptr);
        g_signal_connect(w, "unmap", G_CALLBACK(curtainUnmapped), nullptr);
        g_signal_connect(w, "destroy", G_CALLBACK(curtainUnmapped), nullptr);
        return w;
    }

    void placeCurtain(GtkWidget* window, Rect frame) override {
        GdkMonitor* monitor = monitorAt(frame);
        if (gtk_layer_is_layer_window(GTK_WINDOW(window))) {
            gtk_layer_set_monitor(GTK_WINDOW(window), monitor);
        } else if (monitor) {
            g_object_set_data(G_OBJECT(window), monitorKey, monitor);
            gtk_window_fullscreen_on_monitor(GTK_WINDOW(window), gdk_display_get_default_screen(gdk_monitor_get_display(monitor)),
                                             monitorIndex(monitor));
        }
    }

    // The curtain keeps the pointer: its own empty cursor hides it there.
    void passPointerThrough(GtkWidget*) override {}

    // An overlay layer is above every window already; a full-screen window
    // is brought forward as far as the compositor lets a client.
    void raiseCurtain(GtkWidget* window) override {
        if (gtk_layer_is_layer_window(GTK_WINDOW(window))) return;
        if (auto* monitor = static_cast<GdkMonitor*>(g_object_get_data(G_OBJECT(window), monitorKey)))
            gtk_window_fullscreen_on_monitor(GTK_WINDOW(window), gdk_display_get_default_screen(gdk_monitor_get_display(monitor)),
                                             monitorIndex(monitor));
        gtk_window_present(GTK_WINDOW(window));
    }

    // The compositor fills nothing: the toolkit's frames paint the
    // background where the window lost its picture.
    void setCurtainBackground(GtkWidget*, Color) override {}
    void clearToBackground(GtkWidget*, const cairo_region_t*) override {}
    // The toolkit's frames, double-buffered as it makes them.
    void prepareForPainter(GtkWidget*) override {}
    std::unique_ptr<backend::Painter> createPainter(backend::PaintedView& view) override {
        return wayland::createPainter(view);
    }

    // The curtains' own cursor is empty; nothing else of the cursor is a
    // client's to change.
    void hideCursor() override {}
    void showCursor() override {}

    std::unique_ptr<backend::Held> suspendScreenSaver() override {
        if (!inhibitManager()) return nullptr;
        return std::make_unique<IdleInhibited>();
    }

    unsigned long toolkitConnectionResource() override { return 0; }
};

}  // namespace

backend::Session* connectSession() {
    static WaylandSession session;
    return &session;
}

}  // namespace platform::wayland
