// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>

#include "platform/Text.hpp"
#include "png_image.hpp"
#include "x86_64/Icon.hpp"

namespace {

namespace fs = std::filesystem;

// Points are compared by position, so a face passes only if its corners come in the listed order
// as well as at the listed places. The list sets how many corners are read and must be no longer
// than the face.
void expectFace(const AppIcon::Face& face, std::initializer_list<std::pair<double, double>> points) {
    size_t i = 0;
    for (auto [x, y] : points) {
        EXPECT_DOUBLE_EQ(face[i].x, x) << "point " << i;
        EXPECT_DOUBLE_EQ(face[i].y, y) << "point " << i;
        ++i;
    }
}

TEST(AppIcon, CubeFaces) {
    // The arguments are the top corner's x and y and the half-width. For (44, 34, 19) the top face
    // spans 44 ± 19 across and is 19 high, so its side corners sit at 34 + 9.5 = 43.5. The two
    // side faces drop a further 19, from 53 to 72 at the front.
    AppIcon::Cube small = AppIcon::cubeFaces(0, 0, 2);
    expectFace(small[0], {{0, 0}, {2, 1}, {0, 2}, {-2, 1}});
    expectFace(small[1], {{-2, 1}, {0, 2}, {0, 4}, {-2, 3}});
    expectFace(small[2], {{2, 1}, {0, 2}, {0, 4}, {2, 3}});
    AppIcon::Cube app = AppIcon::cubeFaces(44, 34, 19);
    expectFace(app[0], {{44, 34}, {63, 43.5}, {44, 53}, {25, 43.5}});
    expectFace(app[1], {{25, 43.5}, {44, 53}, {44, 72}, {25, 62.5}});
    expectFace(app[2], {{63, 43.5}, {44, 53}, {44, 72}, {63, 62.5}});
    AppIcon::Cube menu = AppIcon::cubeFaces(40, 30, 26);
    expectFace(menu[0], {{40, 30}, {66, 43}, {40, 56}, {14, 43}});
    expectFace(menu[2], {{66, 43}, {40, 56}, {40, 82}, {66, 69}});
}

// A sparkle of radius 10 drawn alone, 1 px a unit: its points and its
// pinched sides, filled in the current colour and never stroked.
TEST(AppIcon, SparkleShape) {
    auto bitmap = platform::BitmapContext::create(100, 100);
    platform::DrawingContext& ctx = bitmap->context();
    ctx.translate(0, 100);
    ctx.scale(1, -1);
    ctx.setFillColor(AppIcon::color(0x123456));
    // Red and a width of 6 are there to show up a stray stroke: it would reach 3 px past the
    // outline, over the probes that lie 2 px beyond the tips.
    ctx.setStrokeColor(AppIcon::color(0xFF0000));
    ctx.setLineWidth(6);
    AppIcon::sparkle(ctx, 50, 50, 10);
    std::optional<PngImage> img = PngImage::decode(*bitmap->pngData());
    ASSERT_TRUE(img);
    // The tips are 10 from the centre. (54, 46) is 4 + 4 = 8 away along the axes, so a
    // straight-sided diamond would cover it and only a pinched side leaves it empty.
    struct Case { int x, y; bool inside; } cases[] = {
        {50, 50, true}, {50, 44, true}, {55, 50, true}, {50, 55, true}, {44, 50, true},
        {50, 38, false}, {62, 50, false}, {50, 62, false}, {38, 50, false},
        // Half-way along a side the shape is pinched to the control offset (1.6).
        {54, 46, false}, {46, 54, false}, {51, 49, true},
    };
    for (const Case& c : cases) {
        Rgba p = img->at(c.x, c.y);
        if (c.inside) {
            EXPECT_TRUE(near(p, 0x123456)) << c.x << "," << c.y;
        } else {
            EXPECT_EQ(p.a, 0) << c.x << "," << c.y;
        }
    }
}

TEST(AppIcon, Png1024Layout) {
    std::optional<std::vector<uint8_t>> bytes = AppIcon::png(1024);
    ASSERT_TRUE(bytes);
    std::optional<PngImage> img = PngImage::decode(*bytes);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width(), 1024);
    for (auto [x, y] : {std::pair{0, 0}, {1023, 0}, {0, 1023}, {1023, 1023}}) EXPECT_EQ(img->at(x, y).a, 0);
    // The tile spans x 100 to 924 and y 90 to 914, within a pixel.
    EXPECT_TRUE(near(img->at(101, 512), AppIcon::tile));
    EXPECT_TRUE(near(img->at(922, 512), AppIcon::tile));
    EXPECT_TRUE(near(img->at(512, 91), AppIcon::tile));
    EXPECT_TRUE(near(img->at(512, 912), AppIcon::tile));
    // These probes lie 2 px outside the tile. The bound is half alpha, not zero, which leaves room
    // for the shadow around the edge.
    EXPECT_LT(img->at(98, 512).a, 128);
    EXPECT_LT(img->at(926, 512).a, 128);
    EXPECT_LT(img->at(512, 88).a, 128);
    // Outline on the left face's outer edge (x 25 on the canvas), face
    // colour inside the top face, sparkle colour at the large sparkle.
    auto px = [](double u) { return static_cast<int>(100 + u * 8.24); };
    // The tile's 824 px hold 100 canvas units, so a unit is 8.24 px, counted from the tile's
    // corner. py(53) is 90 + 436.72, cut to row 526.
    auto py = [](double v) { return static_cast<int>(90 + v * 8.24); };
    // The left edge runs from v 43.5 to 62.5, so 53 is about its middle, clear of the corners.
    EXPECT_TRUE(near(img->at(px(25), py(53)), AppIcon::outline));
    EXPECT_TRUE(near(img->at(px(44), py(43.5)), AppIcon::faces));
    EXPECT_TRUE(near(img->at(px(75), py(25)), AppIcon::sparkles));
    EXPECT_TRUE(near(img->at(px(10), py(50)), AppIcon::tile));
    // The shadow: partly transparent black just under the bottom edge,
    // nothing far below.
    Rgba under = img->at(512, 920);
    EXPECT_GT(under.a, 10);
    EXPECT_LT(under.a, 100);
    EXPECT_LT(under.r + under.g + under.b, 30);
    EXPECT_EQ(img->at(512, 1000).a, 0);
    // Row 920 is 6 px below the tile and row 86 only 4 px above it, so a shadow spread evenly
    // would be stronger at the top and fail here.
    EXPECT_GT(img->at(512, 920).a, img->at(512, 86).a);  // it falls below, not above
}

