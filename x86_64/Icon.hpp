// SPDX-License-Identifier: MIT
// The application icon, drawn by code, and what is made from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Drawing.hpp"
#include "platform/Event.hpp"
#include "platform/Image.hpp"

namespace AppIcon {

// An sRGB colour from 0xRRGGBB; bits 24 to 31 are ignored.
platform::Color color(uint32_t rgb, double alpha = 1.0);

inline constexpr uint32_t tile = 0xF5F4F0;
inline constexpr uint32_t outline = 0x8A5A24;
inline constexpr uint32_t faces = 0xF0E4D1;
inline constexpr uint32_t sparkles = 0x1D1A15;

using Face = std::array<platform::Point, 4>;
using Cube = std::array<Face, 3>;

// The top, left and right faces of an isometric cube with its top corner at
// (x, y) and an edge of horizontal extent s, on a y-down canvas.
Cube cubeFaces(double x, double y, double s);

// Fills a four-pointed sparkle of point radius r centred at (x, y) with the
// current fill colour: four quadratic curves from point to point, each
// drawn towards the centre by its control point, sparkleControl × r off
// the centre on both axes.
inline constexpr double sparkleControl = 0.16;
void sparkle(platform::DrawingContext& ctx, double x, double y, double r);

// The whole artwork, on a 100-unit canvas with y down.
void drawApp(platform::DrawingContext& ctx);

// The icon as an n × n PNG; absent when no bitmap can be made.
std::optional<std::vector<uint8_t>> png(int64_t n);

// The pixel sizes of the icon set, single and double resolution.
inline constexpr std::array<int64_t, 5> baseSizes{16, 32, 128, 256, 512};

// Writes the ten files of the icon set into dir, making it and its parents.
// Stops at the first file that cannot be written, with error naming it and
// the reason; the files written before it stay.
bool writeIconset(const std::string& dir, std::string& error);

// The 18 × 18 point tray image: the block's outline and one sparkle, on
// the 100-unit canvas scaled to 18 points.
inline constexpr double menuScale = 0.18;
inline constexpr double menuBlockX = 40, menuBlockY = 30, menuBlockEdge = 26;
inline constexpr double menuLineWidth = 8;
inline constexpr double menuSparkleX = 82, menuSparkleY = 18, menuSparkleRadius = 16;
platform::Image menuImage();

}  // namespace AppIcon
