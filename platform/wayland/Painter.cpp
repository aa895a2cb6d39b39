// SPDX-License-Identifier: MIT
// The compositor keeps nothing of a window outside the frames the toolkit
// commits: the parts a display draws wait for the next frame, which damages
// only their rectangles, and the frame paints the background itself where
// the window lost its picture. The part that changes often (the ring) goes
// on a patch of its own, so that a change there costs the compositor that
// rectangle and not the whole window.
#include "platform/wayland/Painter.hpp"

#include <gtk/gtk.h>

#include <cmath>
#include <vector>

#include "platform/wayland/Patch.hpp"

namespace platform::wayland {
namespace {

class FramePainter final : public backend::Painter {
public:
    explicit FramePainter(backend::PaintedView& view) : view_(view) {
        // The patch's surface goes with the window's.
        unmapHandler_ = g_signal_connect(view.widget(), "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                             static_cast<FramePainter*>(data)->patch_.reset();
                                         }),
                                         this);
    }
    ~FramePainter() override {
        dropParts();
        g_signal_handler_disconnect(view_.widget(), unmapHandler_);
    }

    // Whatever of the frame the view's parts do not cover was lost (the
    // first map, a new size) and is painted with the background here, and
    // noted as exposed for the view to draw; the parts go on top.
    void paintFrame(cairo_t* cr) override {
        GtkWidget* area = view_.widget();
        cairo_region_t* lost = cairo_region_create();
        cairo_rectangle_list_t* clips = cairo_copy_clip_rectangle_list(cr);
        if (clips->status == CAIRO_STATUS_SUCCESS) {
            for (int i = 0; i < clips->num_rectangles; ++i) {
                const cairo_rectangle_t& c = clips->rectangles[i];
                cairo_rectangle_int_t r{int(std::floor(c.x)), int(std::floor(c.y)),
                                        int(std::ceil(c.x + c.width) - std::floor(c.x)),
                                        int(std::ceil(c.y + c.height) - std::floor(c.y))};
                cairo_region_union_rectangle(lost, &r);
            }
        } else {
            cairo_rectangle_int_t all{0, 0, gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area)};
            cairo_region_union_rectangle(lost, &all);
        }
        cairo_rectangle_list_destroy(clips);
        // A part drawn at another scale than this frame's would cover twice
        // or half its place, and the operator below clears what it leaves
        // out: a window is made at the largest output's scale and takes
        // another's when it is shown there (a black hole on the scale-1
        // output beside a scale-2 one). Such a part goes, and its place is
        // lost like any other, to be drawn again at this scale.
        int scale = gtk_widget_get_scale_factor(area);
        for (const Part& p : parts_)
            if (p.scale == scale) cairo_region_subtract_rectangle(lost, &p.rect);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        if (!cairo_region_is_empty(lost)) {
            Color c = view_.background();
            cairo_save(cr);
            gdk_cairo_region(cr, lost);
            cairo_clip(cr);
            cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
            cairo_paint(cr);
            cairo_restore(cr);
            view_.expose(lost);
            view_.requestDisplay();
        }
        cairo_region_destroy(lost);
        for (const Part& p : parts_) {
            if (p.scale != scale) continue;
            cairo_save(cr);
            cairo_rectangle(cr, p.x, p.y, cairo_image_surface_get_width(p.surface) / double(scale),
                            cairo_image_surface_get_height(p.surface) / double(scale));
            cairo_clip(cr);
            cairo_set_source_surface(cr, p.surface, p.x, p.y);
            cairo_paint(cr);
            cairo_restore(cr);
        }
        dropParts();
    }

    void paintPart(cairo_surface_t* part, int left, int top, int right, int bottom, int scale) override {
        if (Patch* patch = patchFor(scale)) {
            const cairo_rectangle_int_t& p = patchRect_;
            patch->show(part, left + patchOffsetX_, top + patchOffsetY_);
            if (left >= p.x && top >= p.y && right <= p.x + p.width && bottom <= p.y + p.height) {
                cairo_surface_destroy(part);
                return;
            }
        }
        // Into the next frame, which damages only this rectangle.
        double s = scale;
        cairo_rectangle_int_t r{int(std::floor(left / s)), int(std::floor(top / s)), 0, 0};
        r.width = int(std::ceil(right / s)) - r.x;
        r.height = int(std::ceil(bottom / s)) - r.y;
        parts_.push_back(Part{part, r, left / s, top / s, scale});
        gtk_widget_queue_draw_area(view_.widget(), r.x, r.y, r.width, r.height);
    }

    // The toolkit's frame clock commits what was painted.
    bool endDisplay() override { return false; }

    void setChangingRect(Rect area) override {
        if (area.x == changing_.x && area.y == changing_.y && area.width == changing_.width &&
            area.height == changing_.height)
            return;
        changing_ = area;
        patch_.reset();
    }

