// SPDX-License-Identifier: MIT
// The tray icon as each kind of host finds and shows it, in one table: the
// item's IconName looked up in its IconThemePath by Qt's own loader and by
// GTK's, and the icon as it shows in the tray of KDE Plasma (which draws it
// in the panel's text colour) on Breeze and Breeze Dark and of waybar (which
// draws it as the file says) with a dark style. Each row runs in the test
// desktop its host needs (scripts/wayland-desktop.sh: sway, or plasma with
// --color-scheme; scripts/test-desktop.sh --plasma: Plasma on X11, where
// KWin 6 offers no screenshot); the others are skipped there.
//
// In a screenshot the artwork is found by its shape: the place and size
// where the pixels' lightness follows the artwork's own mask best, which
// neither another icon nor an empty slot matches. There it must be plainly
// visible: its colour at least 3:1 against what lies around it, as
// non-text contrast asks of a control.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "compositor_screenshot.hpp"
#include "desktop_client.hpp"
#include "png_image.hpp"
#include "x86_64/Icon.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double plainlyVisible = 3.0;
// A mask's correlation with the pixels' lightness at which a place holds
// the artwork; an empty slot and the panel's other icons stay well below.
constexpr double holdsTheArtwork = 0.85;

// The artwork's coverage at n × n pixels, as Kivora draws it.
std::vector<double> artworkMask(int n) {
    platform::Image image = AppIcon::menuImage();
    std::optional<platform::BitmapContext> bitmap = image.render(n / image.size().height);
    std::optional<std::vector<uint8_t>> png = bitmap ? bitmap->pngData() : std::nullopt;
    std::optional<PngImage> decoded = png ? PngImage::decode(*png) : std::nullopt;
    std::vector<double> mask;
    if (!decoded) return mask;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) mask.push_back(decoded->at(x, y).a / 255.0);
    return mask;
}

double channel(int c) {
    double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double luminance(double r, double g, double b) { return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b); }
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

struct Found {
    double score = 0;  // the mask's correlation with the pixels' lightness there
    int x = 0, y = 0, size = 0;
    double ink = 0, around = 0;  // luminance of the artwork's pixels and of the rest of its square
};

// Where in the rectangle the artwork shows best, at any size a panel may
// give it.
Found findArtwork(const PngImage& shot, int left, int top, int width, int height) {
    std::vector<double> light(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgba p = shot.at(left + x, top + y);
            light[static_cast<size_t>(y) * width + x] = luminance(p.r, p.g, p.b);
        }
    Found best;
    for (int n = 14; n <= 32 && n <= height; ++n) {
        std::vector<double> mask = artworkMask(n);
        if (mask.empty()) continue;
        double mean = 0, var = 0;
        for (double m : mask) mean += m;
        mean /= mask.size();
        for (double m : mask) var += (m - mean) * (m - mean);
        for (int y = 0; y + n <= height; ++y)
            for (int x = 0; x + n <= width; ++x) {
                double sum = 0, sum2 = 0, cross = 0;
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) {
                        double l = light[static_cast<size_t>(y + j) * width + x + i];
                        double m = mask[static_cast<size_t>(j) * n + i];
                        sum += l;
                        sum2 += l * l;
                        cross += (m - mean) * l;
                    }
                double lvar = sum2 - sum * sum / (n * n);
                if (lvar <= 1e-9) continue;
                double r = std::abs(cross) / std::sqrt(var * lvar);
                if (r > best.score) best = {r, left + x, top + y, n, 0, 0};
            }
    }
    if (best.size == 0) return best;
    std::vector<double> mask = artworkMask(best.size);
    double ink = 0, inkCount = 0, around = 0, aroundCount = 0;
    for (int j = 0; j < best.size; ++j)
        for (int i = 0; i < best.size; ++i) {
            double m = mask[static_cast<size_t>(j) * best.size + i];
            double l = light[static_cast<size_t>(best.y - top + j) * width + best.x - left + i];
            if (m >= 0.75) {
                ink += l;
                ++inkCount;
            }
            if (m == 0) {
                around += l;
                ++aroundCount;
            }
        }
    best.ink = inkCount ? ink / inkCount : 0;
    best.around = aroundCount ? around / aroundCount : 0;
    return best;
}

