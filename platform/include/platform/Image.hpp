// SPDX-License-Identifier: MIT
// Images that draw themselves on demand, at whatever resolution is asked.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/Drawing.hpp"

namespace platform {

struct Size {
    double width = 0;
    double height = 0;
};

class Image {
public:
    // Draws into GraphicsContext::current(); returns whether it drew.
    using DrawingHandler = std::function<bool(Size destination)>;

    Image(Size size, bool flipped, DrawingHandler handler);

    Size size() const { return size_; }
    bool isFlipped() const { return flipped_; }
    // Only the alpha of a template image counts: panels tint it.
    void setTemplate(bool isTemplate) { template_ = isTemplate; }
    bool isTemplate() const { return template_; }
    void setAccessibilityDescription(std::string text) { description_ = std::move(text); }
    const std::string& accessibilityDescription() const { return description_; }

    // Runs the drawing handler against the current graphics context.
    bool drawInCurrentContext() const { return handler_ && handler_(size_); }

    // The image drawn at `scale` pixels per point, into a bitmap of its size
    // times scale (rounded up); absent when no bitmap can be made. Needs no
    // display.
    std::optional<BitmapContext> render(double scale) const;

private:
    Size size_;
    bool flipped_;
    DrawingHandler handler_;
    bool template_ = false;
    std::string description_;
};

}  // namespace platform
