// Curtains as override-redirect popups, one per monitor: no window manager
// can move, decorate or stack them below ordinary windows, and they stay out
// of taskbars and pagers.
#include "platform/Window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/Text.hpp"
#include "platform/cairo/Context.hpp"
#include "platform/gtk/Windows.hpp"

struct platform::View::Backend {
    GtkWidget* area = nullptr;
    gulong drawHandler = 0;
    std::function<void(Rect)> handler;
    ~Backend() {
        // The window may keep the widget a little longer than the view lives.
        if (drawHandler) g_signal_handler_disconnect(area, drawHandler);
        if (area) g_object_unref(area);
    }
};

struct platform::Window::Backend {
    GtkWidget* window = nullptr;
    Rect frame;
    bool ignoresMouse = false;
    bool closed = false;
    GtkCssProvider* css = nullptr;
    ~Backend();
};

namespace platform {
namespace {

std::vector<Window::Backend*> open;

void emptyInputShape(GtkWidget* w) {
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw) return;
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(gw, none, 0, 0);
    cairo_region_destroy(none);
}

}  // namespace

Window::Backend::~Backend() {
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
    if (window) gtk_widget_destroy(window);
    if (css) g_object_unref(css);
}

namespace gtk {

void raiseAllWindows() {
    for (Window::Backend* b : open) {
        if (GdkWindow* gw = gtk_widget_get_window(b->window); gw && gtk_widget_get_visible(b->window)) gdk_window_raise(gw);
    }
}

bool anyWindowVisible() {
    for (Window::Backend* b : open) {
        if (gtk_widget_get_visible(b->window)) return true;
    }
    return false;
}

}  // namespace gtk

std::vector<Screen> Screen::screens() {
    std::vector<Screen> list;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return list;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int n = gdk_display_get_n_monitors(display);
    if (!primary && n > 0) primary = gdk_display_get_monitor(display, 0);
    auto add = [&](GdkMonitor* m) {
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        list.push_back(Screen{Rect{double(r.x), double(r.y), double(r.width), double(r.height)}});
    };
    if (primary) add(primary);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (m != primary) add(m);
    }
    return list;
}

void observeScreenChanges(std::function<void()> callback) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    auto* cb = new std::function<void()>(std::move(callback));  // registered for good
    auto deferred = +[](gpointer data) {
        // Like a notification on the main queue: after the change is whole.
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        }, data, nullptr);
    };
    g_signal_connect_swapped(display, "monitor-added", G_CALLBACK(deferred), cb);
    g_signal_connect_swapped(display, "monitor-removed", G_CALLBACK(deferred), cb);
    g_signal_connect_swapped(gdk_display_get_default_screen(display), "size-changed", G_CALLBACK(deferred), cb);
    g_signal_connect_swapped(gdk_display_get_default_screen(display), "monitors-changed", G_CALLBACK(deferred), cb);
}

namespace {

gboolean drawView(GtkWidget* w, cairo_t* cr, gpointer data) {
    auto* b = static_cast<View::Backend*>(data);
    if (!b->handler) return FALSE;
    int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
    GraphicsContext::saveGraphicsState();
    GraphicsContext::setCurrent(GraphicsContext(cairo::wrap(cr, width, height), false));
    b->handler(Rect{0, 0, double(width), double(height)});
    GraphicsContext::restoreGraphicsState();
    return TRUE;
}

}  // namespace

View::View(Rect frame) : backend_(std::make_shared<Backend>()) {
    backend_->area = gtk_drawing_area_new();
    g_object_ref_sink(backend_->area);
    gtk_widget_set_size_request(backend_->area, static_cast<int>(frame.width), static_cast<int>(frame.height));
    backend_->drawHandler = g_signal_connect(backend_->area, "draw", G_CALLBACK(drawView), backend_.get());
}

void View::setDrawHandler(std::function<void(Rect)> handler) { backend_->handler = std::move(handler); }

