#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/cairo/Context.hpp"

namespace platform {

DrawingContext::Backend::~Backend() {
    for (cairo_t* c : layers) cairo_destroy(c);
    if (cr) cairo_destroy(cr);
}

namespace cairo {

DrawingContext wrap(cairo_t* cr, int width, int height) {
    auto b = std::make_shared<DrawingContext::Backend>();
    b->cr = cairo_reference(cr);
    b->deviceWidth = width;
    b->deviceHeight = height;
    cairo_translate(cr, 0, height);
    cairo_scale(cr, 1, -1);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    return DrawingContext(b);
}

}  // namespace cairo

namespace {

void source(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Three box passes of one width approximate a Gaussian of the given sigma.
void boxBlur(std::vector<float>& a, int w, int h, double sigma) {
    int radius = static_cast<int>(std::lround((std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0) - 1.0) / 2.0));
    if (radius < 1) return;
    std::vector<float> line(static_cast<size_t>(std::max(w, h)));
    float norm = 1.0f / static_cast<float>(2 * radius + 1);
    auto pass = [&](int count, int length, auto at) {
        for (int i = 0; i < count; ++i) {
            float sum = 0;
            for (int k = -radius; k <= radius; ++k) sum += (k >= 0 && k < length) ? at(i, k) : 0.0f;
            for (int j = 0; j < length; ++j) {
                line[static_cast<size_t>(j)] = sum * norm;
                int out = j - radius, in = j + radius + 1;
                if (out >= 0) sum -= at(i, out);
                if (in < length) sum += at(i, in);
            }
            for (int j = 0; j < length; ++j) at(i, j) = line[static_cast<size_t>(j)];
        }
    };
    auto row = [&](int y, int x) -> float& { return a[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]; };
    auto col = [&](int x, int y) -> float& { return a[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]; };
    for (int p = 0; p < 3; ++p) {
        pass(h, w, row);
        pass(w, h, col);
    }
}

// The layer's alpha, blurred, offset and tinted, as an A8 surface.
cairo_surface_t* shadowOf(cairo_surface_t* layer, const DrawingContext::Backend::Shadow& s) {
    cairo_surface_flush(layer);
    int w = cairo_image_surface_get_width(layer), h = cairo_image_surface_get_height(layer);
    int stride = cairo_image_surface_get_stride(layer);
    const unsigned char* px = cairo_image_surface_get_data(layer);
    std::vector<float> alpha(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        const uint32_t* r = reinterpret_cast<const uint32_t*>(px + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < w; ++x) alpha[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = static_cast<float>(r[x] >> 24);
    }
    boxBlur(alpha, w, h, s.blur / 2.0);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    int os = cairo_image_surface_get_stride(out);
    unsigned char* o = cairo_image_surface_get_data(out);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float v = alpha[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
            o[static_cast<ptrdiff_t>(y) * os + x] = static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
        }
    }
    cairo_surface_mark_dirty(out);
    return out;
}

}  // namespace

void DrawingContext::setFillColor(Color c) { backend_->fill = c; }
void DrawingContext::setStrokeColor(Color c) { backend_->stroke = c; }
void DrawingContext::setLineWidth(double width) { cairo_set_line_width(backend_->cr, width); }

void DrawingContext::setLineCap(LineCap cap) {
    cairo_set_line_cap(backend_->cr, cap == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                                     : cap == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                              : CAIRO_LINE_CAP_BUTT);
}

void DrawingContext::setLineJoin(LineJoin join) {
    cairo_set_line_join(backend_->cr, join == LineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                                      : join == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                : CAIRO_LINE_JOIN_MITER);
}

void DrawingContext::fillRect(double x, double y, double width, double height) {
    cairo_t* cr = backend_->cr;
    cairo_new_path(cr);
    cairo_rectangle(cr, x, y, width, height);
    source(cr, backend_->fill);
    cairo_fill(cr);
}

void DrawingContext::moveTo(double x, double y) { cairo_move_to(backend_->cr, x, y); }
void DrawingContext::addLineTo(double x, double y) { cairo_line_to(backend_->cr, x, y); }

void DrawingContext::addQuadCurveTo(double cx, double cy, double x, double y) {
    // A quadratic is the cubic whose controls lie 2/3 of the way to its one.
    cairo_t* cr = backend_->cr;
    double x0 = x, y0 = y;
    if (cairo_has_current_point(cr)) cairo_get_current_point(cr, &x0, &y0);
    cairo_curve_to(cr, x0 + 2.0 / 3.0 * (cx - x0), y0 + 2.0 / 3.0 * (cy - y0),
                   x + 2.0 / 3.0 * (cx - x), y + 2.0 / 3.0 * (cy - y), x, y);
}

void DrawingContext::addArc(double cx, double cy, double radius, double startAngle,
                            double endAngle, bool clockwise) {
    if (!std::isfinite(startAngle) || !std::isfinite(radius)) return;
    // More than a full turn is a full turn: cairo would wind an infinite
    // sweep forever.
    if (clockwise ? !(startAngle - endAngle < 2 * M_PI) : !(endAngle - startAngle < 2 * M_PI))
        endAngle = clockwise ? startAngle - 2 * M_PI : startAngle + 2 * M_PI;
    // User space is y up, so cairo's increasing angles run counter-clockwise
    // on screen here.
    if (clockwise) {
        cairo_arc_negative(backend_->cr, cx, cy, radius, startAngle, endAngle);
    } else {
        cairo_arc(backend_->cr, cx, cy, radius, startAngle, endAngle);
    }
}

void DrawingContext::addRoundedRect(double x, double y, double width, double height,
                                    double cornerWidth, double cornerHeight) {
    cairo_t* cr = backend_->cr;
    double rx = std::clamp(cornerWidth, 0.0, width / 2), ry = std::clamp(cornerHeight, 0.0, height / 2);
    cairo_new_sub_path(cr);
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr, x, y, width, height);
        return;
    }
    auto corner = [&](double ccx, double ccy, double from) {
        cairo_save(cr);  // the path survives the restore; the squeeze does not
        cairo_translate(cr, ccx, ccy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, from, from + M_PI / 2);
        cairo_restore(cr);
    };
    corner(x + width - rx, y + ry, -M_PI / 2);
    corner(x + width - rx, y + height - ry, 0);
    corner(x + rx, y + height - ry, M_PI / 2);
    corner(x + rx, y + ry, M_PI);
    cairo_close_path(cr);
}

