// SPDX-License-Identifier: MIT
#include "platform/Image.hpp"

#include <cmath>

#include "platform/Text.hpp"

namespace platform {

// Keeps a size and a drawing handler, and makes pixels on request: render puts a new bitmap's
// context in place as the current one, draws into it and restores the previous one.
Image::Image(Size size, bool flipped, DrawingHandler handler)
    : size_(size), flipped_(flipped), handler_(std::move(handler)) {}

std::optional<BitmapContext> Image::render(double scale) const {
    // Written this way round, the test turns away NaN as well.
    if (!(scale > 0)) return std::nullopt;
    std::optional<BitmapContext> bitmap = BitmapContext::create(
        static_cast<int64_t>(std::ceil(size_.width * scale)), static_cast<int64_t>(std::ceil(size_.height * scale)));
    if (!bitmap) return std::nullopt;
    DrawingContext& ctx = bitmap->context();
    ctx.scale(scale, scale);
    if (flipped_) {
        ctx.translate(0, size_.height);
        ctx.scale(1, -1);
    }
    GraphicsContext::saveGraphicsState();
    GraphicsContext::setCurrent(GraphicsContext(ctx, flipped_));
    bool drew = drawInCurrentContext();
    // Restored before the result is looked at, so a failed drawing leaves no context behind.
    GraphicsContext::restoreGraphicsState();
    if (!drew) return std::nullopt;
    return bitmap;
}

}  // namespace platform
