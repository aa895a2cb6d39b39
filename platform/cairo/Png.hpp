// SPDX-License-Identifier: MIT
// PNG encoding of cairo's premultiplied ARGB32 pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// RGBA, 8 bits a channel, alpha not premultiplied, as PNG wants it.
std::optional<std::vector<uint8_t>> encodePng(const unsigned char* argb32, int width, int height, int stride);

}  // namespace platform
