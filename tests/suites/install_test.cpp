// SPDX-License-Identifier: MIT
// What installing Kivora puts on a machine. Everything happens in folders
// of the test's own: a build folder configured from the sources, install
// roots given as DESTDIR, a dpkg root of its own for the package. Nothing is
// written under /usr, into this machine's dpkg database, or into the build
// folder the test itself was built in.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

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

// The program's files, which the package kivora holds; the helper's.
const std::set<std::string> programFiles = {
    "bin/kivora",
    "libexec/kivora/kivora-guard",
    "share/applications/org.kivora.Kivora.desktop",
    "share/dbus-1/services/org.kivora.Kivora.service",
    "share/metainfo/org.kivora.Kivora.metainfo.xml",
    "share/kivora/kivora-autostart.desktop",
    "share/kivora/help.html",
    "share/kivora/help/en/help.html",
    "share/man/man1/kivora.1.gz",
    "share/icons/hicolor/16x16/apps/org.kivora.Kivora.png",
    "share/icons/hicolor/32x32/apps/org.kivora.Kivora.png",
    "share/icons/hicolor/64x64/apps/org.kivora.Kivora.png",
    "share/icons/hicolor/128x128/apps/org.kivora.Kivora.png",
    "share/icons/hicolor/256x256/apps/org.kivora.Kivora.png",
    "share/icons/hicolor/512x512/apps/org.kivora.Kivora.png",
    "share/icons/hicolor/scalable/apps/kivora-tray-symbolic.svg",
    // The catalogues: English, and the originals' own.
    "share/locale/en/LC_MESSAGES/kivora.mo",
    "share/locale/ja/LC_MESSAGES/kivora.mo",
};
const std::set<std::string> helperFiles = {
    "libexec/kivora/kivora-inputd",
    "share/man/man8/kivora-inputd.8.gz",
};

std::set<std::string> operator+(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}
const std::set<std::string> installed = programFiles + helperFiles;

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

