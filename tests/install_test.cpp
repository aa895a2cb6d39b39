// What installing Kivora puts on a machine. Everything happens in folders
// of the test's own: a build folder configured from the sources, install
// roots given as DESTDIR, a dpkg root of its own for the package. Nothing is
// written under /usr, into this machine's dpkg database, or into the build
// folder the test itself was built in.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "desktop_client.hpp"
#include "png_image.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd, int* status = nullptr) {
    static int serial = 0;
    std::string out = (fs::temp_directory_path() / ("kivora-install-" + std::to_string(getpid()) + "-" +
                                                    std::to_string(serial++))).string();
    int raw = std::system((cmd + " >" + out + " 2>&1 </dev/null").c_str());
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::string text = readFile(out);
    fs::remove(out);
    return text;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

const std::set<std::string> installed = {
    "bin/kivora",
    "libexec/kivora/kivora-guard",
    "libexec/kivora/kivora-inputd",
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

// Every regular file under root, relative, with its content.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = readFile(e.path().string());
    }
    return out;
}

std::set<std::string> names(const std::map<std::string, std::string>& files) {
    std::set<std::string> out;
    for (const auto& [name, content] : files) out.insert(name);
    return out;
}

class Installing : public testing::Test {
protected:
    // One build folder for the whole suite, of the installed program only.
    static void SetUpTestSuite() {
        work = fs::temp_directory_path() / ("kivora-installing-" + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work);
        build = work / "build";
        buildLog = make("build", "", &buildStatus);
    }
    static void TearDownTestSuite() { fs::remove_all(work); }
    void SetUp() override { ASSERT_EQ(buildStatus, 0) << buildLog; }

    // The project's own make target, on the test's build folder. -o deps:
    // a test never installs packages (make test has done that before).
    static std::string make(const std::string& target, const std::string& vars, int* status) {
        return run("make -C " KIVORA_SOURCE_DIR " -o deps BUILD=" + quote(build.string()) +
                       " CMAKE_FLAGS='-DBUILD_TESTING=OFF -DKIVORA_BENCH=OFF' " + vars + " " + target,
                   status);
    }
    static std::string destdir(const fs::path& root) { return "DESTDIR=" + quote(root.string()); }

    // A package of the test's build, made in a folder of its own.
    static std::string package() {
        fs::path out = work / "package";
        fs::create_directories(out);
        int status = 0;
        std::string made = run("cd " + quote(out.string()) + " && cpack -G DEB --config " + quote((build / "CPackConfig.cmake").string()),
                               &status);
        EXPECT_EQ(status, 0) << made;
        for (const auto& e : fs::directory_iterator(out)) {
            if (e.path().extension() == ".deb") return e.path().string();
        }
        ADD_FAILURE() << "no package in " << out << "\n" << made;
        return "";
    }

    static inline fs::path work, build;
    static inline int buildStatus = -1;
    static inline std::string buildLog;
};

// What a prefix other than /usr puts outside it: the helper's units and user
// in the administrator's folders, the polkit action where polkit reads it.
const std::set<std::string> outsidePrefix = {
    "etc/systemd/system/kivora-inputd.socket",
    "etc/systemd/system/kivora-inputd.service",
    "etc/sysusers.d/kivora-inputd.conf",
    "usr/share/polkit-1/actions/org.kivora.inputd.policy",
};

