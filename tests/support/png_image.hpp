// SPDX-License-Identifier: MIT
// Decodes PNG bytes for pixel tests.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Rgba {
    int r, g, b, a;
};

class PngImage {
public:
    static std::optional<PngImage> decode(const std::vector<uint8_t>& bytes);
    static std::optional<PngImage> load(const std::string& path);
    int width() const { return w_; }
    int height() const { return h_; }
    // Un-premultiplied, top-left origin.
    Rgba at(int x, int y) const;
    // The same, with y counted up from the bottom edge.
    Rgba atUp(double x, double yUp) const { return at(static_cast<int>(x), h_ - 1 - static_cast<int>(yUp)); }
    bool operator==(const PngImage& o) const { return w_ == o.w_ && h_ == o.h_ && px_ == o.px_; }

private:
    int w_ = 0, h_ = 0;
    std::vector<uint32_t> px_;  // cairo ARGB32, premultiplied
};

// Channels within tol of the colour 0xRRGGBB, and opaque.
bool near(const Rgba& p, uint32_t rgb, int tol = 3);