std::string describe(const Found& f) {
    return "best match " + std::to_string(f.score) + " at " + std::to_string(f.x) + "," + std::to_string(f.y) + ", " +
           std::to_string(f.size) + " px, contrast " + std::to_string(contrast(f.ink, f.around));
}

// The fraction of the artwork's pixels that a drawn icon covers alike:
// both covered or both not, counted over the pixels either covers.
double sameShape(const std::vector<double>& drawn, const std::vector<double>& artwork) {
    double both = 0, either = 0;
    for (size_t i = 0; i < drawn.size() && i < artwork.size(); ++i) {
        bool a = drawn[i] >= 0.5, b = artwork[i] >= 0.5;
        both += a && b;
        either += a || b;
    }
    return either ? both / either : 0;
}

struct Drawn {
    std::vector<double> coverage;
    double light = 0;  // the mean luminance of its opaque pixels
};

Drawn drawnIcon(const PngImage& image) {
    Drawn out;
    double sum = 0, count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            Rgba p = image.at(x, y);
            out.coverage.push_back(p.a / 255.0);
            if (p.a >= 192) {
                sum += luminance(p.r, p.g, p.b);
                ++count;
            }
        }
    out.light = count ? sum / count : -1;
    return out;
}

std::optional<PngImage> pixbufImage(GdkPixbuf* pixbuf, const fs::path& file) {
    if (!pixbuf || !gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr)) return std::nullopt;
    return PngImage::load(file);
}

const int sizes[] = {16, 22, 24, 32};
const double white = 1.0, black = 0.0;

class TrayIcon : public testing::Test {
protected:
    void SetUp() override {
        scratch = fs::temp_directory_path() / ("kivora-tray-icon-" + std::to_string(getpid()));
        fs::remove_all(scratch);
        fs::create_directories(scratch / "runtime");
        // Readable by the desktop's own uid, as a person's are by their
        // desktop: the icons Kivora writes there are the ones the host loads.
        chmod(scratch.c_str(), 0755);
        chmod((scratch / "runtime").c_str(), 0755);
        std::ofstream(scratch / "kivora.conf");
    }
    void TearDown() override {
        kivora.reset();
        waybar.reset();
        // The screenshot each host's verdict came from, for a person to see.
        const char* keep = std::getenv("KIVORA_TEST_SHOTS_DIR");
        std::error_code error;
        if (keep && fs::exists(scratch / "best.png")) {
            const char* scheme = std::getenv("KIVORA_TEST_PLASMA_SCHEME");
            std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
            name = name.substr(name.find('/') + 1) + (scheme ? std::string("-") + scheme : "") + ".png";
            fs::copy_file(scratch / "best.png", fs::path(keep) / name, fs::copy_options::overwrite_existing, error);
        }
        fs::remove_all(scratch);
    }

    // Kivora in the tray, and what its item tells the host.
    void startKivora() {
        kivora.emplace(std::vector<std::string>{"--autostart"},
                       std::vector<std::string>{"XDG_RUNTIME_DIR=" + (scratch / "runtime").string(),
                                                "XDG_CONFIG_HOME=" + (scratch / "config").string()});
        std::optional<TrayMenu> item = TrayMenu::await(kivora->pid(), 30);
        ASSERT_TRUE(item) << kivora->log();
        iconName = item->itemProperty("IconName").value_or("");
        themePath = item->itemProperty("IconThemePath").value_or("");
        ASSERT_FALSE(iconName.empty());
        ASSERT_FALSE(themePath.empty());
    }

