// What installing Kivora puts on a machine: into a DESTDIR tree, and as a
// Debian package on this one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "png_image.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out = (fs::temp_directory_path() / ("kivora-install-" + std::to_string(getpid()))).string();
    int raw = std::system((cmd + " >" + out + " 2>&1").c_str());
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::string text = readFile(out);
    fs::remove(out);
    return text;
}

const std::set<std::string> installed = {
    "bin/kivora",
    "libexec/kivora/kivora-guard",
    "share/applications/kivora.desktop",
    "share/kivora/kivora-autostart.desktop",
    "share/kivora/help.html",
    "share/man/man1/kivora.1",
    "share/icons/hicolor/16x16/apps/kivora.png",
    "share/icons/hicolor/32x32/apps/kivora.png",
    "share/icons/hicolor/64x64/apps/kivora.png",
    "share/icons/hicolor/128x128/apps/kivora.png",
    "share/icons/hicolor/256x256/apps/kivora.png",
    "share/icons/hicolor/512x512/apps/kivora.png",
    "share/icons/hicolor/16x16/apps/kivora-tray-symbolic.symbolic.png",
    "share/icons/hicolor/22x22/apps/kivora-tray-symbolic.symbolic.png",
    "share/icons/hicolor/24x24/apps/kivora-tray-symbolic.symbolic.png",
    "share/icons/hicolor/32x32/apps/kivora-tray-symbolic.symbolic.png",
    "share/icons/hicolor/48x48/apps/kivora-tray-symbolic.symbolic.png",
};

class Install : public testing::Test {
protected:
    void SetUp() override { dest = fs::temp_directory_path() / ("kivora-dest-" + std::to_string(getpid())); }
    void TearDown() override { fs::remove_all(dest); }
    fs::path dest;
};

TEST_F(Install, IntoADestdirTreeGivesExactlyItsFiles) {
    int status = 0;
    std::string out = run("DESTDIR=" + dest.string() + " cmake --install " KIVORA_BUILD_DIR " --prefix /opt/kivora", &status);
    ASSERT_EQ(status, 0) << out;
    fs::path root = dest / "opt" / "kivora";
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) found.insert(fs::relative(e.path(), root).string());
    }
    EXPECT_EQ(found, installed);
    for (const char* entry : {"share/applications/kivora.desktop", "share/kivora/kivora-autostart.desktop"}) {
        std::string says = run("desktop-file-validate " + (root / entry).string(), &status);
        EXPECT_EQ(status, 0) << entry << ": " << says;
        EXPECT_EQ(says, "") << entry;
    }
    for (int size : {16, 32, 64, 128, 256, 512}) {
        std::string n = std::to_string(size);
        std::optional<PngImage> img = PngImage::load((root / ("share/icons/hicolor/" + n + "x" + n + "/apps/kivora.png")).string());
        ASSERT_TRUE(img) << size;
        EXPECT_EQ(img->width(), size);
        EXPECT_EQ(img->height(), size);
    }
    // The installed program finds its help page beside it.
    EXPECT_EQ(kivora({"--selftest"}, "env -u DISPLAY").status, 0);

    // Uninstalling leaves nothing of ours.
    std::string removed = run("DESTDIR=" + dest.string() + " cmake --build " KIVORA_BUILD_DIR " --target uninstall", &status);
    EXPECT_EQ(status, 0) << removed;
    int left = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) left += e.is_regular_file();
    EXPECT_EQ(left, 0);
    EXPECT_FALSE(fs::exists(root / "share/kivora"));
}

TEST(Manual, RendersWithoutWarnings) {
    int status = 0;
    // Only what goes to standard error: the warnings.
    std::string warnings = run("(groff -k -w all -man -Tutf8 " KIVORA_SOURCE_DIR "/data/kivora.1 >/dev/null)", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");
    std::string page = run("(LC_ALL=C.UTF-8 MANROFFOPT=-wall MANWIDTH=80 man -l " KIVORA_SOURCE_DIR "/data/kivora.1 >/dev/null)", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(page, "");
    std::string text = run("LC_ALL=C.UTF-8 MANWIDTH=80 man -l " KIVORA_SOURCE_DIR "/data/kivora.1");
    for (const char* says : {"--clean-for", "--selftest", "--e2e", "--icons", "--render", "kivora.conf", "EXIT STATUS", "解除（長押し）"})
        EXPECT_NE(text.find(says), std::string::npos) << says;
}

TEST(Package, InstallsRunsAndRemovesCleanly) {
    if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    fs::path out = fs::temp_directory_path() / ("kivora-deb-" + std::to_string(getpid()));
    fs::create_directories(out);
    int status = 0;
    std::string built = run("cd " + out.string() + " && cpack -G DEB --config " KIVORA_BUILD_DIR "/CPackConfig.cmake", &status);
    ASSERT_EQ(status, 0) << built;
    std::string deb;
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().extension() == ".deb") deb = e.path().string();
    }
    ASSERT_FALSE(deb.empty()) << built;
    std::string depends = run("dpkg-deb -f " + deb + " Depends");
    for (const char* lib : {"fonts-noto-cjk", "libgtk-3-0", "libayatana-appindicator3-1", "libxi6", "libxtst6"})
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;

    std::string installedOut = run("dpkg -i " + deb + " && DEBIAN_FRONTEND=noninteractive apt-get -f install -y -qq", &status);
    ASSERT_EQ(status, 0) << installedOut;
    std::string files = run("dpkg -L kivora");
    EXPECT_NE(files.find("/usr/bin/kivora"), std::string::npos);
    std::string selftest = run("env -u DISPLAY /usr/bin/kivora --selftest", &status);
    EXPECT_EQ(status, 0) << selftest;
    EXPECT_NE(selftest.find("自己テスト OK"), std::string::npos);

    std::string removed = run("dpkg -r kivora", &status);
    EXPECT_EQ(status, 0) << removed;
    EXPECT_FALSE(fs::exists("/usr/bin/kivora"));
    EXPECT_FALSE(fs::exists("/usr/share/kivora"));
    EXPECT_FALSE(fs::exists("/usr/share/applications/kivora.desktop"));
    fs::remove_all(out);
}

}  // namespace