TEST(AppIcon, Png64) {
    std::optional<std::vector<uint8_t>> bytes = AppIcon::png(64);
    ASSERT_TRUE(bytes);
    EXPECT_GE(bytes->size(), 201u);
    std::optional<PngImage> img = PngImage::decode(*bytes);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), 64);
    EXPECT_EQ(img->height(), 64);
    // A size of zero gives no bytes at all, not an empty image.
    EXPECT_FALSE(AppIcon::png(0));
}

TEST(AppIcon, MenuImage) {
    platform::Image image = AppIcon::menuImage();
    EXPECT_EQ(image.size().width, 18.0);
    EXPECT_EQ(image.size().height, 18.0);
    EXPECT_TRUE(image.isTemplate());
    EXPECT_TRUE(image.isFlipped());
    EXPECT_EQ(image.accessibilityDescription(), "ぽろりんかん");
    for (double scale : {1.0, 2.0, 4.0}) {
        std::optional<platform::BitmapContext> bitmap = image.render(scale);
        ASSERT_TRUE(bitmap) << scale;
        EXPECT_EQ(bitmap->width(), static_cast<int64_t>(18 * scale));
    }
    std::optional<PngImage> img = PngImage::decode(*image.render(4)->pngData());
    ASSERT_TRUE(img);
    // 0.18 pt a canvas unit, 4 px a point: 0.72 px a unit.
    auto at = [&](double u, double v) { return img->at(static_cast<int>(u * 0.72), static_cast<int>(v * 0.72)); };
    // The menu cube has its top corner at (40, 30) and a half-width of 26, so its left edge is at
    // 40 - 26 = 14, from v 43 to 69, with 56 as the middle. The front edge runs from 56 to 82,
    // with 69 as the middle.
    EXPECT_EQ(at(14, 56).a, 255) << "the block's left edge";
    EXPECT_EQ(at(40, 69).a, 255) << "the front edge";
    EXPECT_EQ(at(82, 18).a, 255) << "the sparkle";
    EXPECT_EQ(at(40, 43).a, 0) << "inside the top face";
    // This is about the centre of the left face. Only lines and the sparkle are drawn in the menu
    // image, so faces stay transparent.
    EXPECT_EQ(at(27, 62).a, 0) << "inside the left face";
    EXPECT_EQ(at(90, 70).a, 0) << "no tile";
    Rgba edge = at(14, 56);
    EXPECT_EQ(edge.r + edge.g + edge.b, 0);
}