    // waybar's tray at the top, on a dark bar of the style's own; waybar is
    // the StatusNotifier watcher and host under sway.
    void startWaybar() {
        fs::create_directories(scratch / "waybar");
        std::ofstream(scratch / "waybar/config") << R"({"layer": "top", "position": "top", "height": 30, "output": "HEADLESS-1",
            "modules-left": [], "modules-center": [], "modules-right": ["tray"], "tray": {"icon-size": 18, "spacing": 8}})";
        std::ofstream(scratch / "waybar/style.css") << "* { border: none; border-radius: 0; min-height: 0; }\n"
                                                       "window#waybar { background: #1d1f21; }\n";
        // Its own warnings are no fault of Kivora's.
        waybar.emplace(std::vector<std::string>{"-c", (scratch / "waybar/config").string(), "-s",
                                                (scratch / "waybar/style.css").string()},
                       std::vector<std::string>{"G_DEBUG"}, "/usr/bin/waybar");
        ASSERT_TRUE(eventually([] {
            return std::system("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                               "--method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null "
                               "| grep -q true") == 0;
        }, 30)) << waybar->log();
    }

    // The screenshot in which the artwork shows best in the rectangle,
    // within `seconds`: a host draws a new item a moment after it comes.
    Found awaitArtwork(int left, int top, int width, int height, double seconds) {
        Found best;
        eventually([&] {
            std::optional<PngImage> shot = compositorScreenshot(scratch.string(), false);
            if (!shot) return false;
            int w = std::min(width, shot->width() - left), h = std::min(height, shot->height() - top);
            Found f = findArtwork(*shot, left, top, w, h);
            bool shows = f.score >= holdsTheArtwork && contrast(f.ink, f.around) >= plainlyVisible;
            if (shows || f.score > best.score || best.size == 0) {
                best = f;
                // Kept only where a person asked to see it.
                std::error_code error;
                if (std::getenv("KIVORA_TEST_SHOTS_DIR"))
                    fs::copy_file(scratch / "shot.png", scratch / "best.png", fs::copy_options::overwrite_existing, error);
            }
            return shows;
        }, seconds);
        return best;
    }

public:
    // The hosts' checks, named in the table below.
    void qtLoader();
    void gtkLoader();
    void waybarDark();
    void plasmaTray();

protected:
    fs::path scratch;
    std::optional<KivoraProcess> waybar, kivora;
    std::string iconName, themePath;
};

void TrayIcon::qtLoader() {
    ASSERT_NO_FATAL_FAILURE(startWaybar());
    ASSERT_NO_FATAL_FAILURE(startKivora());
    std::string command = std::string(QT_ICON_PROBE) + " '" + themePath + "' '" + iconName + "' '" + scratch.string() + "'";
    for (int n : sizes) command += " " + std::to_string(n);
    ASSERT_EQ(std::system(("QT_QPA_PLATFORM=offscreen " + command + " >" + (scratch / "qt.log").string() + " 2>&1").c_str()), 0)
        << "Qt finds no " << iconName << " in " << themePath;
    for (int n : sizes) {
        std::optional<PngImage> image = PngImage::load((scratch / ("qt-" + std::to_string(n) + ".png")).string());
        ASSERT_TRUE(image) << n;
        ASSERT_EQ(image->width(), n);
        Drawn drawn = drawnIcon(*image);
        EXPECT_GE(sameShape(drawn.coverage, artworkMask(n)), 0.8) << n << " px: Kivora's artwork";
        // Qt draws it as the file says: readable on any panel.
        EXPECT_GE(contrast(drawn.light, white), plainlyVisible) << n << " px, on a light panel";
        EXPECT_GE(contrast(drawn.light, black), plainlyVisible) << n << " px, on a dark panel";
    }
}

