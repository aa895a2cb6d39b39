// SPDX-License-Identifier: MIT
// Writes the application icon's artwork as SVG through cairo's SVG surface,
// laid out as AppIcon.png lays it out: the vector reference that
// rsvg-convert renders at the icon set's sizes. Usage: icon_svg out.svg
#include <cairo-svg.h>

#include <cstdio>

#include "platform/backend/Drawing.hpp"
#include "x86_64/Icon.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const double s = 1024;
    cairo_surface_t* svg = cairo_svg_surface_create(argv[1], s, s);
    cairo_t* cr = cairo_create(svg);
    platform::DrawingContext ctx = platform::cairo::wrap(cr, 1024, 1024);
    ctx.translate(0, s);
    ctx.scale(1, -1);
    double m = s * 100 / 1024, k = s * 824 / 1024 / 100;
    ctx.translate(m, 0.9 * m);
    ctx.scale(k, k);
    AppIcon::drawApp(ctx);
    cairo_destroy(cr);
    cairo_surface_finish(svg);
    bool ok = cairo_surface_status(svg) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(svg);
    return ok ? 0 : 1;
}