TEST_F(Installing, IntoADestdirTreeGivesExactlyItsFiles) {
    fs::path dest = work / "dest";
    int status = 0;
    std::string out = make("install", "PREFIX=/opt/kivora " + destdir(dest), &status);
    ASSERT_EQ(status, 0) << out;
    fs::path root = dest / "opt" / "kivora";
    EXPECT_EQ(names(filesUnder(root)), installed);
    std::set<std::string> all = names(filesUnder(dest)), outside;
    for (const std::string& name : all)
        if (name.rfind("opt/kivora/", 0) != 0) outside.insert(name);
    EXPECT_EQ(outside, outsidePrefix);
    EXPECT_NE(readFile((dest / "etc/systemd/system/kivora-inputd.service").string())
                  .find("\nExecStart=/opt/kivora/libexec/kivora/kivora-inputd\n"),
              std::string::npos)
        << "the unit runs the helper of its prefix";
    for (const char* entry : {"share/applications/kivora.desktop", "share/kivora/kivora-autostart.desktop"}) {
        std::string says = run("desktop-file-validate " + quote((root / entry).string()), &status);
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
    std::string selftest = run("env -u DISPLAY " + quote((root / "bin/kivora").string()) + " --selftest", &status);
    EXPECT_EQ(status, 0) << selftest;

    std::string removed = make("uninstall", destdir(dest), &status);
    EXPECT_EQ(status, 0) << removed;
    EXPECT_TRUE(filesUnder(root).empty());
    EXPECT_TRUE(filesUnder(dest).empty()) << "nothing outside the prefix left either";
    EXPECT_FALSE(fs::exists(root / "share/kivora"));
}

TEST_F(Installing, UninstallRemovesExactlyWhatInstallWroteWhateverRanBetween) {
    // A machine's root: a package already owns Kivora's files under /usr.
    fs::path machine = work / "machine";
    int status = 0;
    std::string out = run(destdir(machine) + " cmake --install " + quote(build.string()) + " --prefix /usr", &status);
    ASSERT_EQ(status, 0) << out;
    const std::map<std::string, std::string> packaged = filesUnder(machine / "usr");
    ASSERT_FALSE(packaged.empty());

    out = make("install", destdir(machine), &status);  // PREFIX /usr/local
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(names(filesUnder(machine / "usr/local")), installed);
    // What make test and make deb do to a build folder: other installs,
    // each rewriting its install_manifest.txt.
    out = run(destdir(work / "elsewhere") + " cmake --install " + quote(build.string()) + " --prefix /usr", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_FALSE(package().empty());

    out = make("uninstall", destdir(machine), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(filesUnder(machine / "usr/local").empty()) << out;
    std::map<std::string, std::string> after = filesUnder(machine / "usr");
    for (const auto& [name, content] : after) EXPECT_TRUE(name.rfind("local/", 0) != 0) << name;
    EXPECT_EQ(after, packaged) << "the package's files are untouched";

    // Nothing is recorded any more: a second uninstall says so and fails.
    out = make("uninstall", destdir(machine), &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("nothing to uninstall"), std::string::npos) << out;
    EXPECT_EQ(filesUnder(machine / "usr"), packaged);
}

TEST_F(Installing, ThePackageInstallsRunsAndRemovesInARootOfItsOwn) {
    std::string deb = package();
    ASSERT_FALSE(deb.empty());
    std::string depends = run("dpkg-deb -f " + quote(deb) + " Depends");
    for (const char* lib : {"fonts-noto-cjk", "libgtk-3-0", "libayatana-appindicator3-1", "libxi6", "libxtst6"})
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;
    std::string contents = run("dpkg-deb -c " + quote(deb));
    for (const char* file : {"./lib/systemd/system/kivora-inputd.socket", "./lib/systemd/system/kivora-inputd.service",
                             "./usr/lib/sysusers.d/kivora-inputd.conf", "./usr/share/polkit-1/actions/org.kivora.inputd.policy",
                             "./usr/libexec/kivora/kivora-inputd"})
        EXPECT_NE(contents.find(file), std::string::npos) << file << " in\n" << contents;
    // The maintainer scripts make the user and enable and start the socket;
    // a root of its own (DPKG_ROOT) starts nothing.
    fs::path control = work / "control";
    run("dpkg-deb -e " + quote(deb) + " " + quote(control.string()));
    std::string postinst = readFile((control / "postinst").string());
    for (const char* step : {"systemd-sysusers ${DPKG_ROOT:+--root=\"$DPKG_ROOT\"} kivora-inputd.conf",
                             "deb-systemd-helper enable 'kivora-inputd.socket'", "deb-systemd-invoke $action 'kivora-inputd.socket'",
                             "[ -z \"${DPKG_ROOT:-}\" ] && [ -d /run/systemd/system ]"})
        EXPECT_NE(postinst.find(step), std::string::npos) << step << " in\n" << postinst;
    EXPECT_NE(readFile((control / "prerm").string()).find("deb-systemd-invoke stop 'kivora-inputd.socket'"), std::string::npos);
    EXPECT_NE(readFile((control / "postrm").string()).find("deb-systemd-helper purge 'kivora-inputd.socket'"), std::string::npos);

    // A dpkg root of its own, with an empty database; the libraries the
    // package depends on are this machine's, so dependencies are not
    // checked there.
    fs::path root = work / "dpkg-root", admin = root / "var/lib/dpkg";
    for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(admin / d);
    fs::create_directories(root / "etc");  // as every root has, for the user's files
    std::ofstream(admin / "status");
    std::ofstream(admin / "available");
    std::string before = run("dpkg-query -W -f='${Status}' kivora");
    // The scripts run here, not chrooted into a root with no shell, with
    // DPKG_ROOT naming the root: they touch only what is in it.
    std::string dpkg = "dpkg --root=" + quote(root.string()) + " --force-script-chrootless" + (geteuid() == 0 ? "" : " --force-not-root");

    int status = 0;
    std::string out = run(dpkg + " --force-depends -i " + quote(deb), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(run(dpkg + " -L kivora").find("/usr/bin/kivora"), std::string::npos);
    EXPECT_NE(readFile((root / "etc/passwd").string()).find("kivora-inputd:"), std::string::npos) << "the helper's user, made";
    EXPECT_TRUE(fs::is_symlink(root / "etc/systemd/system/sockets.target.wants/kivora-inputd.socket")) << "the socket, enabled";
    std::string selftest = run("env -u DISPLAY " + quote((root / "usr/bin/kivora").string()) + " --selftest", &status);
    EXPECT_EQ(status, 0) << selftest;
    EXPECT_NE(selftest.find("自己テスト OK"), std::string::npos);

    out = run(dpkg + " -r kivora", &status);
    EXPECT_EQ(status, 0) << out;
    // The user stays, as system users do, and so does the record of the
    // socket's enablement until a purge.
    for (const auto& [name, content] : filesUnder(root))
        EXPECT_TRUE(name.rfind("var/lib/dpkg/", 0) == 0 || name.rfind("etc/", 0) == 0 || name.rfind("var/lib/systemd/", 0) == 0)
            << name << " left";
    // A purge forgets the socket's enablement, as Debian's services do.
    out = run(dpkg + " -P kivora", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(fs::is_symlink(root / "etc/systemd/system/sockets.target.wants/kivora-inputd.socket")) << "the socket, disabled";
    EXPECT_EQ(run("dpkg-query -W -f='${Status}' kivora"), before) << "this machine's own database is untouched";
}

double uptime() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec);
}

// The installed autostart entry's command line: its Exec words.
std::vector<std::string> execLine(const fs::path& entry) {
    std::ifstream in(entry);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Exec=", 0) != 0) continue;
        std::istringstream words(line.substr(5));
        std::vector<std::string> out;
        for (std::string w; words >> w;) out.push_back(w);
        return out;
    }
    return {};
}

TEST_F(Installing, TheInstalledAutostartEntryStartsNoCleaning) {
    // A launch by hand, the same run without the entry's option, starts a
    // cleaning only past the three minutes after boot: before, both would
    // start nothing and the test would tell them apart no more.
    if (uptime() < 180) GTEST_SKIP() << "the machine booted " << uptime() << " s ago, under three minutes";
    fs::path dest = work / "autostart";
    int status = 0;
    std::string out = make("install", destdir(dest), &status);
    ASSERT_EQ(status, 0) << out;
    fs::path prefix = dest / "usr/local";
    std::vector<std::string> exec = execLine(prefix / "share/kivora/kivora-autostart.desktop");
    ASSERT_FALSE(exec.empty());
    ASSERT_EQ(exec[0], "kivora");
    std::vector<std::string> args(exec.begin() + 1, exec.end());
    EXPECT_EQ(args, std::vector<std::string>{"--autostart"});
    const std::string program = (prefix / "bin" / exec[0]).string();

    // A fresh store, and no DESKTOP_AUTOSTART_ID: the entry alone says it.
    struct Launch { std::vector<std::string> args; bool cleans; } launches[] = {{args, false}, {{}, true}};
    for (const Launch& launch : launches) {
        fs::path config = work / ("config-" + std::to_string(launch.cleans));
        fs::remove_all(config);
        KivoraProcess kivora(launch.args, {"XDG_CONFIG_HOME=" + config.string(), "DESKTOP_AUTOSTART_ID"}, program);
        ASSERT_TRUE(awaitInstance(kivora.pid(), 10)) << kivora.log();
        if (launch.cleans) {
            EXPECT_TRUE(kivora.awaitLog("Kivora: 開始 120秒\n", 10)) << "a launch by hand starts the two minutes: " << kivora.log();
        } else {
            ASSERT_TRUE(TrayMenu::await(kivora.pid(), 10)) << kivora.log();
            usleep(1500000);  // a start at launch would have logged by now
            EXPECT_EQ(kivora.log().find("開始"), std::string::npos) << kivora.log();
        }
        kivora.signal(SIGTERM);
        EXPECT_EQ(kivora.wait(10), 0) << kivora.log();
        EXPECT_FALSE(fs::exists(config / "kivora")) << "launching writes no preference";
    }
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
    for (const char* says : {"--clean-for", "--autostart", "--selftest", "--e2e", "--icons", "--render", "--help", "--version",
                             "kivora.conf", "kivora.conf.bad.1", "EXIT STATUS", "解除（長押し）"})
        EXPECT_NE(text.find(says), std::string::npos) << says;
}

}  // namespace
