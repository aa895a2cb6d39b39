// SPDX-License-Identifier: MIT
// The drawing backend (cairo, over image surfaces) as what draws into its
// contexts meets it: text (Pango) and views (the toolkit's). Private to the
// platform layer.
#pragma once

#include <cairo.h>

#include <vector>

#include "platform/Drawing.hpp"

struct platform::DrawingContext::Backend {
    cairo_t* cr = nullptr;
    int deviceWidth = 0;
    int deviceHeight = 0;
    Color fill;
    Color stroke;
    struct Shadow {
        double dx = 0, dy = 0, blur = 0;
        Color color{0, 0, 0, 0};
    } shadow;
    // Contexts under the open transparency layers, innermost last.
    std::vector<cairo_t*> layers;

    ~Backend();
};

namespace platform::cairo {

// A drawing context over cr, whose device is width × height pixels with y
// down; user space is set to y up over it. Takes a reference on cr.
DrawingContext wrap(cairo_t* cr, int width, int height);
// The same over a part of a larger space: user space is that of a y-up
// space `spaceHeight` units tall, of which cr's device (width × height
// units) shows the part whose top-left corner is (left, top), counted y
// down. Drawing there gives the pixels the whole space would have there.
DrawingContext wrapPart(cairo_t* cr, int width, int height, double spaceHeight, double left, double top);

}  // namespace platform::cairo