// The files translated at build time, each with a text of the English
// catalogue in it, as they are installed.
const std::pair<const char*, const char*> englishTexts[] = {
    {"share/applications/org.kivora.Kivora.desktop", "\nName[en]=Kivora\n"},
    {"share/applications/org.kivora.Kivora.desktop", "\nKeywords[en]="},
    {"share/kivora/kivora-autostart.desktop", "\nComment[en]="},
    {"share/metainfo/org.kivora.Kivora.metainfo.xml", "<summary xml:lang=\"en\">"},
    {"share/kivora/help/en/help.html", "<html lang=\"en\">"},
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
    for (const char* entry : {"share/applications/org.kivora.Kivora.desktop", "share/kivora/kivora-autostart.desktop"}) {
        std::string says = run("desktop-file-validate " + quote((root / entry).string()), &status);
        EXPECT_EQ(status, 0) << entry << ": " << says;
        EXPECT_EQ(says, "") << entry;
    }
    for (const auto& [file, text] : englishTexts)
        EXPECT_NE(readFile((root / file).string()).find(text), std::string::npos) << file << " lacks " << text;
    // What software centres read: valid, with no warning (infos and
    // pedantic notes stay: the Japanese texts have no capital letters).
    std::string says = run("appstreamcli validate --no-net " + quote((root / "share/metainfo/org.kivora.Kivora.metainfo.xml").string()),
                           &status);
    EXPECT_EQ(status, 0) << says;
    EXPECT_EQ(says.find("\nE: "), std::string::npos) << says;
    EXPECT_EQ(says.find("\nW: "), std::string::npos) << says;
    EXPECT_NE(says.find("Validation was successful"), std::string::npos) << says;
    // Its screenshots are make run's, which the project keeps in
    // data/screenshots/ for the homepage to publish, at the sizes it gives.
    std::string metainfo = readFile((root / "share/metainfo/org.kivora.Kivora.metainfo.xml").string());
    int shots = 0;
    const std::string image = "<image type=\"source\" width=\"", tall = "height=\"";
    for (size_t at = 0; (at = metainfo.find(image, at)) != std::string::npos; ++shots) {
        int width = std::stoi(metainfo.substr(at + image.size()));
        int height = std::stoi(metainfo.substr(metainfo.find(tall, at) + tall.size()));
        size_t url = metainfo.find('>', at) + 1;
        std::string file = metainfo.substr(url, metainfo.find('<', url) - url);
        file = file.substr(file.rfind('/') + 1);
        std::optional<PngImage> shot = PngImage::load(KIVORA_SOURCE_DIR "/data/screenshots/" + file);
        ASSERT_TRUE(shot) << file;
        EXPECT_EQ(shot->width(), width) << file;
        EXPECT_EQ(shot->height(), height) << file;
        at = url;
    }
    EXPECT_EQ(shots, 3);
    // The session bus starts the program of this prefix, by GApplication's
    // own word for a service.
    EXPECT_NE(readFile((root / "share/dbus-1/services/org.kivora.Kivora.service").string())
                  .find("\nExec=/opt/kivora/bin/kivora --gapplication-service\n"),
              std::string::npos);
    // The manual pages, compressed, read by man as they are.
    for (const char* page : {"share/man/man1/kivora.1.gz", "share/man/man8/kivora-inputd.8.gz"}) {
        std::string text = run("LC_ALL=C.UTF-8 MANWIDTH=80 man -l " + quote((root / page).string()), &status);
        EXPECT_EQ(status, 0) << page;
        EXPECT_NE(text.find("SEE ALSO"), std::string::npos) << page << ":\n" << text;
    }
    for (int size : {16, 32, 64, 128, 256, 512}) {
        std::string n = std::to_string(size);
        std::optional<PngImage> img =
            PngImage::load((root / ("share/icons/hicolor/" + n + "x" + n + "/apps/org.kivora.Kivora.png")).string());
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
    // What make test does to a build folder: other installs, each
    // rewriting its install_manifest.txt.
    out = run(destdir(work / "elsewhere") + " cmake --install " + quote(build.string()) + " --prefix /usr", &status);
    ASSERT_EQ(status, 0) << out;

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

// The packages that make deb builds (dpkg-buildpackage with debian/), made
// from these sources by the package fixture (scripts/package.sh) into
// KIVORA_PACKAGES.
std::string packageFile(const std::string& name) {
    if (!fs::exists(KIVORA_PACKAGES)) return "";
    for (const auto& e : fs::directory_iterator(KIVORA_PACKAGES)) {
        std::string file = e.path().filename().string();
        if (file.rfind(name + "_", 0) == 0 && e.path().extension() == ".deb") return e.path().string();
    }
    return "";
}

// The regular files and links a package holds, as absolute paths.
std::set<std::string> packageContents(const std::string& deb) {
    std::set<std::string> out;
    std::istringstream lines(run("dpkg-deb -c " + quote(deb)));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == 'd') continue;
        size_t at = line.find(" ./");
        if (at == std::string::npos) continue;
        std::string path = line.substr(at + 2);
        if (size_t arrow = path.find(" -> "); arrow != std::string::npos) path.resize(arrow);
        out.insert(path);
    }
    return out;
}

std::set<std::string> under(const std::string& prefix, const std::set<std::string>& files) {
    std::set<std::string> out;
    for (const std::string& f : files) out.insert(prefix + f);
    return out;
}

// Where systemd on this release keeps the units of packages: /lib on
// Debian 12, /usr/lib on 13.
std::string unitFolder() {
    std::string dir = run("pkg-config --variable=systemdsystemunitdir systemd");
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    return dir.empty() ? "/lib/systemd/system" : dir;
}

