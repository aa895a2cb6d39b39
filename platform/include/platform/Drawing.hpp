// SPDX-License-Identifier: MIT
// 2D drawing: contexts over RGBA bitmaps, paths, transforms, shadows, groups,
// and PNG encoding.
//
// User space is the one the program draws in: origin lower left, y up, one
// unit per pixel of a bitmap, angles counter-clockwise from +x, so an arc
// drawn clockwise sweeps clockwise on screen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

// An sRGB colour, each channel 0 to 1, alpha not premultiplied.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};

enum class LineCap : uint8_t { butt = 0, round = 1, square = 2 };
enum class LineJoin : uint8_t { miter = 0, round = 1, bevel = 2 };

// A drawing context. Copies refer to the same context.
class DrawingContext {
public:
    struct Backend;
    explicit DrawingContext(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    Backend& backend() const { return *backend_; }
    bool hasBackend() const { return backend_ != nullptr; }

    void setFillColor(Color c);
    void setStrokeColor(Color c);
    void setLineWidth(double width);
    void setLineCap(LineCap cap);
    void setLineJoin(LineJoin join);

    void fillRect(double x, double y, double width, double height);

    // One current path, painted and cleared by fill and stroke.
    void moveTo(double x, double y);
    void addLineTo(double x, double y);
    void addQuadCurveTo(double cx, double cy, double x, double y);
    void addArc(double cx, double cy, double radius, double startAngle, double endAngle,
                bool clockwise);
    void addRoundedRect(double x, double y, double width, double height, double cornerWidth,
                        double cornerHeight);
    void closePath();
    void fillPath();  // nonzero winding rule
    void strokePath();
    void fillThenStrokePath();

    void translate(double dx, double dy);
    void scale(double sx, double sy);

    // The shadow falls under what a transparency layer composes, once for
    // the whole layer. Offsets are in the bitmap's own y-up pixel space,
    // unchanged by translate and scale; blur is as wide as a Gaussian of
    // sigma blur / 2.
    void setShadow(double dx, double dy, double blur, Color color);
    void beginTransparencyLayer();
    void endTransparencyLayer();

private:
    std::shared_ptr<Backend> backend_;
};

// An RGBA bitmap with premultiplied alpha, w × h pixels, cleared at first.
class BitmapContext {
public:
    // Absent when the size is not positive or the bitmap would be too large.
    static std::optional<BitmapContext> create(int64_t width, int64_t height);
    // A bitmap of width × height units at `scale` pixels a unit (a whole
    // number), drawn in units as a screen scaled that much draws (paths,
    // fills and text; transparency layers stay at one pixel a unit).
    static std::optional<BitmapContext> create(int64_t width, int64_t height, int scale);

    DrawingContext& context() { return context_; }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }

    // The pixels as PNG, or absent when encoding fails.
    std::optional<std::vector<uint8_t>> pngData() const;

private:
    BitmapContext(DrawingContext c, int64_t w, int64_t h) : context_(std::move(c)), width_(w), height_(h) {}
    DrawingContext context_;
    int64_t width_;
    int64_t height_;
};

// The largest bitmap made: a side of at most this many pixels...
inline constexpr int64_t maxBitmapSide = 16384;
// ...and at most this many pixels in all (256 MiB of RGBA), well beyond an
// 8K screen and far below what a machine runs out of.
inline constexpr int64_t maxBitmapPixels = int64_t{64} * 1024 * 1024;

}  // namespace platform
