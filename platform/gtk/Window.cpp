// SPDX-License-Identifier: MIT
// Screens, curtain windows and their views in the toolkit, one curtain per
// monitor. What makes a window a curtain on this session (above every other
// window, never focused, clicks passing through) is the session backend's,
// and so is its painter: how what a view draws reaches the screen.
#include "platform/Window.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/Text.hpp"
#include "platform/backend/Session.hpp"
#include "platform/backend/Drawing.hpp"
#include "platform/gtk/Windows.hpp"

struct platform::View::Backend final : platform::backend::PaintedView {
    GtkWidget* area = nullptr;
    gulong drawHandler = 0;
    std::function<void(Rect)> handler;
    bool needsDisplay = false;
    guint pending = 0;  // the idle that displays the view
    // What the server cleared since the last display, y down.
    cairo_region_t* exposed = nullptr;
    bool displaying = false;
    // How what the handler draws reaches the screen on this session.
    std::unique_ptr<platform::backend::Painter> painter;
    ~Backend() {
        painter.reset();
        if (pending) g_source_remove(pending);
        if (exposed) cairo_region_destroy(exposed);
        // The window may keep the widget a little longer than the view lives.
        if (drawHandler) g_signal_handler_disconnect(area, drawHandler);
        if (area) g_object_unref(area);
    }

    GtkWidget* widget() const override { return area; }
    platform::Color background() const override;
    void expose(const cairo_region_t* lost) override {
        if (!exposed) exposed = cairo_region_create();
        cairo_region_union(exposed, lost);
    }
    void requestDisplay() override;
};

struct platform::Window::Backend {
    GtkWidget* window = nullptr;
    Rect frame;
    bool ignoresMouse = false;
    bool closed = false;
    ~Backend();
};

