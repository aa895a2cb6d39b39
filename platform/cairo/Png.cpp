// SPDX-License-Identifier: MIT
#include "platform/cairo/Png.hpp"

#include <png.h>
#include <zlib.h>

namespace platform {
namespace {

// zlib's fastest level with the Sub filter: icons and curtains are large
// flat areas, which compress well even so, at a fraction of the default
// level's time.
constexpr int compressionLevel = 1;

}  // namespace

// Writes the image row by row into memory, turning each premultiplied pixel into plain RGBA on the
// way. Returns nullopt when libpng cannot start or reports an error.
std::optional<std::vector<uint8_t>> encodePng(const unsigned char* argb32, int width, int height, int stride) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> bytes;
    // Both vectors are built before setjmp, so a jump back from libpng skips no constructor and
    // they are freed on return.
    std::vector<png_byte> row(static_cast<size_t>(width) * 4);
    // An error in a later libpng call comes back here as a second return from setjmp, with a value
    // other than zero.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return std::nullopt;
    }
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t length) {
            auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            out->insert(out->end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_set_compression_level(png, compressionLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        // Rows are found by stride, which may be more than width * 4.
        const uint32_t* in = reinterpret_cast<const uint32_t*>(argb32 + static_cast<ptrdiff_t>(y) * stride);
        png_byte* out = row.data();
        for (int x = 0; x < width; ++x, out += 4) {
            uint32_t p = in[x];
            uint32_t a = p >> 24;
            uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            // Undoes the premultiplication with rounding: alpha 128 and red 64 give (16320 + 64) /
            // 128 = 128. Alpha 0 would divide by zero, and 255 changes nothing.
            if (a != 0 && a != 255) {
                r = (r * 255 + a / 2) / a;
                g = (g * 255 + a / 2) / a;
                b = (b * 255 + a / 2) / a;
            }
            out[0] = static_cast<png_byte>(r);
            out[1] = static_cast<png_byte>(g);
            out[2] = static_cast<png_byte>(b);
            out[3] = static_cast<png_byte>(a);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

}  // namespace platform
