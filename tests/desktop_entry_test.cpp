// The menu entry's actions are the tray menu's, for desktops without a tray:
// each maps onto what the program already takes (a launch, a timed
// cleaning) or a message to the running instance, and does what it says.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "x86_64/InputLock.hpp"

namespace {

struct Action {
    std::string name;
    std::vector<std::string> exec;
};

// The entry's actions in their order, each with its command line split as
// the desktop splits it.
std::vector<Action> actions() {
    std::vector<Action> out;
    GKeyFile* entry = g_key_file_new();
    if (!g_key_file_load_from_file(entry, KIVORA_SOURCE_DIR "/data/kivora.desktop", G_KEY_FILE_NONE, nullptr)) {
        g_key_file_free(entry);
        return out;
    }
    gchar** ids = g_key_file_get_string_list(entry, "Desktop Entry", "Actions", nullptr, nullptr);
    for (gchar** id = ids; id && *id; ++id) {
        std::string group = std::string("Desktop Action ") + *id;
        gchar* name = g_key_file_get_string(entry, group.c_str(), "Name", nullptr);
        gchar* exec = g_key_file_get_string(entry, group.c_str(), "Exec", nullptr);
        Action a{name ? name : "", {}};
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

TEST(DesktopEntry, OffersTheMenusStartItsLengthsAndQuit) {
    std::vector<Action> want{{"始める", {"kivora"}}};
    for (int64_t seconds : Core::durations)
        want.push_back({std::to_string(seconds / 60) + "分", {"kivora", "--clean-for", std::to_string(seconds)}});
    want.push_back({"終了", {"gapplication", "action", "org.kivora.Kivora", "quit"}});
    std::vector<Action> got = actions();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].exec, want[i].exec) << want[i].name;
    }
}

TEST(DesktopEntry, QuitEndsTheRunningInstance) {
    KivoraProcess tray({"--autostart"});
    ASSERT_TRUE(awaitInstance(tray.pid(), 20)) << tray.log();
    std::vector<Action> all = actions();
    ASSERT_FALSE(all.empty());
    std::string command;
    for (const std::string& word : all.back().exec) command += "'" + word + "' ";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(tray.wait(20), 0) << tray.log();
}

}  // namespace
