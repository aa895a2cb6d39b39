// SPDX-License-Identifier: MIT
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/backend/Drawing.hpp"
#include "platform/cairo/Png.hpp"

namespace platform {

// Draws through cairo for callers whose y axis points up, onto surfaces whose rows run down;
// wrapPart sets up that flip. The drawing calls share one backend and go to its current context.
// Beginning a transparency layer swaps in a context on an offscreen surface, and ending it puts
// the outer one back and paints the layer there, over a blurred shadow if one is set. Colours and
// the shadow live in the backend and so outlast a layer, while the path, matrix and line settings
// belong to the context of the moment. BitmapContext wraps an image surface in the same way and
// encodes it as PNG.
DrawingContext::Backend::~Backend() {
    for (cairo_t* c : layers) cairo_destroy(c);
    if (cr) cairo_destroy(cr);
}

namespace cairo {

DrawingContext wrap(cairo_t* cr, int width, int height) { return wrapPart(cr, width, height, height, 0, 0); }

// Maps a y-up space of spaceHeight units onto a surface that shows the part of it starting at
// (left, top), measured y down. With spaceHeight 100 and top 20, user y 70 lands on row 100 - 70 -
// 20 = 10. The caller's own cr is changed too, since the backend shares it.
DrawingContext wrapPart(cairo_t* cr, int width, int height, double spaceHeight, double left, double top) {
    if (left != 0 || top != 0) cairo_translate(cr, -left, -top);
    auto b = std::make_shared<DrawingContext::Backend>();
    // The backend takes its own reference, so the caller may destroy its cr afterwards.
    b->cr = cairo_reference(cr);
    b->deviceWidth = width;
    b->deviceHeight = height;
    cairo_translate(cr, 0, spaceHeight);
    cairo_scale(cr, 1, -1);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    return DrawingContext(b);
}

}  // namespace cairo

namespace {

void source(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Three box passes of one width approximate a Gaussian of the given sigma
// (a box of width w has variance (w² - 1) / 12). Running sums keep each pass
// linear in the pixels; the vertical pass walks rows, so it reads memory in
// order.
void boxBlur(std::vector<uint16_t>& a, int w, int h, double sigma) {
    // Each of the three passes must supply a third of the variance, so w = sqrt(12 * sigma² / 3 +
    // 1) and r = (w - 1) / 2, rounded. Sigma 2 gives sqrt(17) = 4.12, then 1.56, so r = 2 and
    // boxes of 5 pixels. Below a sigma of about 0.87 r is 0 and the pixels stay as they are.
    int r = static_cast<int>(std::lround((std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0) - 1.0) / 2.0));
    if (r < 1 || w <= 0 || h <= 0) return;
    const uint32_t width = static_cast<uint32_t>(2 * r + 1);
    // Dividing by the width is a multiply by its reciprocal in 32.32 fixed point.
    const uint64_t reciprocal = ((uint64_t{1} << 32) + width - 1) / width;
    // Adding half the width rounds to nearest. The reciprocal has to be rounded up: for width 5
    // and sum 13, (13 + 2) * 858993460 just passes 3 * 2^32 and gives 3, where a reciprocal one
    // smaller would give 2.
    auto mean = [reciprocal, width](uint32_t sum) {
        return static_cast<uint16_t>(((uint64_t{sum} + width / 2) * reciprocal) >> 32);
    };
    // Values carry 8 extra bits of precision between passes.
    auto at = [&](int x, int y) -> uint16_t& { return a[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]; };
    // A row's means go to a separate line first, because the running sum still has to subtract the
    // old values of pixels already passed.
    std::vector<uint16_t> line(static_cast<size_t>(w));
    std::vector<uint32_t> sums(static_cast<size_t>(w));
    std::vector<uint16_t> out(a.size());
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            uint32_t sum = 0;
            // Primes the window for x = 0. Pixels beyond the edge count as zero but the divisor
            // stays the full width, so the blur fades out towards the borders.
            for (int x = 0; x <= r && x < w; ++x) sum += at(x, y);
            for (int x = 0; x < w; ++x) {
                line[static_cast<size_t>(x)] = mean(sum);
                // Moves the window from [x - r, x + r] to the one around x + 1, so the sum is
                // ready for the next turn.
                if (x + r + 1 < w) sum += at(x + r + 1, y);
                if (x - r >= 0) sum -= at(x - r, y);
            }
            std::copy(line.begin(), line.end(), &at(0, y));
        }
        // The vertical pass keeps one running sum per column and moves them all down a row at a
        // time.
        std::fill(sums.begin(), sums.end(), 0);
        for (int y = 0; y <= r && y < h; ++y)
            for (int x = 0; x < w; ++x) sums[static_cast<size_t>(x)] += at(x, y);
        for (int y = 0; y < h; ++y) {
            uint16_t* o = &out[static_cast<size_t>(y) * static_cast<size_t>(w)];
            for (int x = 0; x < w; ++x) o[x] = mean(sums[static_cast<size_t>(x)]);
            if (y + r + 1 < h) {
                const uint16_t* in = &at(0, y + r + 1);
                for (int x = 0; x < w; ++x) sums[static_cast<size_t>(x)] += in[x];
            }
            if (y - r >= 0) {
                const uint16_t* gone = &at(0, y - r);
                for (int x = 0; x < w; ++x) sums[static_cast<size_t>(x)] -= gone[x];
            }
        }
        // The blurred rows become the next pass's input; the old buffer is overwritten in full by
        // that pass.
        a.swap(out);
    }
}

