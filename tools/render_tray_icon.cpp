// Build-time helper: writes the tray image as the symbolic icon that is
// installed, one PNG per size. Usage: render_tray_icon DIR SIZE...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Files.hpp"
#include "x86_64/Icon.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR SIZE...\n", argv[0]);
        return 2;
    }
    platform::Image image = AppIcon::menuImage();
    for (int i = 2; i < argc; ++i) {
        int size = std::atoi(argv[i]);
        std::optional<platform::BitmapContext> bitmap = image.render(size / image.size().height);
        std::optional<std::vector<uint8_t>> png = bitmap ? bitmap->pngData() : std::nullopt;
        std::string error, dir = std::string(argv[1]) + "/" + argv[i] + "x" + argv[i] + "/apps";
        std::string path = dir + "/kivora-tray-symbolic.symbolic.png";
        if (!png || !platform::createDirectories(dir, error) ||
            !platform::writeFile(path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), error)) {
            std::fprintf(stderr, "render_tray_icon: cannot write %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
    }
    return 0;
}
