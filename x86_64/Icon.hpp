// The application icon, drawn by code, and what is made from it.
#pragma once

#include <cstdint>

#include "platform/Drawing.hpp"

namespace AppIcon {

// An sRGB colour from 0xRRGGBB; bits 24 to 31 are ignored.
platform::Color color(uint32_t rgb, double alpha = 1.0);

}  // namespace AppIcon