// A blur this wide loses nothing visible when made at half resolution and
// scaled back up with a bilinear filter, for a quarter of the work.
constexpr double halfResolutionSigma = 2.0;

// The layer's alpha, blurred, as an A8 surface of `factor` times fewer
// pixels a side.
cairo_surface_t* shadowOf(cairo_surface_t* layer, const DrawingContext::Backend::Shadow& s, int& factor) {
    // Pending drawing must reach the pixels before they are read directly. The caller owns the
    // surface returned and gets in factor the scale to undo.
    cairo_surface_flush(layer);
    int w = cairo_image_surface_get_width(layer), h = cairo_image_surface_get_height(layer);
    int stride = cairo_image_surface_get_stride(layer);
    const unsigned char* px = cairo_image_surface_get_data(layer);
    double sigma = s.blur / 2.0;
    // A blur of 10 is sigma 5, so the work is done at half size with sigma 2.5. Sides under 2
    // pixels stay at full size, as halving would leave none.
    factor = sigma >= halfResolutionSigma && w >= 2 && h >= 2 ? 2 : 1;
    int sw = w / factor, sh = h / factor;
    std::vector<uint16_t> alpha(static_cast<size_t>(sw) * static_cast<size_t>(sh));
    for (int y = 0; y < sh; ++y) {
        uint16_t* a = &alpha[static_cast<size_t>(y) * static_cast<size_t>(sw)];
        // Averages each block of factor by factor pixels. At factor 2 an opaque pixel adds 65280 /
        // 4 = 16320, so four of them make 65280, which still fits 16 bits.
        for (int dy = 0; dy < factor; ++dy) {
            const uint32_t* row = reinterpret_cast<const uint32_t*>(px + static_cast<ptrdiff_t>(y * factor + dy) * stride);
            for (int x = 0; x < sw; ++x)
                for (int dx = 0; dx < factor; ++dx)
                    a[x] = static_cast<uint16_t>(a[x] + ((row[x * factor + dx] >> 24) << 8) / static_cast<uint32_t>(factor * factor));
        }
    }
    boxBlur(alpha, sw, sh, sigma / factor);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_A8, sw, sh);
    int os = cairo_image_surface_get_stride(out);
    unsigned char* o = cairo_image_surface_get_data(out);
    for (int y = 0; y < sh; ++y) {
        const uint16_t* a = &alpha[static_cast<size_t>(y) * static_cast<size_t>(sw)];
        unsigned char* row = o + static_cast<ptrdiff_t>(y) * os;
        // Drops the 8 extra bits with rounding: 65280 + 128 shifted down gives 255, so full
        // coverage stays full.
        for (int x = 0; x < sw; ++x) row[x] = static_cast<unsigned char>((a[x] + 128) >> 8);
    }
    // Cairo has to be told that the pixels were written behind its back.
    cairo_surface_mark_dirty(out);
    return out;
}

}  // namespace

