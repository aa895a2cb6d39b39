// SPDX-License-Identifier: MIT
#include "Icon.hpp"

#include <string_view>

#include "platform/Files.hpp"
#include "platform/Text.hpp"
#include "platform/Translation.hpp"

namespace AppIcon {

// Draws the app's artwork from plain geometry and turns it into PNG bytes, a folder of icon files
// or a small tray image. The cube and sparkle helpers work in the context's current units, so
// drawApp and menuImage share them. writeIconset asks png for each pixel size, and png sets the
// flip, shadow and scale before drawApp runs.
platform::Color color(uint32_t rgb, double alpha) {
    return {static_cast<double>((rgb >> 16) & 0xFF) / 255.0, static_cast<double>((rgb >> 8) & 0xFF) / 255.0,
            static_cast<double>(rgb & 0xFF) / 255.0, alpha};
}

// The three faces meet at (x, y + s). With (44, 34, 19), h is 9.5, they meet at (44, 53) and the
// cube spans x 25 to 63 and y 34 to 72.
Cube cubeFaces(double x, double y, double s) {
    double h = 0.5 * s;
    return {{
        {{{x, y}, {x + s, y + h}, {x, y + s}, {x - s, y + h}}},
        {{{x - s, y + h}, {x, y + s}, {x, y + 2 * s}, {x - s, y + 1.5 * s}}},
        {{{x + s, y + h}, {x, y + s}, {x, y + 2 * s}, {x + s, y + 1.5 * s}}},
    }};
}

void sparkle(platform::DrawingContext& ctx, double x, double y, double r) {
    // For r = 13 this is 2.08. At half of r the sides would be straight; the smaller value bends
    // them inwards.
    double f = sparkleControl * r;
    ctx.moveTo(x, y - r);
    ctx.addQuadCurveTo(x + f, y - f, x + r, y);
    ctx.addQuadCurveTo(x + f, y + f, x, y + r);
    ctx.addQuadCurveTo(x - f, y + f, x - r, y);
    ctx.addQuadCurveTo(x - f, y - f, x, y - r);
    ctx.closePath();
    ctx.fillPath();
}

namespace {

// Only lays down the path; the caller fills or strokes it.
void addFace(platform::DrawingContext& ctx, const Face& face) {
    ctx.moveTo(face[0].x, face[0].y);
    for (size_t i = 1; i < face.size(); ++i) ctx.addLineTo(face[i].x, face[i].y);
    ctx.closePath();
}

}  // namespace

void drawApp(platform::DrawingContext& ctx) {
    ctx.addRoundedRect(0, 0, 100, 100, 22.5, 22.5);
    ctx.setFillColor(color(tile));
    ctx.fillPath();

    ctx.setLineJoin(platform::LineJoin::round);
    ctx.setLineCap(platform::LineCap::round);
    ctx.setLineWidth(4.5);
    ctx.setStrokeColor(color(outline));
    ctx.setFillColor(color(faces));
    // Each face is finished before the next: a later fill covers the inner
    // half of the shared edge and its own stroke redraws it.
    for (const Face& face : cubeFaces(44, 34, 19)) {
        addFace(ctx, face);
        ctx.fillThenStrokePath();
    }

    ctx.setFillColor(color(sparkles));
    sparkle(ctx, 75, 25, 13);
    sparkle(ctx, 84, 47, 7);
}

std::optional<std::vector<uint8_t>> png(int64_t n) {
    std::optional<platform::BitmapContext> bitmap = platform::BitmapContext::create(n, n);
    if (!bitmap) return std::nullopt;
    platform::DrawingContext& ctx = bitmap->context();
    double s = static_cast<double>(n);
    ctx.translate(0, s);
    ctx.scale(1, -1);
    ctx.setShadow(0, -0.01 * s, 0.02 * s, color(0x000000, 0.3));
    // The layer makes the shadow fall from the finished artwork, not from each fill and stroke.
    ctx.beginTransparencyLayer();
    // Margin and artwork add up to the full width: for n = 512, m is 50 and k is 4.12, so 50 + 412
    // + 50. The shift down is only 45, which leaves 55 below.
    double m = s * 100 / 1024, k = s * 824 / 1024 / 100;
    ctx.translate(m, 0.9 * m);
    ctx.scale(k, k);
    drawApp(ctx);
    ctx.endTransparencyLayer();
    return bitmap->pngData();
}

bool writeIconset(const std::string& dir, std::string& error) {
    // A folder that cannot be made would show only as a missing one at the
    // first file; its own reason is the one to give.
    std::string why;
    if (!platform::createDirectories(dir, why)) {
        error = platform::format(platform::tr("フォルダー %s を作れません: %s"), dir.c_str(), why.c_str());
        return false;
    }
    for (int64_t b : baseSizes) {
        std::string base = dir + "/icon_" + std::to_string(b) + "x" + std::to_string(b);
        for (auto [path, n] : {std::pair{base + ".png", b}, {base + "@2x.png", 2 * b}}) {
            std::optional<std::vector<uint8_t>> data = png(n);
            // The reason is set beforehand for a failed drawing: without data the test below stops
            // before writeFile, which would otherwise supply its own.
            std::string why = platform::tr("アイコンを描けません");
            if (!data || !platform::writeFile(path, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), why)) {
                error = platform::format(platform::tr("%s に書き込めません: %s"), path.c_str(), why.c_str());
                return false;
            }
        }
    }
    return true;
}

platform::Image menuImage() {
    platform::Image image({18, 18}, true, [](platform::Size) {
        platform::GraphicsContext* g = platform::GraphicsContext::current();
        if (!g) return false;
        platform::DrawingContext& ctx = g->drawingContext();
        // Later lengths are in canvas units: the line width of 8 comes out as 1.44 points.
        ctx.scale(menuScale, menuScale);
        ctx.setLineCap(platform::LineCap::round);
        ctx.setLineJoin(platform::LineJoin::round);
        ctx.setStrokeColor(color(0x000000));
        ctx.setLineWidth(menuLineWidth);
        for (const Face& face : cubeFaces(menuBlockX, menuBlockY, menuBlockEdge)) {
            addFace(ctx, face);
            ctx.strokePath();
        }
        ctx.setFillColor(color(0x000000));
        sparkle(ctx, menuSparkleX, menuSparkleY, menuSparkleRadius);
        return true;
    });
    image.setTemplate(true);
    image.setAccessibilityDescription(platform::tr("ぽろりんかん"));
    return image;
}

}  // namespace AppIcon
