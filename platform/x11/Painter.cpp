// SPDX-License-Identifier: MIT
// A view painted straight into its window, outside the toolkit's paint and
// without a frame clock: the toolkit paints nothing of a view (its windows
// are app-paintable and not double-buffered), so every pixel a display
// leaves alone stays as the server last had it, and a change of a part
// costs no more than that part.
#include <gtk/gtk.h>

#include "platform/backend/Session.hpp"

namespace platform::x11 {
namespace {

void unbuffered(GtkWidget* widget) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_set_double_buffered(widget, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

class StraightPainter final : public backend::Painter {
public:
    explicit StraightPainter(backend::PaintedView& view) : view_(view) { unbuffered(view.widget()); }
    ~StraightPainter() override {
        if (window_) cairo_destroy(window_);
    }

    // An expose: the server has filled what the window lost with its
    // background colour (or, on the first map, nothing). It is only noted
    // here; the display draws it.
    void paintFrame(cairo_t* cr) override {
        GdkRectangle clip;
        if (gdk_cairo_get_clip_rectangle(cr, &clip)) {
            cairo_region_t* lost = cairo_region_create_rectangle(&clip);
            view_.expose(lost);
            cairo_region_destroy(lost);
        }
        view_.requestDisplay();
    }

    void paintPart(cairo_surface_t* part, int left, int top, int right, int bottom, int scale) override {
        if (!window_) {
            // Outside the toolkit's paint, so that the part reaches the
            // window whether or not it was exposed.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            window_ = gdk_cairo_create(gtk_widget_get_window(view_.widget()));
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
        double s = scale;
        cairo_t* w = window_;
        cairo_save(w);
        cairo_rectangle(w, left / s, top / s, (right - left) / s, (bottom - top) / s);
        cairo_clip(w);
        cairo_set_source_surface(w, part, left / s, top / s);
        cairo_set_operator(w, CAIRO_OPERATOR_SOURCE);
        cairo_paint(w);
        cairo_restore(w);
        cairo_surface_destroy(part);
    }

    bool endDisplay() override {
        if (!window_) return false;
        cairo_destroy(window_);
        window_ = nullptr;
        return true;
    }

    // The server takes a change of a window's part at that part's cost.
    void setChangingRect(Rect) override {}

private:
    backend::PaintedView& view_;
    cairo_t* window_ = nullptr;  // made at a display's first part
};

}  // namespace

void prepareForPainter(GtkWidget* window) { unbuffered(window); }

std::unique_ptr<backend::Painter> createPainter(backend::PaintedView& view) {
    return std::make_unique<StraightPainter>(view);
}

}  // namespace platform::x11
