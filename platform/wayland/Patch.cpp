// SPDX-License-Identifier: MIT
// A patch as a desynchronized sub-surface of the window's own surface, with
// shared-memory buffers drawn by the client: a commit of it alone reaches the
// screen, and the compositor copies its few pixels and nothing of the window
// beneath. GTK 3 would, for the smallest change of a window, take a fresh
// buffer of the whole window and copy the last one into it while the
// compositor still holds that: 33 MB a change at 3840 × 2160.
//
// Its input region is empty, so that the pointer over it is over the window
// and the window's cursor shows there; it is opaque, so that the compositor
// draws nothing of the window under it.
#include "platform/wayland/Patch.hpp"

#include <cairo.h>
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/wayland/Globals.hpp"

namespace platform::wayland {
namespace {

// Enough for one on the screen, one the compositor has not let go yet, and
// one to draw into; with all three held a change waits for a release.
constexpr size_t mostBuffers = 3;

class SurfacePatch final : public Patch {
public:
    SurfacePatch(wl_surface* parent, int x, int y, int width, int height, int scale, Color background)
        : x_(x), y_(y), width_(width), height_(height), stride_(cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width)) {
        const Globals& g = globals();
        content_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_t* cr = cairo_create(content_);
        cairo_set_source_rgb(cr, background.red, background.green, background.blue);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(content_);

        surface_ = wl_compositor_create_surface(g.compositor);
        sub_ = wl_subcompositor_get_subsurface(g.subcompositor, surface_, parent);
        wl_subsurface_set_position(sub_, x / scale, y / scale);
        wl_subsurface_set_desync(sub_);
        if (scale > 1) wl_surface_set_buffer_scale(surface_, scale);
        wl_region* none = wl_compositor_create_region(g.compositor);
        wl_surface_set_input_region(surface_, none);
        wl_region_destroy(none);
        wl_region* all = wl_compositor_create_region(g.compositor);
        wl_region_add(all, 0, 0, width / scale, height / scale);
        wl_surface_set_opaque_region(surface_, all);
        wl_region_destroy(all);
        commit();
    }

    ~SurfacePatch() override {
        for (Buffer& b : buffers_) {
            wl_buffer_destroy(b.buffer);
            munmap(b.data, b.size);
        }
        wl_subsurface_destroy(sub_);
        wl_surface_destroy(surface_);
        cairo_surface_destroy(content_);
        if (GdkDisplay* d = waylandDisplay()) gdk_display_flush(d);
    }

    bool valid() const { return cairo_surface_status(content_) == CAIRO_STATUS_SUCCESS && surface_ && sub_; }

    void show(cairo_surface_t* part, int x, int y) override {
        cairo_surface_flush(part);
        int left = std::max(x, x_), top = std::max(y, y_);
        int right = std::min(x + cairo_image_surface_get_width(part), x_ + width_);
        int bottom = std::min(y + cairo_image_surface_get_height(part), y_ + height_);
        if (right <= left || bottom <= top) return;
        // Pixel for pixel: both are the window's device pixels, in the same
        // format.
        const unsigned char* from = cairo_image_surface_get_data(part);
        int fromStride = cairo_image_surface_get_stride(part);
        unsigned char* to = cairo_image_surface_get_data(content_);
        for (int row = top; row < bottom; ++row)
            std::memcpy(to + ptrdiff_t(row - y_) * stride_ + ptrdiff_t(left - x_) * 4,
                        from + ptrdiff_t(row - y) * fromStride + ptrdiff_t(left - x) * 4, size_t(right - left) * 4);
        cairo_surface_mark_dirty(content_);
        commit();
    }

private:
    struct Buffer {
        wl_buffer* buffer = nullptr;
        void* data = nullptr;
        size_t size = 0;
        bool held = false;  // by the compositor, until it releases it
    };

    Buffer* freeBuffer() {
        for (Buffer& b : buffers_)
            if (!b.held) return &b;
        if (buffers_.size() >= mostBuffers) return nullptr;
        size_t size = size_t(stride_) * size_t(height_);
        int fd = memfd_create("kivora-patch", MFD_CLOEXEC);
        if (fd < 0) return nullptr;
        void* data = ftruncate(fd, off_t(size)) == 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                                      : MAP_FAILED;
        if (data == MAP_FAILED) {
            close(fd);
            return nullptr;
        }
        wl_shm_pool* pool = wl_shm_create_pool(globals().shm, fd, int32_t(size));
        wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width_, height_, stride_, WL_SHM_FORMAT_XRGB8888);
        wl_shm_pool_destroy(pool);
        close(fd);
        buffers_.push_back(Buffer{buffer, data, size, false});
        wl_buffer_add_listener(buffer, &listener, this);
        return &buffers_.back();
    }

    static void onRelease(void* data, wl_buffer* buffer) {
        auto* self = static_cast<SurfacePatch*>(data);
        for (Buffer& b : self->buffers_)
            if (b.buffer == buffer) b.held = false;
        if (self->waiting_) {
            self->waiting_ = false;
            self->commit();
        }
    }
    static constexpr wl_buffer_listener listener = {onRelease};

    void commit() {
        Buffer* b = freeBuffer();
        if (!b) {
            waiting_ = true;
            return;
        }
        std::memcpy(b->data, cairo_image_surface_get_data(content_), b->size);
        b->held = true;
        wl_surface_attach(surface_, b->buffer, 0, 0);
        wl_surface_damage(surface_, 0, 0, INT32_MAX, INT32_MAX);
        wl_surface_commit(surface_);
        if (GdkDisplay* d = waylandDisplay()) gdk_display_flush(d);
    }

    int x_, y_, width_, height_, stride_;
    cairo_surface_t* content_ = nullptr;
    wl_surface* surface_ = nullptr;
    wl_subsurface* sub_ = nullptr;
    std::vector<Buffer> buffers_;
    bool waiting_ = false;  // a change not yet shown: every buffer was held
};

}  // namespace

std::unique_ptr<Patch> createPatch(GtkWidget* window, int x, int y, int width, int height, int scale,
                                   Color background) {
    const Globals& g = globals();
    if (!g.compositor || !g.subcompositor || !g.shm || width <= 0 || height <= 0 || scale < 1) return nullptr;
    // A sub-surface lies at whole units of its parent, and a buffer scale
    // needs a version 3 surface.
    if (x % scale || y % scale || width % scale || height % scale) return nullptr;
    if (scale > 1 && wl_proxy_get_version(reinterpret_cast<wl_proxy*>(g.compositor)) < 3) return nullptr;
    GdkWindow* gw = gtk_widget_get_window(window);
    if (!gw || !gtk_widget_get_mapped(window) || !GDK_IS_WAYLAND_WINDOW(gw)) return nullptr;
    wl_surface* parent = gdk_wayland_window_get_wl_surface(gw);
    if (!parent) return nullptr;
    auto patch = std::make_unique<SurfacePatch>(parent, x, y, width, height, scale, background);
    if (!patch->valid()) return nullptr;
    return patch;
}

}  // namespace platform::wayland
