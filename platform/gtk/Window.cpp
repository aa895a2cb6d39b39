// Curtains as override-redirect popups, one per monitor: no window manager
// can move, decorate or stack them below ordinary windows, and they stay out
// of taskbars and pagers.
#include "platform/Window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <vector>

#include "platform/Text.hpp"
#include "platform/cairo/Context.hpp"
#include "platform/gtk/Windows.hpp"

struct platform::View::Backend {
    GtkWidget* area = nullptr;
    gulong drawHandler = 0;
    std::function<void(Rect)> handler;
    cairo_surface_t* frame = nullptr;  // the frame being drawn
    cairo_surface_t* shown = nullptr;  // what the window shows now
    bool showAll = true;               // the window lost what it showed
    gint64 drawnFrame = -1;            // the frame clock's count at the last draw
    ~Backend() {
        if (frame) cairo_surface_destroy(frame);
        if (shown) cairo_surface_destroy(shown);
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

// A frame of its own mapping, unmapped with the surface. Frames are the
// program's only allocations of megabytes; from malloc's heap, one cleaning
// after another, they would leave it fragmented and the process larger each
// time.
cairo_surface_t* mappedFrame(int width, int height) {
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
    size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(height);
    void* pixels = bytes ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
    if (pixels == MAP_FAILED) return cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_t* s = cairo_image_surface_create_for_data(static_cast<unsigned char*>(pixels), CAIRO_FORMAT_RGB24, width,
                                                             height, stride);
    static cairo_user_data_key_t key;
    struct Mapping {
        void* pixels;
        size_t bytes;
    };
    cairo_surface_set_user_data(s, &key, new Mapping{pixels, bytes}, [](void* data) {
        auto* m = static_cast<Mapping*>(data);
        munmap(m->pixels, m->bytes);
        delete m;
    });
    return s;
}

// The rows and columns in which two frames of one size differ, or an empty
// rectangle.
cairo_rectangle_int_t changedArea(cairo_surface_t* a, cairo_surface_t* b) {
    int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    int stride = cairo_image_surface_get_stride(a);
    const unsigned char* pa = cairo_image_surface_get_data(a);
    const unsigned char* pb = cairo_image_surface_get_data(b);
    int top = -1, bottom = -1, left = w, right = -1;
    for (int y = 0; y < h; ++y) {
        const uint32_t* ra = reinterpret_cast<const uint32_t*>(pa + static_cast<ptrdiff_t>(y) * stride);
        const uint32_t* rb = reinterpret_cast<const uint32_t*>(pb + static_cast<ptrdiff_t>(y) * stride);
        if (std::memcmp(ra, rb, static_cast<size_t>(w) * 4) == 0) continue;
        if (top < 0) top = y;
        bottom = y;
        int x0 = 0, x1 = w - 1;
        while (x0 < left && ra[x0] == rb[x0]) ++x0;
        while (x1 > right && ra[x1] == rb[x1]) --x1;
        left = std::min(left, x0);
        right = std::max(right, x1);
    }
    if (top < 0) return {0, 0, 0, 0};
    return {left, top, right - left + 1, bottom - top + 1};
}

// Every frame is drawn whole, in the program's memory, and only the part
// that differs from what the window shows goes to the server, straight into
// the window. A countdown changes a few hundred pixels a second; repainting a
// full screen 30 times a second would cost the server most of a tenth of a
// core, and sending it whole even more.
gboolean drawView(GtkWidget* w, cairo_t* cr, gpointer data) {
    auto* b = static_cast<View::Backend*>(data);
    if (!b->handler) return FALSE;
    // GTK may ask twice in one frame (once per invalidation); the window
    // already shows that frame.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(w);
    gint64 count = clock ? gdk_frame_clock_get_frame_counter(clock) : -1;
    if (count >= 0 && count == b->drawnFrame && !b->showAll) return TRUE;
    b->drawnFrame = count;
    int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
    if (!b->frame || cairo_image_surface_get_width(b->frame) != width || cairo_image_surface_get_height(b->frame) != height) {
        if (b->frame) cairo_surface_destroy(b->frame);
        if (b->shown) cairo_surface_destroy(b->shown);
        b->frame = mappedFrame(width, height);
        b->shown = mappedFrame(width, height);
        b->showAll = true;
    }
    cairo_t* frame = cairo_create(b->frame);
    GraphicsContext::saveGraphicsState();
    GraphicsContext::setCurrent(GraphicsContext(cairo::wrap(frame, width, height), false));
    b->handler(Rect{0, 0, double(width), double(height)});
    GraphicsContext::restoreGraphicsState();
    cairo_destroy(frame);
    cairo_surface_flush(b->frame);

    cairo_rectangle_int_t area = b->showAll ? cairo_rectangle_int_t{0, 0, width, height} : changedArea(b->frame, b->shown);
    b->showAll = false;
    if (area.width > 0 && area.height > 0) {
        cairo_save(cr);
        cairo_rectangle(cr, area.x, area.y, area.width, area.height);
        cairo_clip(cr);
        cairo_set_source_surface(cr, b->frame, 0, 0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    std::swap(b->frame, b->shown);
    return TRUE;
}

}  // namespace

View::View(Rect frame) : backend_(std::make_shared<Backend>()) {
    backend_->area = gtk_drawing_area_new();
    g_object_ref_sink(backend_->area);
    gtk_widget_set_size_request(backend_->area, static_cast<int>(frame.width), static_cast<int>(frame.height));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_set_double_buffered(backend_->area, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    backend_->drawHandler = g_signal_connect(backend_->area, "draw", G_CALLBACK(drawView), backend_.get());
    // Mapped anew, or uncovered: the window shows nothing of the last frame.
    gtk_widget_add_events(backend_->area, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
    auto lost = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<View::Backend*>(data)->showAll = true;
        return FALSE;
    };
    g_signal_connect(backend_->area, "map-event", G_CALLBACK(lost), backend_.get());
    g_signal_connect(backend_->area, "visibility-notify-event", G_CALLBACK(lost), backend_.get());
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
    // Painted straight into the window, by the view alone: see drawView.
    gtk_widget_set_app_paintable(b.window, TRUE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_set_double_buffered(b.window, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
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
    // The X window's own background: the server shows it the moment the
    // window maps, before any frame is drawn. The toolkit paints no
    // background of its own over it (the window is app-paintable), so the
    // frames' unchanged parts stay as they were.
    GdkRGBA rgba{c.red, c.green, c.blue, c.alpha};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(backend_->window), &rgba);
    G_GNUC_END_IGNORE_DEPRECATIONS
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