void DrawingContext::closePath() { cairo_close_path(backend_->cr); }

void DrawingContext::fillPath() {
    source(backend_->cr, backend_->fill);
    cairo_fill(backend_->cr);
}

void DrawingContext::strokePath() {
    source(backend_->cr, backend_->stroke);
    cairo_stroke(backend_->cr);
}

void DrawingContext::fillThenStrokePath() {
    source(backend_->cr, backend_->fill);
    cairo_fill_preserve(backend_->cr);
    source(backend_->cr, backend_->stroke);
    cairo_stroke(backend_->cr);
}

void DrawingContext::translate(double dx, double dy) { cairo_translate(backend_->cr, dx, dy); }
void DrawingContext::scale(double sx, double sy) { cairo_scale(backend_->cr, sx, sy); }

void DrawingContext::setShadow(double dx, double dy, double blur, Color color) {
    backend_->shadow = {dx, dy, blur, color};
}

void DrawingContext::beginTransparencyLayer() {
    Backend& b = *backend_;
    cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, b.deviceWidth, b.deviceHeight);
    cairo_t* inner = cairo_create(layer);
    cairo_surface_destroy(layer);
    cairo_matrix_t m;
    cairo_get_matrix(b.cr, &m);
    cairo_set_matrix(inner, &m);
    cairo_set_line_width(inner, cairo_get_line_width(b.cr));
    cairo_set_line_cap(inner, cairo_get_line_cap(b.cr));
    cairo_set_line_join(inner, cairo_get_line_join(b.cr));
    cairo_set_fill_rule(inner, CAIRO_FILL_RULE_WINDING);
    b.layers.push_back(b.cr);
    b.cr = inner;
}

void DrawingContext::endTransparencyLayer() {
    Backend& b = *backend_;
    if (b.layers.empty()) return;
    cairo_t* inner = b.cr;
    b.cr = b.layers.back();
    b.layers.pop_back();
    cairo_surface_t* layer = cairo_get_target(inner);
    cairo_t* cr = b.cr;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    const Backend::Shadow& s = b.shadow;
    if (s.color.alpha > 0) {
        cairo_surface_t* shadow = shadowOf(layer, s);
        source(cr, s.color);
        // The offset is y up; the device is y down.
        cairo_mask_surface(cr, shadow, s.dx, -s.dy);
        cairo_surface_destroy(shadow);
    }
    cairo_set_source_surface(cr, layer, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_destroy(inner);
}

std::optional<BitmapContext> BitmapContext::create(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0 || width > maxBitmapSide || height > maxBitmapSide ||
        width * height > maxBitmapPixels)
        return std::nullopt;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                    static_cast<int>(height));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return std::nullopt;
    }
    cairo_t* cr = cairo_create(s);
    cairo_surface_destroy(s);
    DrawingContext c = cairo::wrap(cr, static_cast<int>(width), static_cast<int>(height));
    cairo_destroy(cr);
    return BitmapContext(c, width, height);
}

std::optional<std::vector<uint8_t>> BitmapContext::pngData() const {
    const DrawingContext::Backend& b = context_.backend();
    cairo_surface_t* s = cairo_get_target(b.layers.empty() ? b.cr : b.layers.front());
    cairo_surface_flush(s);
    std::vector<uint8_t> bytes;
    cairo_status_t status = cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* out = static_cast<std::vector<uint8_t>*>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    if (status != CAIRO_STATUS_SUCCESS) return std::nullopt;
    return bytes;
}

}  // namespace platform
