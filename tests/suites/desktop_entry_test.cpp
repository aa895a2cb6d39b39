// SPDX-License-Identifier: MIT
// The menu entry's actions are the tray menu's, for desktops without a tray:
// each maps onto what the program already takes (a launch, a timed
// cleaning) or a message to the running instance, and does what it says.
// The entry is D-Bus activatable: a launcher that knows it (GNOME's, GIO's)
// sends each action over org.freedesktop.Application, and the session bus
// starts Kivora for it when none runs. Here that bus is one of the test's
// own, whose service folder holds Kivora's service file as the package
// ships it but for the program's path.
#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "x86_64/Core.hpp"

namespace {

namespace fs = std::filesystem;

// The entry as the build translated it from data/, as it is installed.
const char* const entryPath = KIVORA_BINARY_DIR "/data/org.kivora.Kivora.desktop";

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A session bus of the test's own that starts services from `services`,
// made before anything in this process speaks to a bus: every test here,
// and every kivora it starts, is on it.
class ActivatingBus : public testing::Environment {
public:
    static inline fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("kivora-activation-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "services");
        std::string address = "unix:path=" + (dir / "bus").string();
        std::ofstream(dir / "bus.conf")
            << "<busconfig><type>session</type><listen>" << address << "</listen>"
            << "<servicedir>" << (dir / "services").string() << "</servicedir>"
            << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        // What the bus starts: Kivora's service file, naming a wrapper that
        // runs the build's kivora with the words the file gives and keeps
        // its standard error and exit status for the test.
        std::string service = readText(KIVORA_SOURCE_DIR "/data/org.kivora.Kivora.service.in");
        size_t at = service.find("@KIVORA_BINARY_PATH@");
        ASSERT_NE(at, std::string::npos) << service;
        service.replace(at, std::string("@KIVORA_BINARY_PATH@").size(), (dir / "kivora").string());
        std::ofstream(dir / "services/org.kivora.Kivora.service") << service;
        std::ofstream(dir / "kivora") << "#!/bin/sh\n"
                                      << "G_DEBUG=fatal-criticals " KIVORA_BINARY " \"$@\" 2>>" << (dir / "service.log").string()
                                      << "\necho $? >" << (dir / "service.status").string() << "\n";
        fs::permissions(dir / "kivora", fs::perms::owner_all);
        // GIO takes an entry only when its program is on the PATH.
        fs::create_directories(dir / "bin");
        fs::create_symlink(KIVORA_BINARY, dir / "bin/kivora");
        setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        std::string start = "dbus-daemon --config-file=" + (dir / "bus.conf").string() + " --fork --print-pid=1 >" +
                            (dir / "bus.pid").string();
        ASSERT_EQ(std::system(start.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "bus"); }, 10));
    }
    void TearDown() override {
        std::string pid = readText(dir / "bus.pid");
        if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
        fs::remove_all(dir);
    }
};

testing::Environment* const bus = testing::AddGlobalTestEnvironment(new ActivatingBus);

struct Action {
    std::string id;
    std::string name;
    std::vector<std::string> exec;
};

// The entry's actions in their order, each with its command line split as
// the desktop splits it.
std::vector<Action> actions() {
    std::vector<Action> out;
    GKeyFile* entry = g_key_file_new();
    if (!g_key_file_load_from_file(entry, entryPath, G_KEY_FILE_NONE, nullptr)) {
        g_key_file_free(entry);
        return out;
    }
    gchar** ids = g_key_file_get_string_list(entry, "Desktop Entry", "Actions", nullptr, nullptr);
    for (gchar** id = ids; id && *id; ++id) {
        std::string group = std::string("Desktop Action ") + *id;
        gchar* name = g_key_file_get_string(entry, group.c_str(), "Name", nullptr);
        gchar* exec = g_key_file_get_string(entry, group.c_str(), "Exec", nullptr);
        Action a{*id, name ? name : "", {}};
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
            for (gint i = 0; i < argc; ++i) a.exec.emplace_back(argv[i]);
            g_strfreev(argv);
        }
        g_free(name);
        g_free(exec);
        out.push_back(a);
    }
    g_strfreev(ids);
    g_key_file_free(entry);
    return out;
}

// Sends an action as GIO's own launcher does for a D-Bus activatable entry.
void launchAction(const std::string& id) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entryPath);
    ASSERT_NE(info, nullptr);
    g_desktop_app_info_launch_action(info, id.c_str(), nullptr);
    g_object_unref(info);
    // The launcher's call is sent from GDBus's own thread: sent before the
    // test goes on.
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session, nullptr);
    g_dbus_connection_flush_sync(session, nullptr, nullptr);
    g_object_unref(session);
}

// The processes of this uid whose command line is exactly `words`.
std::vector<pid_t> processesRunning(const std::vector<std::string>& words) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while its line is read fails the read
        // (ESRCH), which libstdc++ 14 throws: it is no longer running.
        std::string cmdline;
        try {
            cmdline = readText(e.path() / "cmdline");
        } catch (const std::ios_base::failure&) {
            continue;
        }
        std::vector<std::string> args;
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            if (end == std::string::npos) end = cmdline.size();
            args.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        if (args == words) out.push_back(std::stoi(name));
    }
    return out;
}