// Cairo has one source for fills and strokes alike, so both colours are kept here and set just
// before each use.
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

// Discards any path under construction, and leaves none behind.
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
    // Without a current point the end point stands in for the start. From (0, 0) by (3, 6) to (6,
    // 0) the cubic's controls come out as (2, 4) and (4, 4).
    double x0 = x, y0 = y;
    if (cairo_has_current_point(cr)) cairo_get_current_point(cr, &x0, &y0);
    cairo_curve_to(cr, x0 + 2.0 / 3.0 * (cx - x0), y0 + 2.0 / 3.0 * (cy - y0),
                   x + 2.0 / 3.0 * (cx - x), y + 2.0 / 3.0 * (cy - y), x, y);
}

void DrawingContext::addArc(double cx, double cy, double radius, double startAngle,
                            double endAngle, bool clockwise) {
    // A start or radius that is not finite adds nothing to the path. The tests below are negated
    // so that a NaN end angle also becomes a full turn.
    if (!std::isfinite(startAngle) || !std::isfinite(radius)) return;
    // More than a full turn is a full turn: cairo would wind an infinite
    // sweep forever.
    if (clockwise ? !(startAngle - endAngle < 2 * M_PI) : !(endAngle - startAngle < 2 * M_PI))
        endAngle = clockwise ? startAngle - 2 * M_PI : startAngle + 2 * M_PI;
    // User space is y up, so cairo's increasing angles run counter-clockwise
    // on screen here.
    if (clockwise) {
        // Cairo lowers an end angle above the start by full turns, so clockwise from 0 to pi/2
        // covers three quarters of the circle.
        cairo_arc_negative(backend_->cr, cx, cy, radius, startAngle, endAngle);
    } else {
        cairo_arc(backend_->cr, cx, cy, radius, startAngle, endAngle);
    }
}

void DrawingContext::addRoundedRect(double x, double y, double width, double height,
                                    double cornerWidth, double cornerHeight) {
    cairo_t* cr = backend_->cr;
    // Radii stop at half the side: a cornerWidth of 15 on a width of 20 becomes 10. Width and
    // height must not be negative, since std::clamp needs its bounds in order.
    double rx = std::clamp(cornerWidth, 0.0, width / 2), ry = std::clamp(cornerHeight, 0.0, height / 2);
    // Drops the current point, so that the first corner's arc is not joined by a line to whatever
    // was drawn before.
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
    // The corners run counter-clockwise from the lower right, the same way round as
    // cairo_rectangle above. Cairo joins each arc to the last with a straight line, which makes
    // the sides; closing the path adds the bottom one.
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
    // Keeps the path for the stroke, which goes second so that the line's inner half lies over the
    // fill.
    cairo_fill_preserve(backend_->cr);
    source(backend_->cr, backend_->stroke);
    cairo_stroke(backend_->cr);
}

void DrawingContext::translate(double dx, double dy) { cairo_translate(backend_->cr, dx, dy); }
void DrawingContext::scale(double sx, double sy) { cairo_scale(backend_->cr, sx, sy); }

void DrawingContext::setShadow(double dx, double dy, double blur, Color color) {
    backend_->shadow = {dx, dy, blur, color};
}

// Each call needs its endTransparencyLayer. The new surface starts out transparent, and the path
// built so far stays with the outer context.
void DrawingContext::beginTransparencyLayer() {
    Backend& b = *backend_;
    cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, b.deviceWidth, b.deviceHeight);
    cairo_t* inner = cairo_create(layer);
    cairo_surface_destroy(layer);
    cairo_matrix_t m;
    cairo_get_matrix(b.cr, &m);
    // A new context starts with cairo's defaults, so the matrix and line settings are carried over
    // for drawing to land and look as it would outside the layer.
    cairo_set_matrix(inner, &m);
    cairo_set_line_width(inner, cairo_get_line_width(b.cr));
    cairo_set_line_cap(inner, cairo_get_line_cap(b.cr));
    cairo_set_line_join(inner, cairo_get_line_join(b.cr));
    cairo_set_fill_rule(inner, CAIRO_FILL_RULE_WINDING);
    b.layers.push_back(b.cr);
    b.cr = inner;
}

