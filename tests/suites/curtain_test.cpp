// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "png_image.hpp"
#include "x86_64/Core.hpp"
#include "x86_64/Curtain.hpp"
#include "x86_64/Icon.hpp"

namespace {

PngImage frame(int w, int h, double remain, double hold) {
    std::optional<std::vector<uint8_t>> png = CurtainLook::png(w, h, remain, hold);
    EXPECT_TRUE(png);
    std::optional<PngImage> img = PngImage::decode(png.value_or(std::vector<uint8_t>{}));
    EXPECT_TRUE(img);
    return img.value_or(PngImage());
}

// The pixel on the ring's stroke at an angle (degrees, counter-clockwise
// from +x), in a frame of size w × h.
Rgba onRing(const PngImage& img, double degrees, double radius = CurtainLook::ringRadius) {
    double cx = img.width() * 0.5, cy = img.height() * 0.5 + CurtainLook::ringLift;
    double a = degrees * M_PI / 180;
    return img.atUp(cx + radius * std::cos(a), cy + radius * std::sin(a));
}

TEST(AppIconColor, ConvertsBytesAndIgnoresTheTopByte) {
    platform::Color c = AppIcon::color(0xD59A4D);
    EXPECT_DOUBLE_EQ(c.red, 213 / 255.0);
    EXPECT_DOUBLE_EQ(c.green, 154 / 255.0);
    EXPECT_DOUBLE_EQ(c.blue, 77 / 255.0);
    EXPECT_DOUBLE_EQ(c.alpha, 1.0);
    platform::Color top = AppIcon::color(0xFFD59A4D);
    EXPECT_EQ(top.red, c.red);
    EXPECT_EQ(top.green, c.green);
    EXPECT_EQ(top.blue, c.blue);
    platform::Color half = AppIcon::color(0x000000, 0.5);
    EXPECT_EQ(half.red + half.green + half.blue, 0.0);
    EXPECT_DOUBLE_EQ(half.alpha, 0.5);
}

TEST(CurtainLook, FrameWithTimeRingArcAndCaption) {
    PngImage img = frame(400, 300, 90, 0.4);
    ASSERT_EQ(img.width(), 400);
    ASSERT_EQ(img.height(), 300);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) ASSERT_EQ(img.at(x, y).a, 255) << x << "," << y;
    for (auto [x, y] : {std::pair{0, 0}, {399, 0}, {0, 299}, {399, 299}}) EXPECT_TRUE(near(img.at(x, y), CurtainLook::paper));

    EXPECT_TRUE(near(onRing(img, 90), CurtainLook::accent)) << "top";
    EXPECT_TRUE(near(onRing(img, 0), CurtainLook::accent)) << "right";
    EXPECT_TRUE(near(onRing(img, 180), CurtainLook::ring)) << "left";
    EXPECT_TRUE(near(onRing(img, 270), CurtainLook::ring)) << "bottom";
    // 144° clockwise from the top is -54°; the round cap reaches ~2.3° past it.
    EXPECT_TRUE(near(onRing(img, -48), CurtainLook::accent)) << "just before the arc's end";
    EXPECT_TRUE(near(onRing(img, -62), CurtainLook::ring)) << "just after the arc's end";
    // The stroke spans radii 73 to 79.
    EXPECT_TRUE(near(onRing(img, 180, 73.5), CurtainLook::ring));
    EXPECT_TRUE(near(onRing(img, 180, 78.5), CurtainLook::ring));
    EXPECT_TRUE(near(onRing(img, 180, 71), CurtainLook::paper));
    EXPECT_TRUE(near(onRing(img, 180, 81), CurtainLook::paper));

