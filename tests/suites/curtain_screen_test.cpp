// SPDX-License-Identifier: MIT
// What a curtain puts on the screen is its frame, pixel for pixel: curtain
// windows on every screen, driven to fixed values, against CurtainLook.draw
// of the same values into a bitmap of the screen's device size. Runs on the
// screens the test desktop gives it (one or two, scaled when GDK_SCALE says
// so).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend/Drawing.hpp"
#include "x86_64/Curtain.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; a picture that is right comes within a
// frame or two.
constexpr double patience = 20;

struct Shot {
    int x = 0, y = 0, width = 0, height = 0;  // device pixels on the root window
    std::vector<uint32_t> rgb;                // 0xRRGGBB, rows top down
};

int scaleFactor() {
    const char* s = std::getenv("GDK_SCALE");
    return s && std::atoi(s) > 1 ? std::atoi(s) : 1;
}

// The size the desktop gives text (GDK_DPI_SCALE in the variants), which
// the curtain on screen follows.
double textScale() {
    GdkScreen* screen = gdk_screen_get_default();
    double dpi = screen ? gdk_screen_get_resolution(screen) : -1;
    return dpi > 0 ? dpi / 96 : 1;
}

Shot reference(const platform::Screen& screen, double remain, double hold) {
    int scale = scaleFactor();
    std::optional<platform::BitmapContext> bitmap = platform::BitmapContext::create(
        static_cast<int64_t>(screen.frame.width), static_cast<int64_t>(screen.frame.height), scale);
    Shot shot{int(screen.frame.x) * scale, int(screen.frame.y) * scale, int(screen.frame.width) * scale,
              int(screen.frame.height) * scale, {}};
    if (!bitmap) return shot;
    CurtainLook::draw(bitmap->context(), screen.frame.width, screen.frame.height, remain, hold, textScale());
    cairo_surface_t* s = cairo_get_target(bitmap->context().backend().cr);
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    shot.rgb.resize(size_t(shot.width) * size_t(shot.height));
    for (int y = 0; y < shot.height; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + ptrdiff_t(y) * stride);
        for (int x = 0; x < shot.width; ++x) shot.rgb[size_t(y) * size_t(shot.width) + size_t(x)] = row[x] & 0xFFFFFF;
    }
    return shot;
}

// The root window's pixels where `like` lies.
Shot screenshot(Display* dpy, const Shot& like) {
    Shot shot{like.x, like.y, like.width, like.height, {}};
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), like.x, like.y, unsigned(like.width), unsigned(like.height),
                            AllPlanes, ZPixmap);
    if (!img) return shot;
    shot.rgb.resize(size_t(like.width) * size_t(like.height));
    bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
                  img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
    for (int y = 0; y < like.height; ++y) {
        uint32_t* out = &shot.rgb[size_t(y) * size_t(like.width)];
        const uint32_t* row = reinterpret_cast<const uint32_t*>(img->data + ptrdiff_t(y) * img->bytes_per_line);
        for (int x = 0; x < like.width; ++x) out[x] = uint32_t(direct ? row[x] : XGetPixel(img, x, y)) & 0xFFFFFF;
    }
    XDestroyImage(img);
    return shot;
}

// The part of a shot inside a rectangle of a screen's view (y up, units).
Shot crop(const Shot& whole, const platform::Rect& r) {
    int scale = scaleFactor();
    int left = int(r.x) * scale, top = (whole.height / scale - int(r.y + r.height)) * scale;
    Shot part{whole.x + left, whole.y + top, int(r.width) * scale, int(r.height) * scale, {}};
    part.rgb.reserve(size_t(part.width) * size_t(part.height));
    for (int y = 0; y < part.height; ++y)
        for (int x = 0; x < part.width; ++x) part.rgb.push_back(whole.rgb[size_t(top + y) * size_t(whole.width) + size_t(left + x)]);
    return part;
}

// Empty when equal; else how many pixels differ and the first of them.
std::string difference(const Shot& got, const Shot& want) {
    if (got.rgb.size() != want.rgb.size()) return "no screenshot";
    size_t count = 0, first = 0;
    for (size_t i = 0; i < got.rgb.size(); ++i) {
        if (got.rgb[i] != want.rgb[i] && count++ == 0) first = i;
    }
    if (count == 0) return "";
    char text[160];
    std::snprintf(text, sizeof text, "%zu pixels differ; the first at (%zu, %zu) is %06x, the frame has %06x", count,
                  first % size_t(want.width), first / size_t(want.width), got.rgb[first], want.rgb[first]);
    return text;
}

void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