namespace platform {
namespace {

std::vector<Window::Backend*> open;

}  // namespace

Window::Backend::~Backend() {
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
    if (window) gtk_widget_destroy(window);
}

namespace gtk {

void raiseAllWindows() {
    for (Window::Backend* b : open) {
        if (gtk_widget_get_visible(b->window)) backend::session().raiseCurtain(b->window);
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
        // An output the compositor has announced but not yet given a mode:
        // its change notice follows.
        if (r.width <= 0 || r.height <= 0) return;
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

// A view is displayed from an idle of the main loop, right after the tick or
// the expose that asked for it and without a frame clock of its own; its
// painter puts what the handler draws where the session shows it.
void display(View::Backend& b) {
    if (!b.needsDisplay || b.displaying) return;
    b.needsDisplay = false;
    int height = gtk_widget_get_allocated_height(b.area);
    cairo_region_t* lost = b.exposed;
    b.exposed = nullptr;
    GdkWindow* gw = gtk_widget_get_window(b.area);
    if (!b.handler || !gw || !gtk_widget_get_mapped(b.area)) {
        if (lost) cairo_region_destroy(lost);
        return;
    }
    Rect exposed;
    bool cleared = lost != nullptr;
    if (lost) {
        // GDK maps an override-redirect window with no background, so that
        // the server paints nothing before the toolkit does: the first map
        // leaves whatever the screen showed there. The server fills what
        // was lost with the background now, as it does for later exposes.
        backend::session().clearToBackground(gtk_widget_get_toplevel(b.area), lost);
        cairo_rectangle_int_t e;
        cairo_region_get_extents(lost, &e);
        cairo_region_destroy(lost);
        exposed = Rect{double(e.x), double(height - e.y - e.height), double(e.width), double(e.height)};
    }
    b.displaying = true;
    b.handler(exposed);
    b.displaying = false;
    if (b.painter->endDisplay() || cleared) gdk_display_flush(gdk_window_get_display(gw));
}

void requestDisplay(View::Backend& b) {
    b.needsDisplay = true;
    if (b.pending) return;
    b.pending = g_idle_add_full(GDK_PRIORITY_REDRAW, [](gpointer data) -> gboolean {
        auto* v = static_cast<View::Backend*>(data);
        v->pending = 0;
        display(*v);
        return G_SOURCE_REMOVE;
    }, &b, nullptr);
}

// The window's background colour, for what its view does not draw.
constexpr const char* backgroundKey = "kivora-background";

gboolean exposeView(GtkWidget*, cairo_t* cr, gpointer data) {
    static_cast<View::Backend*>(data)->painter->paintFrame(cr);
    return TRUE;
}

}  // namespace

Color View::Backend::background() const {
    auto* color = static_cast<Color*>(g_object_get_data(G_OBJECT(gtk_widget_get_toplevel(area)), backgroundKey));
    return color ? *color : Color{1, 1, 1, 1};
}

void View::Backend::requestDisplay() { platform::requestDisplay(*this); }

View::View(Rect frame) : backend_(std::make_shared<Backend>()) {
    Backend& b = *backend_;
    b.area = gtk_drawing_area_new();
    g_object_ref_sink(b.area);
    gtk_widget_set_size_request(b.area, static_cast<int>(frame.width), static_cast<int>(frame.height));
    b.painter = backend::session().createPainter(b);
    b.drawHandler = g_signal_connect(b.area, "draw", G_CALLBACK(exposeView), &b);
}

void View::setChangingRect(Rect area) { backend_->painter->setChangingRect(area); }

namespace {

AtkRole atkRole(AccessibilityRole role) {
    switch (role) {
        case AccessibilityRole::window: return ATK_ROLE_WINDOW;
        case AccessibilityRole::timer: return ATK_ROLE_TIMER;
    }
    return ATK_ROLE_UNKNOWN;
}

// The resolution at which text is drawn at its own size.
constexpr double referenceDpi = 96;

void describe(GtkWidget* widget, AccessibilityRole role, const std::string& label) {
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (!accessible) return;
    atk_object_set_role(accessible, atkRole(role));
    atk_object_set_name(accessible, label.c_str());
}

}  // namespace

void View::setAccessibility(AccessibilityRole role, const std::string& label) { describe(backend_->area, role, label); }

void View::setAccessibilityValue(const std::string& value) {
    if (AtkObject* accessible = gtk_widget_get_accessible(backend_->area)) atk_object_set_description(accessible, value.c_str());
}

void View::announce(const std::string& text) const { gtk::say(gtk_widget_get_accessible(backend_->area), text); }

void Window::setAccessibility(AccessibilityRole role, const std::string& label) { describe(backend_->window, role, label); }

void View::setDrawHandler(std::function<void(Rect)> handler) { backend_->handler = std::move(handler); }

void View::setNeedsDisplay(bool needed) {
    if (needed) requestDisplay(*backend_);
}

void View::displayIfNeeded() const { display(*backend_); }

Rect View::bounds() const {
    int w = gtk_widget_get_allocated_width(backend_->area), h = gtk_widget_get_allocated_height(backend_->area);
    if (w <= 1 || h <= 1) gtk_widget_get_size_request(backend_->area, &w, &h);
    return Rect{0, 0, double(w), double(h)};
}

double View::textScale() const {
    GdkScreen* screen = gtk_widget_get_screen(backend_->area);
    double dpi = screen ? gdk_screen_get_resolution(screen) : -1;
    return dpi > 0 ? dpi / referenceDpi : 1;
}

void View::displayRect(Rect area, const std::function<void()>& draw) const {
    Backend& b = *backend_;
    if (!b.displaying) return;
    Rect all = bounds();
    int scale = gtk_widget_get_scale_factor(b.area);
    // Whole device pixels, y down: the part's pixels are then exactly those
    // a drawing of the whole view would have there.
    int left = static_cast<int>(std::max(0.0, std::floor(area.x * scale)));
    int right = static_cast<int>(std::min(all.width * scale, std::ceil((area.x + area.width) * scale)));
    int top = static_cast<int>(std::max(0.0, std::floor((all.height - area.y - area.height) * scale)));
    int bottom = static_cast<int>(std::min(all.height * scale, std::ceil((all.height - area.y) * scale)));
    if (right <= left || bottom <= top) return;
    int width = right - left, height = bottom - top;
    cairo_surface_t* part = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(part) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(part);
        return;
    }
    cairo_surface_set_device_scale(part, scale, scale);
    double s = scale;
    {
        cairo_t* cr = cairo_create(part);
        DrawingContext context = cairo::wrapPart(cr, (width + scale - 1) / scale, (height + scale - 1) / scale, all.height,
                                                 left / s, top / s);
        cairo_destroy(cr);
        GraphicsContext::saveGraphicsState();
        GraphicsContext::setCurrent(GraphicsContext(context, false));
        draw();
        GraphicsContext::restoreGraphicsState();
    }
    cairo_surface_flush(part);
    b.painter->paintPart(part, left, top, right, bottom, scale);
}

int64_t shieldingWindowLevel() { return 2147483628; }

Window::Window(Rect contentRect, uint64_t, int, bool) : backend_(std::make_shared<Backend>()) {
    Backend& b = *backend_;
    b.frame = contentRect;
    b.window = backend::session().createCurtain();
    if (!b.window) b.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Painted by the view alone: see display.
    gtk_widget_set_app_paintable(b.window, TRUE);
    backend::session().prepareForPainter(b.window);
    g_signal_connect(b.window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         if (static_cast<Backend*>(data)->ignoresMouse) backend::session().passPointerThrough(w);
                     }),
                     &b);
    setFrame(contentRect, false);
    gtk_widget_realize(b.window);
    open.push_back(&b);
}

void Window::setFrame(Rect frame, bool) {
    backend_->frame = frame;
    backend::session().placeCurtain(backend_->window, frame);
    gtk_window_resize(GTK_WINDOW(backend_->window), static_cast<int>(frame.width), static_cast<int>(frame.height));
    gtk_widget_set_size_request(backend_->window, static_cast<int>(frame.width), static_cast<int>(frame.height));
}

Rect Window::frame() const { return backend_->frame; }
void Window::setLevel(int64_t) {}               // a curtain is above every other window as the session makes it
void Window::setCollectionBehavior(uint64_t) {}  // and on every workspace
void Window::setOpaque(bool) {}
void Window::setHasShadow(bool) {}

void Window::setIgnoresMouseEvents(bool ignores) {
    backend_->ignoresMouse = ignores;
    if (ignores) backend::session().passPointerThrough(backend_->window);
}

void Window::setReleasedWhenClosed(bool) {}  // the owner's reference frees it, always

// All of a view that the view does not draw.
void Window::setBackgroundColor(Color c) {
    g_object_set_data_full(G_OBJECT(backend_->window), backgroundKey, new Color(c),
                           [](gpointer p) { delete static_cast<Color*>(p); });
    backend::session().setCurtainBackground(backend_->window, c);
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
    if (b.ignoresMouse) backend::session().passPointerThrough(b.window);
    backend::session().raiseCurtain(b.window);
}

void Window::orderOut() { gtk_widget_hide(backend_->window); }

void Window::close() {
    backend_->closed = true;
    gtk_widget_hide(backend_->window);
}

void Window::makeKeyWindow() {}

bool Window::isVisible() const { return gtk_widget_get_visible(backend_->window); }

}  // namespace platform