    // Ink inside the time text's box, soft inside the caption's, whose top
    // edge is 104 below the ring centre; nothing between ring and caption.
    double cy = 150 + CurtainLook::ringLift;
    auto count = [&](uint32_t rgb, int x0, int x1, double top, double bottom) {
        int n = 0;
        for (int x = x0; x < x1; ++x)
            for (double y = bottom; y < top; ++y) n += near(img.atUp(x, y), rgb, 12);
        return n;
    };
    EXPECT_GT(count(CurtainLook::ink, 150, 250, cy + 22, cy - 22), 100);
    EXPECT_GT(count(CurtainLook::soft, 140, 260, cy - 104, cy - 104 - 24), 30);
    EXPECT_EQ(count(CurtainLook::soft, 140, 260, cy - 104 + 18, cy - 104 + 1), 0);
    for (int x = 140; x < 260; ++x)
        for (double y = cy - 103; y < cy - 80; ++y) ASSERT_TRUE(near(img.atUp(x, y), CurtainLook::paper, 2)) << x << "," << y;
}

TEST(CurtainLook, JapaneseCaptionHasGlyphs) {
    platform::AttributedString caption("長押しで解除", CurtainLook::font(16, "Regular"), AppIcon::color(CurtainLook::soft));
    EXPECT_EQ(caption.unknownGlyphs(), 0);
    EXPECT_GT(caption.size().width, 16 * 5);
}

TEST(CurtainLook, HoldArcCases) {
    struct Case { double hold; bool top, right, bottom, left; } cases[] = {
        {0, false, false, false, false},
        {-0.5, false, false, false, false},
        {std::nan(""), false, false, false, false},
        {0.3, true, true, false, false},
        {0.6, true, true, true, false},
        {1, true, true, true, true},
        {1.7, true, true, true, true},
        {INFINITY, true, true, true, true},
    };
    for (const Case& c : cases) {
        PngImage img = frame(400, 300, 5, c.hold);
        bool got[] = {near(onRing(img, 90), CurtainLook::accent), near(onRing(img, 0), CurtainLook::accent),
                      near(onRing(img, 270), CurtainLook::accent), near(onRing(img, 180), CurtainLook::accent)};
        EXPECT_EQ(got[0], c.top) << c.hold;
        EXPECT_EQ(got[1], c.right) << c.hold;
        EXPECT_EQ(got[2], c.bottom) << c.hold;
        EXPECT_EQ(got[3], c.left) << c.hold;
        if (!c.top) {
            EXPECT_TRUE(near(onRing(img, 90), CurtainLook::ring)) << c.hold;
        }
    }
}

TEST(CurtainLook, NegativeRemainLooksLikeZero) {
    EXPECT_TRUE(frame(400, 300, -30, 0.2) == frame(400, 300, 0, 0.2));
    EXPECT_FALSE(frame(400, 300, 1, 0.2) == frame(400, 300, 0, 0.2));
}

TEST(CurtainLook, FullHdRingCentre) {
    PngImage img = frame(1920, 1080, 120, 0);
    // Centre (960, 554) y up: the track at radius 76 all round, paper inside
    // and outside the 73..79 stroke.
    for (double deg : {0.0, 90.0, 180.0, 270.0}) {
        double a = deg * M_PI / 180;
        EXPECT_TRUE(near(img.atUp(960 + 76 * std::cos(a), 554 + 76 * std::sin(a)), CurtainLook::ring)) << deg;
        EXPECT_TRUE(near(img.atUp(960 + 71 * std::cos(a), 554 + 71 * std::sin(a)), CurtainLook::paper)) << deg;
        EXPECT_TRUE(near(img.atUp(960 + 81.5 * std::cos(a), 554 + 81.5 * std::sin(a)), CurtainLook::paper)) << deg;
    }
}

TEST(CurtainLook, SmallFrameIsClippedNotRefused) {
    PngImage img = frame(100, 100, 61, 0.5);
    EXPECT_EQ(img.width(), 100);
    EXPECT_EQ(img.height(), 100);
}