TEST(Package, HoldsWhatItShouldAndLintianFindsNoFault) {
    std::string kivora = packageFile("kivora"), helper = packageFile("kivora-inputd");
    ASSERT_FALSE(kivora.empty()) << "no package in " << KIVORA_PACKAGES;
    ASSERT_FALSE(helper.empty()) << "no package in " << KIVORA_PACKAGES;
    const std::set<std::string> docs = {"/usr/share/doc/PACKAGE/changelog.gz", "/usr/share/doc/PACKAGE/copyright"};
    auto documents = [&](const std::string& package) {
        std::set<std::string> out;
        for (std::string d : docs) out.insert(d.replace(d.find("PACKAGE"), 7, package));
        return out;
    };
    EXPECT_EQ(packageContents(kivora), under("/usr/", programFiles) + documents("kivora"));
    const std::string units = unitFolder();
    const std::set<std::string> outside = {units + "/kivora-inputd.socket", units + "/kivora-inputd.service",
                                           "/usr/lib/sysusers.d/kivora-inputd.conf",
                                           "/usr/share/polkit-1/actions/org.kivora.inputd.policy"};
    EXPECT_EQ(packageContents(helper), under("/usr/", helperFiles) + documents("kivora-inputd") + outside);
    std::string depends = run("dpkg-deb -f " + quote(kivora) + " Depends");
    for (const char* what : {"fonts-noto-cjk", "librsvg2-common", "libgtk-3-0", "libayatana-appindicator3-1", "libxi6", "libxtst6"})
        EXPECT_NE(depends.find(what), std::string::npos) << what << " in " << depends;
    EXPECT_EQ(run("dpkg-deb -f " + quote(kivora) + " Recommends"), "kivora-inputd\n");
    // The helper's postinst makes its user with systemd-sysusers.
    std::string helperDepends = run("dpkg-deb -f " + quote(helper) + " Depends");
    EXPECT_NE(helperDepends.find("systemd | systemd-standalone-sysusers | systemd-sysusers"), std::string::npos) << helperDepends;
    // Stripped, with the debugging symbols in packages of their own.
    for (const char* name : {"kivora-dbgsym", "kivora-inputd-dbgsym"}) {
        std::string dbgsym = packageFile(name);
        ASSERT_FALSE(dbgsym.empty()) << name;
        std::set<std::string> files = packageContents(dbgsym);
        EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                                [](const std::string& f) { return f.rfind("/usr/lib/debug/.build-id/", 0) == 0; }))
            << name;
    }
    // lintian, as strict as it goes: no error and no warning. Its notes
    // (I:, P:) are shown.
    int status = 0;
    std::string changes;
    for (const auto& e : fs::directory_iterator(KIVORA_PACKAGES))
        if (e.path().extension() == ".changes") changes = e.path().string();
    ASSERT_FALSE(changes.empty());
    std::string tags = run("lintian -I -E --pedantic " + quote(changes), &status);
    std::cout << "lintian " << run("lintian --version") << tags;
    std::istringstream lines(tags);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
    EXPECT_EQ(status, 0) << tags;
}