void TrayIcon::gtkLoader() {
    ASSERT_NO_FATAL_FAILURE(startWaybar());
    ASSERT_NO_FATAL_FAILURE(startKivora());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkIconTheme* theme = gtk_icon_theme_new();
    const gchar* path[] = {themePath.c_str()};
    gtk_icon_theme_set_search_path(theme, path, 1);
    for (int n : sizes) {
        SCOPED_TRACE(std::to_string(n) + " px");
        GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, iconName.c_str(), n, GTK_ICON_LOOKUP_FORCE_SIZE);
        ASSERT_NE(info, nullptr) << "GTK finds no " << iconName << " in " << themePath;
        EXPECT_TRUE(gtk_icon_info_is_symbolic(info)) << gtk_icon_info_get_filename(info);
        // A host that recolours symbolic icons gets the panel's colour,
        // whichever it is.
        for (double fg : {white, black}) {
            GdkRGBA colour = {fg, fg, fg, 1};
            gboolean symbolic = FALSE;
            GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic(info, &colour, nullptr, nullptr, nullptr, &symbolic, nullptr);
            std::optional<PngImage> image = pixbufImage(pixbuf, scratch / "gtk.png");
            if (pixbuf) g_object_unref(pixbuf);
            ASSERT_TRUE(image);
            EXPECT_TRUE(symbolic);
            Drawn drawn = drawnIcon(*image);
            EXPECT_GE(sameShape(drawn.coverage, artworkMask(n)), 0.8) << "Kivora's artwork";
            EXPECT_NEAR(drawn.light, fg, 0.02) << "recoloured";
        }
        // One that does not (waybar's) gets the file's own colour: readable
        // on any panel.
        GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, nullptr);
        std::optional<PngImage> image = pixbufImage(pixbuf, scratch / "gtk.png");
        if (pixbuf) g_object_unref(pixbuf);
        ASSERT_TRUE(image);
        Drawn drawn = drawnIcon(*image);
        EXPECT_GE(contrast(drawn.light, white), plainlyVisible) << "on a light panel";
        EXPECT_GE(contrast(drawn.light, black), plainlyVisible) << "on a dark panel";
        g_object_unref(info);
    }
    g_object_unref(theme);
}

void TrayIcon::waybarDark() {
    ASSERT_NO_FATAL_FAILURE(startWaybar());
    ASSERT_NO_FATAL_FAILURE(startKivora());
    Found f = awaitArtwork(960, 0, 960, 30, 30);
    EXPECT_GE(f.score, holdsTheArtwork) << describe(f) << "\n" << waybar->log();
    EXPECT_GE(contrast(f.ink, f.around), plainlyVisible) << describe(f);
    std::cout << "waybar, dark: " << describe(f) << "\n";
}

void TrayIcon::plasmaTray() {
    // The panel along the bottom, the tray at its right.
    std::optional<PngImage> before = compositorScreenshot(scratch.string(), false);
    ASSERT_TRUE(before);
    const int left = before->width() / 2, top = before->height() - 80;
    Found empty = findArtwork(*before, left, top, before->width() - left, 80);
    EXPECT_LT(empty.score, holdsTheArtwork) << "before Kivora runs: " << describe(empty);
    ASSERT_NO_FATAL_FAILURE(startKivora());
    Found f = awaitArtwork(left, top, before->width() - left, 80, 40);
    EXPECT_GE(f.score, holdsTheArtwork) << describe(f);
    EXPECT_GE(contrast(f.ink, f.around), plainlyVisible) << describe(f);
    std::cout << compositorName() << ", " << (std::getenv("KIVORA_TEST_PLASMA_SCHEME") ? std::getenv("KIVORA_TEST_PLASMA_SCHEME") : "")
              << ": " << describe(f) << "\n";
}

struct Host {
    const char* id;
    const char* name;
    const char* desktop;  // the test desktop it runs in
    void (TrayIcon::*check)();
};

const Host hosts[] = {
    {"QtLoader", "Qt's own loader (QIcon::fromTheme)", "sway", &TrayIcon::qtLoader},
    {"GtkLoader", "GTK's loader, recolouring and not", "sway", &TrayIcon::gtkLoader},
    {"WaybarDark", "waybar's tray, dark style", "sway", &TrayIcon::waybarDark},
    {"PlasmaTray", "KDE Plasma's tray (KIconLoader), on KWin", "plasma", &TrayIcon::plasmaTray},
    {"PlasmaTrayX11", "KDE Plasma's tray (KIconLoader), on X11", "plasma-x11", &TrayIcon::plasmaTray},
};

void PrintTo(const Host& host, std::ostream* out) { *out << host.name; }

class TrayIconHost : public TrayIcon, public testing::WithParamInterface<Host> {};

TEST_P(TrayIconHost, FindsAndShowsKivorasArtwork) {
    const Host& host = GetParam();
    if (compositorName() != host.desktop) GTEST_SKIP() << host.name << " runs in the " << host.desktop << " desktop";
    (this->*host.check)();
}

INSTANTIATE_TEST_SUITE_P(Hosts, TrayIconHost, testing::ValuesIn(hosts),
                         [](const testing::TestParamInfo<Host>& info) { return std::string(info.param.id); });

}  // namespace