void View::setNeedsDisplay(bool needed) {
    if (needed) gtk_widget_queue_draw(backend_->area);
}

Rect View::bounds() const {
    int w = gtk_widget_get_allocated_width(backend_->area), h = gtk_widget_get_allocated_height(backend_->area);
    if (w <= 1 || h <= 1) gtk_widget_get_size_request(backend_->area, &w, &h);
    return Rect{0, 0, double(w), double(h)};
}

int64_t shieldingWindowLevel() { return 2147483628; }

Window::Window(Rect contentRect, uint64_t, int, bool) : backend_(std::make_shared<Backend>()) {
    Backend& b = *backend_;
    b.frame = contentRect;
    b.window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_type_hint(GTK_WINDOW(b.window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(b.window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(b.window), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(b.window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(b.window), FALSE);
    gtk_widget_add_events(b.window, GDK_VISIBILITY_NOTIFY_MASK);
    // Something stacked over a curtain (another popup, a notification) is
    // pushed back under it at once.
    g_signal_connect(b.window, "visibility-notify-event", G_CALLBACK(+[](GtkWidget* w, GdkEventVisibility* e, gpointer) -> gboolean {
                         if (e->state != GDK_VISIBILITY_UNOBSCURED) gdk_window_raise(gtk_widget_get_window(w));
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(b.window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         if (static_cast<Backend*>(data)->ignoresMouse) emptyInputShape(w);
                     }),
                     &b);
    setFrame(contentRect, false);
    gtk_widget_realize(b.window);
    open.push_back(&b);
}

void Window::setFrame(Rect frame, bool) {
    backend_->frame = frame;
    gtk_window_move(GTK_WINDOW(backend_->window), static_cast<int>(frame.x), static_cast<int>(frame.y));
    gtk_window_resize(GTK_WINDOW(backend_->window), static_cast<int>(frame.width), static_cast<int>(frame.height));
    gtk_widget_set_size_request(backend_->window, static_cast<int>(frame.width), static_cast<int>(frame.height));
}

Rect Window::frame() const { return backend_->frame; }
void Window::setLevel(int64_t) {}               // override-redirect windows stack above managed ones
void Window::setCollectionBehavior(uint64_t) {}  // shown on every workspace: no window manager owns it
void Window::setOpaque(bool) {}
void Window::setHasShadow(bool) {}

void Window::setIgnoresMouseEvents(bool ignores) {
    backend_->ignoresMouse = ignores;
    if (ignores) emptyInputShape(backend_->window);
}

void Window::setReleasedWhenClosed(bool) {}  // the owner's reference frees it, always

void Window::setBackgroundColor(Color c) {
    Backend& b = *backend_;
    if (!b.css) b.css = gtk_css_provider_new();
    char css[160];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", static_cast<int>(c.red * 255 + 0.5),
                  static_cast<int>(c.green * 255 + 0.5), static_cast<int>(c.blue * 255 + 0.5), c.alpha);
    gtk_css_provider_load_from_data(b.css, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(b.window), GTK_STYLE_PROVIDER(b.css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void Window::setContentView(const View& view) {
    Backend& b = *backend_;
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(b.window))) gtk_container_remove(GTK_CONTAINER(b.window), old);
    gtk_container_add(GTK_CONTAINER(b.window), view.backend().area);
}

void Window::orderFrontRegardless() {
    Backend& b = *backend_;
    if (b.closed) return;
    gtk_widget_show_all(b.window);
    if (b.ignoresMouse) emptyInputShape(b.window);
    gdk_window_raise(gtk_widget_get_window(b.window));
}

void Window::orderOut() { gtk_widget_hide(backend_->window); }

void Window::close() {
    backend_->closed = true;
    gtk_widget_hide(backend_->window);
}

void Window::makeKeyWindow() {}

bool Window::isVisible() const { return gtk_widget_get_visible(backend_->window); }

}  // namespace platform