bool inside(const platform::Rect& r, double x, double y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// All a curtain draws on the screen when it is not exposed is the ring's
// rectangle, and where it is, only the two: everything else must be paper.
TEST(CurtainLook, EverythingButPaperLiesInTheRingAndCaptionRectangles) {
    struct Case { int w, h; double remain, hold; } cases[] = {
        {400, 300, 90, 0.4}, {400, 300, 5999, 1}, {401, 301, 600, 0.999}, {1920, 1080, 5999, 0.5},
        {1920, 1080, 488, 0.125}, {3840, 2160, 0, 0},
    };
    for (const Case& c : cases) {
        PngImage img = frame(c.w, c.h, c.remain, c.hold);
        platform::Rect ring = CurtainLook::ringRect(c.w, c.h), caption = CurtainLook::captionRect(c.w, c.h);
        for (platform::Rect r : {ring, caption}) {
            EXPECT_EQ(r.x, std::floor(r.x));
            EXPECT_EQ(r.y, std::floor(r.y));
            EXPECT_EQ(r.width, std::floor(r.width));
            EXPECT_EQ(r.height, std::floor(r.height));
        }
        EXPECT_TRUE(ring.y >= caption.y + caption.height) << "apart, the caption under the ring";
        int outside = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                double yUp = c.h - 1 - y + 0.5, xc = x + 0.5;
                if (inside(ring, xc, yUp) || inside(caption, xc, yUp)) continue;
                outside += !near(img.at(x, y), CurtainLook::paper, 0);
            }
        EXPECT_EQ(outside, 0) << c.w << "x" << c.h << " " << c.remain << " " << c.hold;
    }
}

// Every time text a cleaning can show, and more, fits the ring's rectangle
// centred where the frame draws it.
TEST(CurtainLook, RingRectangleHoldsEveryTimeUpTo9959) {
    platform::Rect ring = CurtainLook::ringRect(1920, 1080);
    double cx = 960, cy = 540 + CurtainLook::ringLift;
    EXPECT_LE(ring.x, cx - CurtainLook::ringRadius - CurtainLook::lineWidth / 2 - 1);
    EXPECT_GE(ring.x + ring.width, cx + CurtainLook::ringRadius + CurtainLook::lineWidth / 2 + 1);
    double widest = 0, tallest = 0;
    for (int s = 0; s < 100 * 60; ++s) {
        std::string text = Core::mmss(s);
        ASSERT_LE(text.size(), CurtainLook::ringTextLongest) << text;
        platform::TextSize t = platform::AttributedString(text, CurtainLook::font(CurtainLook::timeSize, "Medium"),
                                                          AppIcon::color(CurtainLook::ink), CurtainLook::timeKerning)
                                   .size();
        widest = std::max(widest, t.width);
        tallest = std::max(tallest, t.height);
    }
    EXPECT_LE(cx + widest / 2, ring.x + ring.width);
    EXPECT_GE(cx - widest / 2, ring.x);
    EXPECT_LE(cy + tallest / 2, ring.y + ring.height);
    EXPECT_GE(cy - tallest / 2, ring.y);
}

// On a screen scaled to 200 % the frame is drawn at device pixels: the 6-point
// stroke is 12 solid device pixels with no blurred edge.
TEST(CurtainLook, AtTwiceTheScaleTheStrokeIsTwelveSolidPixels) {
    std::optional<platform::BitmapContext> bitmap = platform::BitmapContext::create(400, 300, 2);
    ASSERT_TRUE(bitmap);
    CurtainLook::draw(bitmap->context(), 400, 300, 90, 0);
    std::optional<PngImage> img = PngImage::decode(bitmap->pngData().value_or(std::vector<uint8_t>{}));
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width(), 800);
    // Leftwards from the ring centre (200, 164 y up), along its row.
    int row = 600 - 2 * 164;
    // The circle is drawn as curves a tenth of a pixel close to it: an edge
    // pixel may be a level or two off.
    int solid = 0, partial = 0;
    for (int x = 2 * 200 - 2 * 85; x < 2 * 200 - 2 * 65; ++x) {
        Rgba p = img->at(x, row);
        if (near(p, CurtainLook::ring, 2)) ++solid;
        else if (!near(p, CurtainLook::paper, 2)) ++partial;
    }
    EXPECT_EQ(solid, 12);
    EXPECT_EQ(partial, 0);
}

TEST(CurtainLook, ImpossibleSizesGiveNoPicture) {
    for (auto [w, h] : {std::pair<int64_t, int64_t>{0, 10}, {10, 0}, {-1, 10}, {20000, 10}, {10000, 10000}})
        EXPECT_FALSE(CurtainLook::png(w, h, 0, 0)) << w << "x" << h;
}

}  // namespace