// Without an open layer this does nothing. The shadow used is the one set by now, even if it was
// set inside the layer.
void DrawingContext::endTransparencyLayer() {
    Backend& b = *backend_;
    if (b.layers.empty()) return;
    cairo_t* inner = b.cr;
    b.cr = b.layers.back();
    b.layers.pop_back();
    cairo_surface_t* layer = cairo_get_target(inner);
    cairo_t* cr = b.cr;
    cairo_save(cr);
    // Layer and target match pixel for pixel, so the user matrix must not be applied a second
    // time. The outer context's clip still holds.
    cairo_identity_matrix(cr);
    const Backend::Shadow& s = b.shadow;
    if (s.color.alpha > 0) {
        int factor = 1;
        cairo_surface_t* shadow = shadowOf(layer, s, factor);
        source(cr, s.color);
        cairo_pattern_t* mask = cairo_pattern_create_for_surface(shadow);
        // The offset is y up; the device is y down.
        cairo_matrix_t m;
        cairo_matrix_init_scale(&m, 1.0 / factor, 1.0 / factor);
        // The matrix maps target to shadow pixels, hence the reversed signs. With dy = -3 and
        // factor 2, target row 103 reads (103 - 3) / 2 = 50, which holds layer rows 100 and 101,
        // so the shadow falls 3 lower.
        cairo_matrix_translate(&m, -s.dx, s.dy);
        cairo_pattern_set_matrix(mask, &m);
        cairo_pattern_set_filter(mask, CAIRO_FILTER_BILINEAR);
        cairo_mask(cr, mask);
        cairo_pattern_destroy(mask);
        cairo_surface_destroy(shadow);
    }
    cairo_set_source_surface(cr, layer, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    // The inner context holds the last reference of its own to the layer, so it goes after the
    // painting.
    cairo_destroy(inner);
}

std::optional<BitmapContext> BitmapContext::create(int64_t width, int64_t height) { return create(width, height, 1); }

// The limits are divided by the scale, so the scaled size is checked without being multiplied out
// first.
std::optional<BitmapContext> BitmapContext::create(int64_t width, int64_t height, int scale) {
    if (width <= 0 || height <= 0 || scale <= 0 || width > maxBitmapSide / scale || height > maxBitmapSide / scale ||
        width * height > maxBitmapPixels / (int64_t{scale} * scale))
        return std::nullopt;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width * scale),
                                                    static_cast<int>(height * scale));
    // Cairo reports a failed allocation through the status of the surface it returns, not by a
    // null pointer.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return std::nullopt;
    }
    // Lets drawing go on in units: 100 by 50 at scale 2 has 200 by 100 pixels, yet wrap is given
    // 100 and 50.
    cairo_surface_set_device_scale(s, scale, scale);
    cairo_t* cr = cairo_create(s);
    cairo_surface_destroy(s);
    DrawingContext c = cairo::wrap(cr, static_cast<int>(width), static_cast<int>(height));
    cairo_destroy(cr);
    return BitmapContext(c, width, height);
}

std::optional<std::vector<uint8_t>> BitmapContext::pngData() const {
    const DrawingContext::Backend& b = context_.backend();
    // The front of the stack is the bitmap's own context, so what is in a layer still open is left
    // out.
    cairo_surface_t* s = cairo_get_target(b.layers.empty() ? b.cr : b.layers.front());
    cairo_surface_flush(s);
    return encodePng(cairo_image_surface_get_data(s), cairo_image_surface_get_width(s),
                     cairo_image_surface_get_height(s), cairo_image_surface_get_stride(s));
}

}  // namespace platform
