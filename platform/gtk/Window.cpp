// SPDX-License-Identifier: MIT
// Screens, curtain windows and their views in the toolkit, one curtain per
// monitor. What makes a window a curtain on this session (above every other
// window, never focused, clicks passing through) is the session backend's.
#include "platform/Window.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/Text.hpp"
#include "platform/backend/Session.hpp"
#include "platform/backend/Drawing.hpp"
#include "platform/gtk/Windows.hpp"

struct platform::View::Backend {
    GtkWidget* area = nullptr;
    gulong drawHandler = 0;
    std::function<void(Rect)> handler;
    bool needsDisplay = false;
    guint pending = 0;  // the idle that displays the view
    // What the server cleared since the last display, y down.
    cairo_region_t* exposed = nullptr;
    bool displaying = false;
    // The window itself, made when the handler first draws.
    cairo_t* window = nullptr;
    // Where the session keeps nothing drawn outside the toolkit's frames:
    // the parts drawn since the last frame, each waiting for the next one
    // (units, y down), and only their rectangles are damaged.
    struct Part {
        cairo_surface_t* surface;
        cairo_rectangle_int_t rect;  // whole units around it
        double x, y;                 // where its first pixel goes
        int scale;                   // device pixels a unit, as it was drawn
    };
    std::vector<Part> parts;
    // The part that changes often (units, y up), and where the session
    // shows it apart: its patch while the window is mapped, at patchRect
    // (the view's device pixels, y down) for that scale.
    Rect changing;
    std::unique_ptr<backend::Patch> patch;
    cairo_rectangle_int_t patchRect{};
    int patchScale = 0;
    int patchOffsetX = 0, patchOffsetY = 0;  // the view's first pixel in the window
    gulong unmapHandler = 0;
    void dropParts() {
        for (Part& p : parts) cairo_surface_destroy(p.surface);
        parts.clear();
    }
    ~Backend() {
        dropParts();
        if (pending) g_source_remove(pending);
        if (exposed) cairo_region_destroy(exposed);
        // The window may keep the widget a little longer than the view lives.
        if (drawHandler) g_signal_handler_disconnect(area, drawHandler);
        if (unmapHandler) g_signal_handler_disconnect(area, unmapHandler);
        if (area) g_object_unref(area);
    }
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
// the expose that asked for it and without a frame clock of its own,
// straight into the window: the toolkit paints nothing of a view (its
// windows are app-paintable and not double-buffered), so every pixel the
// handler leaves alone stays as the server last had it.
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
    if (b.window || cleared) {
        if (b.window) cairo_destroy(b.window);
        b.window = nullptr;
        gdk_display_flush(gdk_window_get_display(gw));
    }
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

// An expose: the server has filled what the window lost with its background
// colour (or, on the first map, nothing). It is only noted here; the
// display draws it.
constexpr const char* backgroundKey = "kivora-background";

// A frame of the toolkit, where the session keeps nothing drawn outside
// them: whatever of the frame the view's parts do not cover was lost (the
// first map, a new size) and is painted with the background here, and noted
// as exposed for the view to draw; the parts go on top.
void paintFrame(GtkWidget* area, cairo_t* cr, View::Backend& b) {
    cairo_region_t* lost = cairo_region_create();
    cairo_rectangle_list_t* clips = cairo_copy_clip_rectangle_list(cr);
    if (clips->status == CAIRO_STATUS_SUCCESS) {
        for (int i = 0; i < clips->num_rectangles; ++i) {
            const cairo_rectangle_t& c = clips->rectangles[i];
            cairo_rectangle_int_t r{int(std::floor(c.x)), int(std::floor(c.y)), int(std::ceil(c.x + c.width) - std::floor(c.x)),
                                    int(std::ceil(c.y + c.height) - std::floor(c.y))};
            cairo_region_union_rectangle(lost, &r);
        }
    } else {
        cairo_rectangle_int_t all{0, 0, gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area)};
        cairo_region_union_rectangle(lost, &all);
    }
    cairo_rectangle_list_destroy(clips);
    // A part drawn at another scale than this frame's would cover twice or
    // half its place, and the operator below clears what it leaves out: a
    // window is made at the largest output's scale and takes another's
    // when it is shown there (a black hole on the scale-1 output beside a
    // scale-2 one). Such a part goes, and its place is lost like any other,
    // to be drawn again at this scale.
    int scale = gtk_widget_get_scale_factor(area);
    for (const View::Backend::Part& p : b.parts)
        if (p.scale == scale) cairo_region_subtract_rectangle(lost, &p.rect);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (!cairo_region_is_empty(lost)) {
        auto* color = static_cast<Color*>(g_object_get_data(G_OBJECT(gtk_widget_get_toplevel(area)), backgroundKey));
        Color c = color ? *color : Color{1, 1, 1, 1};
        cairo_save(cr);
        gdk_cairo_region(cr, lost);
        cairo_clip(cr);
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
        cairo_paint(cr);
        cairo_restore(cr);
        if (!b.exposed) b.exposed = cairo_region_create();
        cairo_region_union(b.exposed, lost);
        requestDisplay(b);
    }
    cairo_region_destroy(lost);
    for (const View::Backend::Part& p : b.parts) {
        if (p.scale != scale) continue;
        cairo_save(cr);
        cairo_rectangle(cr, p.x, p.y, cairo_image_surface_get_width(p.surface) / double(scale),
                        cairo_image_surface_get_height(p.surface) / double(scale));
        cairo_clip(cr);
        cairo_set_source_surface(cr, p.surface, p.x, p.y);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    b.dropParts();
}

gboolean exposeView(GtkWidget* area, cairo_t* cr, gpointer data) {
    auto* b = static_cast<View::Backend*>(data);
    if (!backend::session().drawsOutsideFrames()) {
        paintFrame(area, cr, *b);
        return TRUE;
    }
    GdkRectangle clip;
    if (gdk_cairo_get_clip_rectangle(cr, &clip)) {
        if (!b->exposed) b->exposed = cairo_region_create();
        cairo_region_union_rectangle(b->exposed, &clip);
    }
    requestDisplay(*b);
    return TRUE;
}

// The view's patch, made when first wanted while the window is mapped;
// nullptr where the session shows none.
backend::Patch* patchFor(View::Backend& b, int scale) {
    if (b.patch && b.patchScale == scale) return b.patch.get();
    b.patch.reset();
    if (!(b.changing.width > 0 && b.changing.height > 0) || !gtk_widget_get_mapped(b.area)) return nullptr;
    int height = gtk_widget_get_allocated_height(b.area);
    cairo_rectangle_int_t r{int(std::floor(b.changing.x)), int(std::floor(height - b.changing.y - b.changing.height)), 0, 0};
    r.width = int(std::ceil(b.changing.x + b.changing.width)) - r.x;
    r.height = int(std::ceil(height - b.changing.y)) - r.y;
    cairo_rectangle_int_t all{0, 0, gtk_widget_get_allocated_width(b.area), height};
    gdk_rectangle_intersect(&r, &all, &r);
    if (r.width <= 0 || r.height <= 0) return nullptr;
    GtkWidget* window = gtk_widget_get_toplevel(b.area);
    int wx = 0, wy = 0;
    if (!gtk_widget_translate_coordinates(b.area, window, 0, 0, &wx, &wy)) return nullptr;
    auto* color = static_cast<Color*>(g_object_get_data(G_OBJECT(window), backgroundKey));
    b.patch = backend::session().createPatch(window, (r.x + wx) * scale, (r.y + wy) * scale, r.width * scale,
                                             r.height * scale, scale, color ? *color : Color{1, 1, 1, 1});
    if (!b.patch) return nullptr;
    b.patchScale = scale;
    // Positions are in the view's device pixels from here on; the patch
    // takes the window's.
    b.patchRect = cairo_rectangle_int_t{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    b.patchOffsetX = wx * scale;
    b.patchOffsetY = wy * scale;
    // The compositor places a new sub-surface at its parent's next commit:
    // a frame of the window under it, which the view redraws into the patch.
    gtk_widget_queue_draw_area(b.area, r.x, r.y, r.width, r.height);
    return b.patch.get();
}

}  // namespace

View::View(Rect frame) : backend_(std::make_shared<Backend>()) {
    Backend& b = *backend_;
    b.area = gtk_drawing_area_new();
    g_object_ref_sink(b.area);
    gtk_widget_set_size_request(b.area, static_cast<int>(frame.width), static_cast<int>(frame.height));
    if (backend::session().drawsOutsideFrames()) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_widget_set_double_buffered(b.area, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    b.drawHandler = g_signal_connect(b.area, "draw", G_CALLBACK(exposeView), &b);
    // The patch's surface goes with the window's.
    b.unmapHandler = g_signal_connect(b.area, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                          static_cast<Backend*>(data)->patch.reset();
                                      }),
                                      &b);
}