TEST(Package, InstallsRunsAndIsPurgedInARootOfItsOwn) {
    std::string kivora = packageFile("kivora"), helper = packageFile("kivora-inputd");
    ASSERT_FALSE(kivora.empty() || helper.empty()) << "no packages in " << KIVORA_PACKAGES;
    // A dpkg root of its own, with an empty database; the libraries the
    // packages depend on are this machine's, so dependencies are not
    // checked there.
    fs::path work = fs::temp_directory_path() / ("kivora-package-" + std::to_string(getpid()));
    fs::remove_all(work);
    fs::path root = work / "root", admin = root / "var/lib/dpkg";
    for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(admin / d);
    fs::create_directories(root / "etc");  // as every root has, for the user's files
    std::ofstream(admin / "status");
    std::ofstream(admin / "available");
    std::string before = run("dpkg-query -W -f='${Status}' kivora kivora-inputd");
    // The scripts run here, not chrooted into a root with no shell, with
    // DPKG_ROOT naming the root: they touch only what is in it. Debian 12's
    // debhelper has its scripts start the socket wherever systemd runs, root
    // of its own or not: where it runs here, dpkg runs where it cannot see
    // that it does.
    std::string dpkg = "dpkg --root=" + quote(root.string()) + " --force-script-chrootless" + (geteuid() == 0 ? "" : " --force-not-root");
    if (fs::exists("/run/systemd/system")) {
        if (geteuid() != 0) GTEST_SKIP() << "systemd runs here: only root can hide it from the packages' scripts";
        dpkg = "unshare --mount sh -c 'mount -t tmpfs none /run/systemd && exec \"$0\" \"$@\"' " + dpkg;
    }

    int status = 0;
    std::string out = run(dpkg + " --force-depends -i " + quote(kivora) + " " + quote(helper), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(run(dpkg + " -L kivora").find("/usr/bin/kivora"), std::string::npos);
    EXPECT_NE(readFile((root / "etc/passwd").string()).find("kivora-inputd:"), std::string::npos) << "the helper's user, made";
    EXPECT_TRUE(fs::is_symlink(root / "etc/systemd/system/sockets.target.wants/kivora-inputd.socket")) << "the socket, enabled";
    for (const char* entry : {"usr/share/applications/org.kivora.Kivora.desktop", "usr/share/kivora/kivora-autostart.desktop"}) {
        std::string says = run("desktop-file-validate " + quote((root / entry).string()), &status);
        EXPECT_EQ(status, 0) << entry << ": " << says;
    }
    for (const auto& [file, text] : englishTexts)
        EXPECT_NE(readFile((root / "usr" / file).string()).find(text), std::string::npos) << file << " lacks " << text;
    std::string selftest = run("env -u DISPLAY " + quote((root / "usr/bin/kivora").string()) + " --selftest", &status);
    EXPECT_EQ(status, 0) << selftest;
    EXPECT_NE(selftest.find("自己テスト OK"), std::string::npos);

    out = run(dpkg + " -r kivora kivora-inputd", &status);
    EXPECT_EQ(status, 0) << out;
    // The user stays, as system users do, and so does the record of the
    // socket's enablement until a purge.
    for (const auto& [name, content] : filesUnder(root))
        EXPECT_TRUE(name.rfind("var/lib/dpkg/", 0) == 0 || name.rfind("etc/", 0) == 0 || name.rfind("var/lib/systemd/", 0) == 0)
            << name << " left";
    // A purge forgets the socket's enablement, as Debian's services do.
    out = run(dpkg + " -P kivora kivora-inputd", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(fs::is_symlink(root / "etc/systemd/system/sockets.target.wants/kivora-inputd.socket")) << "the socket, disabled";
    EXPECT_EQ(run("dpkg-query -W -f='${Status}' kivora kivora-inputd"), before) << "this machine's own database is untouched";
    fs::remove_all(work);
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

TEST(Manual, RendersWithoutWarningsAndSaysWhatItMust) {
    struct Page {
        const char* file;
        std::vector<const char*> says;
    } pages[] = {
        {"kivora.1",
         {"--clean-for", "--autostart", "--selftest", "--e2e", "--icons", "--render", "--help", "--version",
          "--gapplication-service", "kivora.conf", "kivora.conf.bad.1", "EXIT STATUS", "解除（長押し）", "SESSIONS", "Wayland",
          "kivora-inputd(8)", "/run/kivora/inputd.socket", "org.kivora.Kivora.desktop"}},
        {"kivora-inputd.8",
         {"/run/kivora/inputd.socket", "EVIOCGRAB", "org.kivora.inputd.lock", "WHO MAY LOCK", "ENDING A LOCK", "never sends, logs",
          "1.5 s", "SIGTERM", "kivora-inputd.socket", "sysusers.d", "Safety design"}},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.file);
        std::string path = std::string(KIVORA_SOURCE_DIR "/data/") + p.file;
        int status = 0;
        // Only what goes to standard error: the warnings.
        std::string warnings = run("(groff -k -w all -man -Tutf8 " + quote(path) + " >/dev/null)", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(warnings, "");
        std::string page = run("(LC_ALL=C.UTF-8 MANROFFOPT=-wall MANWIDTH=80 man -l " + quote(path) + " >/dev/null)", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(page, "");
        // Unbroken by man's hyphenation and justification.
        std::string text = run("LC_ALL=C.UTF-8 MANWIDTH=1000 man -l " + quote(path));
        for (const char* says : p.says) EXPECT_NE(text.find(says), std::string::npos) << says;
    }
}

}  // namespace