class CurtainOnScreen : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override {
        dpy = XOpenDisplay(nullptr);
        ASSERT_TRUE(dpy);
        screens = platform::Screen::screens();
        ASSERT_FALSE(screens.empty());
    }
    void TearDown() override {
        for (auto& w : windows) {
            w->orderOut();
            w->close();
        }
        windows.clear();
        pump();
        if (dpy) XCloseDisplay(dpy);
    }

    void show(double remain, double hold) {
        for (const platform::Screen& screen : screens) {
            windows.push_back(std::make_unique<CurtainWindow>(screen));
            windows.back()->view().setRemain(remain);
            windows.back()->view().setHold(hold);
            windows.back()->orderFrontRegardless();
        }
    }
    void set(double remain, double hold) {
        for (auto& w : windows) {
            w->view().setRemain(remain);
            w->view().setHold(hold);
        }
    }

    // Runs the main loop until every screen shows the frame of these values;
    // what differs, screen by screen, when it never does.
    std::string awaitFrames(double remain, double hold) {
        std::vector<Shot> want;
        for (const platform::Screen& screen : screens) want.push_back(reference(screen, remain, hold));
        auto end = Clock::now() + std::chrono::duration<double>(patience);
        std::string why;
        do {
            pump();
            XSync(dpy, False);
            why.clear();
            for (size_t i = 0; i < want.size(); ++i) {
                std::string d = difference(screenshot(dpy, want[i]), want[i]);
                if (!d.empty()) why += "screen " + std::to_string(i) + ": " + d + "\n";
            }
            if (why.empty()) return why;
            g_usleep(10000);
        } while (Clock::now() < end);
        return why;
    }

    Display* dpy = nullptr;
    std::vector<platform::Screen> screens;
    std::vector<std::unique_ptr<CurtainWindow>> windows;
};

// The variants that choose a text size get it: the frames compared below
// are then those of that size, not the default's twice.
TEST_F(CurtainOnScreen, TheTextSizeIsTheDesktopsChoice) {
    const char* chosen = std::getenv("GDK_DPI_SCALE");
    EXPECT_DOUBLE_EQ(textScale(), chosen ? std::atof(chosen) : 1.0);
    if (chosen && std::atof(chosen) > 1) {
        platform::Screen s = platform::Screen::screens().at(0);
        platform::Rect big = CurtainLook::ringRect(s.frame.width, s.frame.height, textScale());
        platform::Rect plain = CurtainLook::ringRect(s.frame.width, s.frame.height);
        EXPECT_GT(big.width, plain.width * 1.4);
        // The whole layout still lies on the screen.
        platform::Rect caption = CurtainLook::captionRect(s.frame.width, s.frame.height, textScale());
        EXPECT_GE(caption.y, 0);
        EXPECT_LE(big.y + big.height, s.frame.height);
        EXPECT_GE(caption.x, 0);
        EXPECT_LE(caption.x + caption.width, s.frame.width);
    }
}

TEST_F(CurtainOnScreen, ShowsTheFrameOfItsValues) {
    struct Step {
        double remain, hold;
    } steps[] = {
        {90, 0},      // mapped: the expose draws ring and caption
        {90, 0.4},    // the arc grows
        {89.2, 0.4},  // the same text and arc: nothing to draw
        {59.5, 0.4},  // the text changes: 1:00
        {59.5, 0},    // the arc goes
        {5, 1},       // a closed circle
    };
    show(steps[0].remain, steps[0].hold);
    for (const Step& s : steps) {
        set(s.remain, s.hold);
        EXPECT_EQ(awaitFrames(s.remain, s.hold), "") << "remain " << s.remain << ", hold " << s.hold;
    }
}

TEST_F(CurtainOnScreen, AWindowMappedOverTheRingLeavesNoHole) {
    show(75, 0.25);
    ASSERT_EQ(awaitFrames(75, 0.25), "");
    // Another client's popup over the ring of the first screen, as a
    // notification would map.
    int scale = scaleFactor();
    int cx = int((screens[0].frame.x + screens[0].frame.width / 2) * scale);
    int cy = int((screens[0].frame.y + screens[0].frame.height / 2 - CurtainLook::ringLift) * scale);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xFFFFFF;
    Window popup = XCreateWindow(other, DefaultRootWindow(other), cx - 150 * scale, cy - 150 * scale, unsigned(300 * scale),
                                 unsigned(300 * scale), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &a);
    platform::Rect ring = CurtainLook::ringRect(screens[0].frame.width, screens[0].frame.height, textScale());
    Shot want = crop(reference(screens[0], 75, 0.25), ring);
    auto mapped = Clock::now();
    XMapRaised(other, popup);
    XSync(other, False);
    // The curtain raises itself over it and paints what it gets back: the
    // ring first (only that is looked at while waiting), then everything.
    auto end = mapped + std::chrono::duration<double>(patience);
    bool back = false;
    while (!(back = difference(screenshot(dpy, want), want).empty()) && Clock::now() < end) {
        pump();
        XSync(dpy, False);
    }
    EXPECT_TRUE(back) << difference(screenshot(dpy, want), want);
    std::printf("ring and text back %.0f ms after the map\n",
                std::chrono::duration<double, std::milli>(Clock::now() - mapped).count());
    EXPECT_EQ(awaitFrames(75, 0.25), "");
    XDestroyWindow(other, popup);
    XCloseDisplay(other);
}

}  // namespace
