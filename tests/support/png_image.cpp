// SPDX-License-Identifier: MIT
#include "png_image.hpp"

#include <cstdlib>
#include <cstring>


// Turns PNG data into an array of 32-bit pixels that tests can compare with colours. load reads a
// file and passes it to decode, which has cairo pull the bytes through a callback and then copies
// the surface without its row padding. Pixels stay premultiplied in px_; at converts them when
// asked.
std::optional<PngImage> PngImage::decode(const std::vector<uint8_t>& bytes) {
    struct Reader {
        const std::vector<uint8_t>* bytes;
        size_t at = 0;
    } reader{&bytes};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            // Truncated data ends here as a read error, which cairo keeps as the surface's status.
            if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(data, r->bytes->data() + r->at, length);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return std::nullopt;
    }
    PngImage img;
    img.w_ = cairo_image_surface_get_width(s);
    img.h_ = cairo_image_surface_get_height(s);
    // Decoded as ARGB32 (with alpha) or RGB24; both are 32 bits a pixel.
    bool alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    img.px_.resize(static_cast<size_t>(img.w_) * static_cast<size_t>(img.h_));
    for (int y = 0; y < img.h_; ++y) {
        // The stride is in bytes and may exceed four times the width, so rows are found by bytes,
        // not pixels. RGB24 leaves the top byte undefined; it is filled with 0xFF below to make
        // the pixel opaque.
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < img.w_; ++x)
            img.px_[static_cast<size_t>(y) * static_cast<size_t>(img.w_) + static_cast<size_t>(x)] =
                alpha ? row[x] : (row[x] | 0xFF000000u);
    }
    cairo_surface_destroy(s);
    return img;
}

std::optional<PngImage> PngImage::load(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::vector<uint8_t> bytes;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return decode(bytes);
}

// x and y must lie inside the image; they are not checked.
Rgba PngImage::at(int x, int y) const {
    uint32_t p = px_[static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)];
    int a = static_cast<int>(p >> 24);
    // Divides by alpha, rounded to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. Alpha
    // 0 gives 0, which avoids dividing by zero.
    auto un = [a](uint32_t c) { return a ? static_cast<int>((c * 255 + static_cast<uint32_t>(a) / 2) / static_cast<uint32_t>(a)) : 0; };
    return {un((p >> 16) & 0xFF), un((p >> 8) & 0xFF), un(p & 0xFF), a};
}

bool near(const Rgba& p, uint32_t rgb, int tol) {
    auto close = [tol](int a, int b) { return std::abs(a - b) <= tol; };
    return p.a == 255 && close(p.r, static_cast<int>((rgb >> 16) & 0xFF)) &&
           close(p.g, static_cast<int>((rgb >> 8) & 0xFF)) && close(p.b, static_cast<int>(rgb & 0xFF));
}