TEST(AppIcon, MenuImageWithoutAContextDrawsNothing) {
    // The result below means something only if no context is current, so a context left over from
    // elsewhere stops the test here.
    ASSERT_EQ(platform::GraphicsContext::current(), nullptr);
    EXPECT_FALSE(AppIcon::menuImage().drawInCurrentContext());
}

class Iconset : public testing::Test {
protected:
    // The process id keeps test processes running side by side apart. The folder is only named,
    // not made: the fresh-path test relies on that, and the others make what they need.
    void SetUp() override { dir = fs::temp_directory_path() / ("kivora-icons-" + std::to_string(getpid())); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(Iconset, WritesTheTenFilesOnAFreshNestedPath) {
    fs::path target = dir / "a" / "b.iconset";
    std::string error;
    // The second run writes over the first one's files, which must succeed and leave the same ten.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(AppIcon::writeIconset(target.string(), error)) << error;
        std::map<std::string, int> sizes = {
            {"icon_16x16.png", 16}, {"icon_16x16@2x.png", 32}, {"icon_32x32.png", 32},
            {"icon_32x32@2x.png", 64}, {"icon_128x128.png", 128}, {"icon_128x128@2x.png", 256},
            {"icon_256x256.png", 256}, {"icon_256x256@2x.png", 512}, {"icon_512x512.png", 512},
            {"icon_512x512@2x.png", 1024},
        };
        int files = 0;
        for (const auto& entry : fs::directory_iterator(target)) {
            ++files;
            std::string name = entry.path().filename().string();
            // Checked before the lookups below, because operator[] would add an unknown name with
            // size 0.
            ASSERT_TRUE(sizes.count(name)) << name;
            std::optional<PngImage> img = PngImage::load(entry.path().string());
            ASSERT_TRUE(img) << name;
            EXPECT_EQ(img->width(), sizes[name]) << name;
            EXPECT_EQ(img->height(), sizes[name]) << name;
        }
        // Names in a folder are unique and each was found in the map, so a count of ten means that
        // none is missing.
        EXPECT_EQ(files, 10);
    }
}

TEST_F(Iconset, ReportsTheFirstFileItCannotWrite) {
    // A folder in the place of the second file makes opening it for writing fail, even for root,
    // whom file permissions would not stop.
    fs::create_directories(dir / "set" / "icon_16x16@2x.png");
    std::string error;
    EXPECT_FALSE(AppIcon::writeIconset((dir / "set").string(), error));
    EXPECT_EQ(error, (dir / "set" / "icon_16x16@2x.png").string() + " に書き込めません: Is a directory");
    EXPECT_TRUE(fs::exists(dir / "set" / "icon_16x16.png")) << "the files before it stay";
    EXPECT_FALSE(fs::exists(dir / "set" / "icon_32x32.png")) << "none after it is written";
}

TEST_F(Iconset, ReportsAFolderItCannotMake) {
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so a regular file stands where the
    // path below needs a folder.
    std::ofstream(dir / "file") << "x";
    std::string error;
    EXPECT_FALSE(AppIcon::writeIconset((dir / "file" / "set").string(), error));
    EXPECT_EQ(error, "フォルダー " + (dir / "file" / "set").string() + " を作れません: Not a directory");
}

}  // namespace
