// SPDX-License-Identifier: MIT
// Build-time helper: writes the tray image, the artwork of
// AppIcon::menuImage(), as the scalable symbolic SVG that is installed and
// that the tray hands to the panel. Usage: render_tray_icon DIR
// (DIR/scalable/apps/kivora-tray-symbolic.svg).
//
// One SVG and no PNG: every loader reads it (GTK's, Qt's, KDE's), where a
// .symbolic.png is read by GTK alone, and GTK, given both, takes the PNG
// at its own sizes, which a loader that does not recolour (waybar's) then
// shows black.
//
// The SVG has fills only, the block's round-joined outline turned into the
// area it covers: GTK recolours a symbolic SVG by forcing every path's fill
// to the panel's colour, and would leave a stroke as it was. Its paths
// carry Plasma's ColorScheme-Text class, so Plasma draws them in the
// panel's text colour; where nothing recolours them (waybar, Qt's own
// loader) they are a middle grey, readable on light and dark panels alike.
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.hpp"
#include "x86_64/Icon.hpp"

namespace {

constexpr const char* iconName = "kivora-tray-symbolic";
// At least 3.4:1 against both Breeze's light panel (#eff0f1) and waybar's
// default dark bar (#2b303b), about 4:1 against white and 5:1 against black.
constexpr const char* unrecolouredGrey = "#808080";

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::abs(v) < 5e-4 ? 0.0 : v);
    return text;
}

std::string point(platform::Point p) { return number(p.x) + " " + number(p.y); }

platform::Point add(platform::Point a, platform::Point b, double k = 1) { return {a.x + k * b.x, a.y + k * b.y}; }

// The area a closed, convex face's outline of half width w covers, with
// round joins: the face grown by w, its corners rounded, less the face
// shrunk by w; one path, even-odd.
std::string outlineArea(const AppIcon::Face& face, double w) {
    const size_t n = face.size();
    platform::Point centre{0, 0};
    for (const platform::Point& p : face) centre = add(centre, p, 1.0 / static_cast<double>(n));
    std::vector<platform::Point> normal(n);
    for (size_t i = 0; i < n; ++i) {
        platform::Point a = face[i], b = face[(i + 1) % n];
        double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
        platform::Point m{dy / len, -dx / len};
        platform::Point mid{(a.x + b.x) / 2 - centre.x, (a.y + b.y) / 2 - centre.y};
        if (m.x * mid.x + m.y * mid.y < 0) m = {-m.x, -m.y};  // away from the face
        normal[i] = m;
    }
    std::string d = "M" + point(add(face[0], normal[0], w));
    for (size_t i = 0; i < n; ++i) {
        size_t next = (i + 1) % n;
        const platform::Point& corner = face[next];
        platform::Point from = add(corner, normal[i], w), to = add(corner, normal[next], w);
        double turn = std::atan2(normal[next].y, normal[next].x) - std::atan2(normal[i].y, normal[i].x);
        while (turn <= -M_PI) turn += 2 * M_PI;
        while (turn > M_PI) turn -= 2 * M_PI;
        d += "L" + point(from) + "A" + number(w) + " " + number(w) + " 0 0 " + (turn > 0 ? "1 " : "0 ") + point(to);
    }
    d += "Z";
    for (size_t i = 0; i < n; ++i) {
        const platform::Point& before = normal[(i + n - 1) % n];
        const platform::Point& after = normal[i];
        double k = -w / (1 + before.x * after.x + before.y * after.y);
        d += (i == 0 ? "M" : "L") + point(add(face[i], add(before, after), k));
    }
    return d + "Z";
}

std::string sparkleArea(double x, double y, double r) {
    double f = AppIcon::sparkleControl * r;
    return "M" + point({x, y - r}) + "Q" + point({x + f, y - f}) + " " + point({x + r, y}) + "Q" + point({x + f, y + f}) +
           " " + point({x, y + r}) + "Q" + point({x - f, y + f}) + " " + point({x - r, y}) + "Q" + point({x - f, y - f}) +
           " " + point({x, y - r}) + "Z";
}

std::string svg() {
    const std::string size = number(100 * AppIcon::menuScale);
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size +
                      "\" viewBox=\"0 0 100 100\">\n"
                      "  <style type=\"text/css\" id=\"current-color-scheme\">.ColorScheme-Text { color:" +
                      std::string(unrecolouredGrey) + "; }</style>\n";
    const std::string paint = "  <path class=\"ColorScheme-Text\" style=\"fill:currentColor\" ";
    for (const AppIcon::Face& face : AppIcon::cubeFaces(AppIcon::menuBlockX, AppIcon::menuBlockY, AppIcon::menuBlockEdge))
        out += paint + "fill-rule=\"evenodd\" d=\"" + outlineArea(face, AppIcon::menuLineWidth / 2) + "\"/>\n";
    out += paint + "d=\"" + sparkleArea(AppIcon::menuSparkleX, AppIcon::menuSparkleY, AppIcon::menuSparkleRadius) + "\"/>\n";
    return out + "</svg>\n";
}

bool write(const std::string& dir, const std::string& name, std::string_view bytes) {
    std::string error, path = dir + "/" + name;
    if (platform::createDirectories(dir, error) && platform::writeFile(path, bytes, error)) return true;
    std::fprintf(stderr, "render_tray_icon: cannot write %s: %s\n", path.c_str(), error.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    return write(std::string(argv[1]) + "/scalable/apps", std::string(iconName) + ".svg", svg()) ? 0 : 1;
}