void View::setChangingRect(Rect area) {
    Backend& b = *backend_;
    if (area.x == b.changing.x && area.y == b.changing.y && area.width == b.changing.width &&
        area.height == b.changing.height)
        return;
    b.changing = area;
    b.patch.reset();
}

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
    if (backend::Patch* patch = patchFor(b, scale)) {
        const cairo_rectangle_int_t& p = b.patchRect;
        patch->show(part, left + b.patchOffsetX, top + b.patchOffsetY);
        if (left >= p.x && top >= p.y && right <= p.x + p.width && bottom <= p.y + p.height) {
            cairo_surface_destroy(part);
            return;
        }
    }
    if (!backend::session().drawsOutsideFrames()) {
        // Into the next frame, which damages only this rectangle.
        cairo_rectangle_int_t r{int(std::floor(left / s)), int(std::floor(top / s)), 0, 0};
        r.width = int(std::ceil(right / s)) - r.x;
        r.height = int(std::ceil(bottom / s)) - r.y;
        b.parts.push_back(View::Backend::Part{part, r, left / s, top / s, scale});
        gtk_widget_queue_draw_area(b.area, r.x, r.y, r.width, r.height);
        return;
    }
    if (!b.window) {
        // Outside the toolkit's paint, so that the part reaches the window
        // whether or not it was exposed.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        b.window = gdk_cairo_create(gtk_widget_get_window(b.area));
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    cairo_t* w = b.window;
    cairo_save(w);
    cairo_rectangle(w, left / s, top / s, width / s, height / s);
    cairo_clip(w);
    cairo_set_source_surface(w, part, left / s, top / s);
    cairo_set_operator(w, CAIRO_OPERATOR_SOURCE);
    cairo_paint(w);
    cairo_restore(w);
    cairo_surface_destroy(part);
}

int64_t shieldingWindowLevel() { return 2147483628; }

Window::Window(Rect contentRect, uint64_t, int, bool) : backend_(std::make_shared<Backend>()) {
    Backend& b = *backend_;
    b.frame = contentRect;
    b.window = backend::session().createCurtain();
    if (!b.window) b.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Painted straight into the window, by the view alone: see display.
    gtk_widget_set_app_paintable(b.window, TRUE);
    if (backend::session().drawsOutsideFrames()) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_widget_set_double_buffered(b.window, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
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