private:
    // A part drawn since the last frame, waiting for the next one.
    struct Part {
        cairo_surface_t* surface;
        cairo_rectangle_int_t rect;  // whole units around it, y down
        double x, y;                 // where its first pixel goes
        int scale;                   // device pixels a unit, as it was drawn
    };

    void dropParts() {
        for (Part& p : parts_) cairo_surface_destroy(p.surface);
        parts_.clear();
    }

    // The view's patch, made when first wanted while the window is mapped;
    // nullptr where none can be made.
    Patch* patchFor(int scale) {
        if (patch_ && patchScale_ == scale) return patch_.get();
        patch_.reset();
        GtkWidget* area = view_.widget();
        if (!(changing_.width > 0 && changing_.height > 0) || !gtk_widget_get_mapped(area)) return nullptr;
        int height = gtk_widget_get_allocated_height(area);
        cairo_rectangle_int_t r{int(std::floor(changing_.x)), int(std::floor(height - changing_.y - changing_.height)), 0,
                                0};
        r.width = int(std::ceil(changing_.x + changing_.width)) - r.x;
        r.height = int(std::ceil(height - changing_.y)) - r.y;
        cairo_rectangle_int_t all{0, 0, gtk_widget_get_allocated_width(area), height};
        gdk_rectangle_intersect(&r, &all, &r);
        if (r.width <= 0 || r.height <= 0) return nullptr;
        GtkWidget* window = gtk_widget_get_toplevel(area);
        int wx = 0, wy = 0;
        if (!gtk_widget_translate_coordinates(area, window, 0, 0, &wx, &wy)) return nullptr;
        patch_ = createPatch(window, (r.x + wx) * scale, (r.y + wy) * scale, r.width * scale, r.height * scale, scale,
                             view_.background());
        if (!patch_) return nullptr;
        patchScale_ = scale;
        // Positions are in the view's device pixels from here on; the patch
        // takes the window's.
        patchRect_ = cairo_rectangle_int_t{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
        patchOffsetX_ = wx * scale;
        patchOffsetY_ = wy * scale;
        // The compositor places a new sub-surface at its parent's next
        // commit: a frame of the window under it, which the view redraws
        // into the patch.
        gtk_widget_queue_draw_area(area, r.x, r.y, r.width, r.height);
        return patch_.get();
    }

    backend::PaintedView& view_;
    std::vector<Part> parts_;
    // The part that changes often (units, y up), and its patch while the
    // window is mapped, at patchRect_ (the view's device pixels, y down)
    // for that scale.
    Rect changing_;
    std::unique_ptr<Patch> patch_;
    cairo_rectangle_int_t patchRect_{};
    int patchScale_ = 0;
    int patchOffsetX_ = 0, patchOffsetY_ = 0;  // the view's first pixel in the window
    gulong unmapHandler_ = 0;
};

}  // namespace

std::unique_ptr<backend::Painter> createPainter(backend::PaintedView& view) {
    return std::make_unique<FramePainter>(view);
}

}  // namespace platform::wayland