class DesktopEntry : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        fs::remove(ActivatingBus::dir / "service.status");
        fs::remove(ActivatingBus::dir / "service.log");
        // What a session does for the programs its bus starts: they get its
        // environment, here this test's preference folder.
        GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(session, nullptr);
        GVariantBuilder env;
        g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&env, "{ss}", "XDG_CONFIG_HOME", dir.c_str());
        GVariant* r = g_dbus_connection_call_sync(session, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                  g_variant_new("(a{ss})", &env), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, nullptr);
        ASSERT_NE(r, nullptr);
        g_variant_unref(r);
        g_object_unref(session);
    }
    // The exit status of the kivora the bus started, once it has ended.
    std::optional<int> serviceStatus(double seconds) const {
        fs::path file = ActivatingBus::dir / "service.status";
        if (!eventually([&] { return !readText(file).empty(); }, seconds)) return std::nullopt;
        return std::stoi(readText(file));
    }
    std::string serviceLog() const { return readText(ActivatingBus::dir / "service.log"); }
};

TEST(DesktopEntryFile, OffersTheMenusStartItsLengthsAndQuit) {
    std::vector<Action> want{{"start", "始める", {"kivora"}}};
    for (int64_t seconds : Core::durations) {
        std::string minutes = std::to_string(seconds / 60);
        want.push_back({"clean-" + minutes, minutes + "分", {"kivora", "--clean-for", std::to_string(seconds)}});
    }
    want.push_back({"quit", "終了", {"gapplication", "action", "org.kivora.Kivora", "quit"}});
    std::vector<Action> got = actions();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].exec, want[i].exec) << want[i].name;
    }
    // Launchers send actions over D-Bus only to an entry whose file name is
    // the application's ID, as the running program registers it.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entryPath);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(g_desktop_app_info_get_boolean(info, "DBusActivatable"));
    EXPECT_EQ(std::string(g_desktop_app_info_get_string(info, "Icon")), "org.kivora.Kivora");
    g_object_unref(info);
}

TEST_F(DesktopEntry, TheRunningInstanceOffersEveryActionOfTheEntry) {
    KivoraProcess tray({"--autostart"});
    ASSERT_TRUE(awaitInstance(tray.pid(), 20)) << tray.log();
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session, nullptr);
    GVariant* r = g_dbus_connection_call_sync(session, "org.kivora.Kivora", "/org/kivora/Kivora", "org.gtk.Actions", "List",
                                              nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    std::vector<std::string> offered;
    GVariantIter* iter = nullptr;
    g_variant_get(r, "(as)", &iter);
    for (const char* name; g_variant_iter_next(iter, "&s", &name);) offered.emplace_back(name);
    g_variant_iter_free(iter);
    g_variant_unref(r);
    g_object_unref(session);
    for (const Action& action : actions())
        EXPECT_NE(std::find(offered.begin(), offered.end(), action.id), offered.end()) << action.id;
    tray.signal(SIGTERM);
    EXPECT_EQ(tray.wait(20), 0) << tray.log();
}

TEST_F(DesktopEntry, QuitsTheRunningInstanceByItsExecLineAndOverTheBus) {
    for (bool overTheBus : {false, true}) {
        KivoraProcess tray({"--autostart"});
        ASSERT_TRUE(awaitInstance(tray.pid(), 20)) << tray.log();
        if (overTheBus) {
            launchAction("quit");
        } else {
            std::vector<Action> all = actions();
            ASSERT_FALSE(all.empty());
            std::string command;
            for (const std::string& word : all.back().exec) command += "'" + word + "' ";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
        EXPECT_EQ(tray.wait(20), 0) << tray.log();
        EXPECT_FALSE(serviceStatus(0.5)) << "the bus started nothing: " << serviceLog();
    }
}

TEST_F(DesktopEntry, ActionsWithNoInstanceRunningStartOne) {
    struct Case {
        const char* action;
        const char* says;  // what the started kivora logs; nothing at all when empty
        bool stays;        // whether it stays, as the tray
    } cases[] = {
        // 終了 ends the kivora the bus started for it at once, quietly.
        {"quit", "", false},
        // 始める launches the tray and starts a cleaning, whatever
        // 開いたら始める says (off here).
        {"start", "Kivora: 開始 120秒\n", true},
        // A length starts a timed cleaning in an instance of its own, as
        // the Exec line does, and leaves no tray behind.
        {"clean-1", "Kivora: 開始 60秒\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        fs::remove(ActivatingBus::dir / "service.status");
        fs::remove(ActivatingBus::dir / "service.log");
        launchAction(c.action);
        if (*c.says) {
            EXPECT_TRUE(eventually([&] { return serviceLog().find(c.says) != std::string::npos; }, 20)) << serviceLog();
        }
        if (c.stays) {
            EXPECT_FALSE(serviceStatus(2)) << "the tray stays: " << serviceLog();
            launchAction("quit");
        }
        EXPECT_EQ(serviceStatus(20), std::optional<int>(0)) << serviceLog();
        if (!*c.says) {
            EXPECT_EQ(serviceLog(), "");
        }
        // The timed cleaning's own instance, ended as a logout would.
        std::vector<pid_t> timed = processesRunning({"kivora", "--clean-for", "60"});
        EXPECT_EQ(timed.size(), std::string(c.action) == "clean-1" ? 1u : 0u);
        for (pid_t pid : timed) kill(pid, SIGTERM);
        EXPECT_TRUE(eventually([] { return processesRunning({"kivora", "--clean-for", "60"}).empty(); }, 20));
    }
}

TEST_F(DesktopEntry, StartReachesTheRunningInstance) {
    KivoraProcess tray({"--autostart"});
    ASSERT_TRUE(awaitInstance(tray.pid(), 20)) << tray.log();
    launchAction("start");
    EXPECT_TRUE(tray.awaitLog("Kivora: 開始 120秒\n", 20)) << tray.log();
    EXPECT_FALSE(serviceStatus(0.5)) << "the bus started nothing: " << serviceLog();
    tray.signal(SIGTERM);
    EXPECT_EQ(tray.wait(20), 0) << tray.log();
}

}  // namespace
