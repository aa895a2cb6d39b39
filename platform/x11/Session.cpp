// SPDX-License-Identifier: MIT
// The X11 session backend: curtains as override-redirect popups, the cursor
// hidden with XFixes, the screen saver held with XScreenSaverSuspend, over
// the toolkit's own X connection where the toolkit's windows are concerned.
#include "platform/backend/Session.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/x11/Display.hpp"

namespace platform::x11 {
namespace {

// The toolkit's X connection, where there is one.
Display* toolkitDisplay() {
    GdkDisplay* d = gdk_display_get_default();
    return d && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}

// Suspended on a connection of its own: the server undoes it when that
// connection goes, however the process ends. Never DPMSDisable, which would
// outlive a crash and keep the screen on for good.
class ScreenSaverSuspended final : public backend::Held {
public:
    explicit ScreenSaverSuspended(Display* dpy) : dpy_(dpy) {}
    ~ScreenSaverSuspended() override {
        XScreenSaverSuspend(dpy_, False);
        closeDisplay(dpy_);
    }

private:
    Display* dpy_;
};

class X11Session final : public backend::Session {
public:
    const char* name() const override { return "x11"; }
    bool embedsTrayIcons() const override { return true; }

    // Override-redirect: no window manager can move, decorate or stack it
    // below ordinary windows, and it is on every workspace.
    GtkWidget* createCurtain() override {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
        gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
        gtk_widget_add_events(w, GDK_VISIBILITY_NOTIFY_MASK);
        // Something stacked over a curtain (another popup, a notification)
        // is pushed back under it at once.
        g_signal_connect(w, "visibility-notify-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventVisibility* e, gpointer) -> gboolean {
                             if (e->state != GDK_VISIBILITY_UNOBSCURED) gdk_window_raise(gtk_widget_get_window(widget));
                             return FALSE;
                         }),
                         nullptr);
        return w;
    }

    // Override-redirect windows go exactly where they are put.
    void placeCurtain(GtkWidget* window, Rect frame) override {
        gtk_window_move(GTK_WINDOW(window), static_cast<int>(frame.x), static_cast<int>(frame.y));
    }

    // An empty input shape: clicks reach what lies beneath.
    void passPointerThrough(GtkWidget* window) override {
        GdkWindow* gw = gtk_widget_get_window(window);
        if (!gw) return;
        cairo_region_t* none = cairo_region_create();
        gdk_window_input_shape_combine_region(gw, none, 0, 0);
        cairo_region_destroy(none);
    }

    void raiseCurtain(GtkWidget* window) override {
        if (GdkWindow* gw = gtk_widget_get_window(window)) gdk_window_raise(gw);
    }

    // The X window's own background: the server fills with it whatever the
    // window maps or gets back uncovered, before any frame is drawn. The
    // toolkit paints no background of its own over it (the window is
    // app-paintable).
    void setCurtainBackground(GtkWidget* window, Color c) override {
        GdkRGBA rgba{c.red, c.green, c.blue, c.alpha};
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(gtk_widget_get_window(window), &rgba);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    void clearToBackground(GtkWidget* window, const cairo_region_t* lost) override {
        GdkWindow* native = gtk_widget_get_window(window);
        if (!native) return;
        int scale = gdk_window_get_scale_factor(native);
        for (int i = 0, n = cairo_region_num_rectangles(lost); i < n; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(lost, i, &r);
            XClearArea(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), r.x * scale, r.y * scale,
                       unsigned(r.width * scale), unsigned(r.height * scale), False);
        }
    }

    void prepareForPainter(GtkWidget* window) override { x11::prepareForPainter(window); }
    std::unique_ptr<backend::Painter> createPainter(backend::PaintedView& view) override {
        return x11::createPainter(view);
    }

    // XFixes keeps a hide count per client and undoes it when the client
    // goes, so a crash cannot leave the pointer hidden.
    void hideCursor() override {
        if (Display* dpy = toolkitDisplay()) {
            XFixesHideCursor(dpy, DefaultRootWindow(dpy));
            XFlush(dpy);
        }
    }

    void showCursor() override {
        if (Display* dpy = toolkitDisplay()) {
            XFixesShowCursor(dpy, DefaultRootWindow(dpy));
            XFlush(dpy);
        }
    }

    std::unique_ptr<backend::Held> suspendScreenSaver() override {
        Display* dpy = openDisplay();
        if (!dpy) return nullptr;
        int event = 0, error = 0;
        if (!XScreenSaverQueryExtension(dpy, &event, &error)) {
            closeDisplay(dpy);
            return nullptr;
        }
        XScreenSaverSuspend(dpy, True);
        XFlush(dpy);
        return std::make_unique<ScreenSaverSuspended>(dpy);
    }

    // The toolkit's client leader window is made on its connection and
    // lives as long as it does.
    unsigned long toolkitConnectionResource() override {
        GdkDisplay* d = gdk_display_get_default();
        if (!d || !GDK_IS_X11_DISPLAY(d)) return 0;
        GdkWindow* leader = gdk_display_get_default_group(d);
        return leader ? gdk_x11_window_get_xid(leader) : 0;
    }
};

}  // namespace

backend::Session* connectSession() {
    static X11Session session;
    return &session;
}

}  // namespace platform::x11
