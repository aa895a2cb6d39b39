// SPDX-License-Identifier: MIT
// The tray menu as the panel sees it, over DBusMenu, with a real
// StatusNotifier host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop_fixture.hpp"
#include "locales.hpp"

namespace {

namespace fs = std::filesystem;

class Tray : public DesktopTest {
protected:
    static std::vector<std::string> labels(const std::vector<MenuEntry>& layout) {
        std::vector<std::string> out;
        for (const MenuEntry& e : layout) out.push_back(e.type == "separator" ? "-" : e.label);
        return out;
    }
    static int state(const std::vector<MenuEntry>& layout, const std::string& label) {
        for (const MenuEntry& e : layout) {
            if (e.label == label) return e.toggleState;
        }
        return -2;
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    }
    // The whole menu. Under a Wayland compositor of the tests there is no
    // device-level helper, so Kivora cannot lock there, and its menu
    // offers 許可… for that.
    static std::vector<std::string> menuLabels() {
        std::vector<std::string> all{"始める", "-", "1分", "2分", "3分", "5分", "10分", "-", "開いたら始める"};
        if (std::getenv("KIVORA_TEST_COMPOSITOR")) all.push_back("許可…");
        all.insert(all.end(), {"-", "終了"});
        return all;
    }
    static std::vector<std::string> marked(const std::vector<MenuEntry>& layout) {
        std::vector<std::string> out;
        for (const MenuEntry& e : layout) {
            if (e.toggleState == 1 && e.label.ends_with("分")) out.push_back(e.label);
        }
        return out;
    }
};

TEST_F(Tray, MenuItemsAndWhatTheyStore) {
    writePreferences("# mine\n[Kivora]\nautoStart=false\n\n[Elsewhere]\nkept=yes\n");
    KivoraProcess kivora;
    std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 10);
    ASSERT_TRUE(menu) << kivora.log();
    std::vector<MenuEntry> layout = menu->layout();
    EXPECT_EQ(labels(layout), menuLabels());
    EXPECT_EQ(marked(layout), std::vector<std::string>{"2分"});
    EXPECT_EQ(state(layout, "開いたら始める"), 0);
    EXPECT_EQ(state(layout, "始める"), -1) << "no check mark on plain items";
    // No shortcut is shown: the panel's menu acts on none.
    for (const MenuEntry& e : layout) EXPECT_EQ(e.shortcut, "") << e.label;

    ASSERT_TRUE(menu->click("5分"));
    EXPECT_TRUE(eventually([&] { return readPreferences().find("duration=300") != std::string::npos; }, 5));
    EXPECT_TRUE(eventually([&] { return marked(menu->layout()) == std::vector<std::string>{"5分"}; }, 5));

    ASSERT_TRUE(menu->click("開いたら始める"));
    EXPECT_TRUE(eventually([&] { return readPreferences().find("autoStart=true") != std::string::npos; }, 5));
    EXPECT_TRUE(eventually([&] { return state(menu->layout(), "開いたら始める") == 1; }, 5));
    for (const char* kept : {"# mine", "[Elsewhere]", "kept=yes"}) EXPECT_NE(readPreferences().find(kept), std::string::npos) << kept;
    EXPECT_TRUE(kivora.running());
}

TEST_F(Tray, MenuRebuildsInARowKeepTheTrayAliveAndTheMenuRight) {
    // Every choice replaces the whole menu; the menu it replaced goes once,
    // and a toolkit critical (which ends the process here) would show it.
    KivoraProcess kivora;
    std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 10);
    ASSERT_TRUE(menu) << kivora.log();
    struct Step { const char* click; std::vector<std::string> marked; int autoStart; } steps[] = {
        {"1分", {"1分"}, 0},         {"10分", {"10分"}, 0},           {"開いたら始める", {"10分"}, 1},
        {"3分", {"3分"}, 1},         {"開いたら始める", {"3分"}, 0}, {"開いたら始める", {"3分"}, 1},
        {"2分", {"2分"}, 1},         {"5分", {"5分"}, 1},             {"開いたら始める", {"5分"}, 0},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(menu->click(step.click)) << step.click << "\n" << kivora.log();
        EXPECT_TRUE(eventually([&] {
            std::vector<MenuEntry> layout = menu->layout();
            return marked(layout) == step.marked && state(layout, "開いたら始める") == step.autoStart;
        }, 5)) << step.click;
        ASSERT_TRUE(kivora.running()) << "after " << step.click << "\n" << kivora.log();
    }
    EXPECT_EQ(labels(menu->layout()), menuLabels());
    usleep(300000);  // the replaced menus are destroyed when the loop is idle
    EXPECT_TRUE(kivora.running()) << kivora.log();
    for (const char* domain : {"Gtk-", "GLib-GObject-", "CRITICAL"})
        EXPECT_EQ(kivora.log().find(domain), std::string::npos) << kivora.log();
}

TEST_F(Tray, TheItemIsTitledWithTheProductNameAndHasNoLabel) {
    KivoraProcess kivora;
    std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 10);
    ASSERT_TRUE(menu) << kivora.log();
    EXPECT_EQ(menu->itemProperty("Title"), "ぽろりんかん");
    EXPECT_EQ(menu->itemProperty("XAyatanaLabel").value_or(""), "") << "nothing written beside the icon";
    // Nor anything on standard error, where a person who started it from
    // a terminal would read it (the indicator library's deprecation notice
    // once came at every start).
    EXPECT_EQ(kivora.log(), "");
}

TEST_F(Tray, TheItemReachesTheTrayWhenTheSessionBusAnswersLate) {
    // The tray library's own bus connection arrives after it has seen the
    // panel's watcher: the order a loaded machine sometimes gives, which
    // once left Kivora running with no item in the tray at all.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    KivoraProcess kivora({}, {"LD_PRELOAD=" LATE_SESSION_BUS, "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"});
    std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 45);
    ASSERT_TRUE(menu) << kivora.log();
    EXPECT_EQ(labels(menu->layout()), menuLabels());
    EXPECT_TRUE(kivora.running());
}

TEST_F(Tray, AWatcherThatRefusedTheItemOnceGetsItAgainWithNoXEmbedIconMeanwhile) {
    // With the panel's watcher there, the item is offered again; the
    // library's XEmbed icon would show beside it in the panel for as long.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    KivoraProcess kivora({}, {"LD_PRELOAD=" REFUSED_REGISTRATION, "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0"});
    int xembedIcons = 0;
    std::optional<TrayMenu> menu;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
         !menu && std::chrono::steady_clock::now() < until;) {
        xembedIcons = std::max(xembedIcons, kivoraTrayIcons());
        menu = TrayMenu::await(kivora.pid(), 0.2);
    }
    ASSERT_TRUE(menu) << kivora.log();
    EXPECT_EQ(labels(menu->layout()), menuLabels());
    EXPECT_EQ(xembedIcons, 0);
    EXPECT_TRUE(kivora.running());
}

TEST_F(Tray, EveryReopenReachesTheRunningInstance) {
    // One-second cleanings, so that each re-open finds the last one over.
    writePreferences("[Kivora]\nautoStart=false\nduration=1\n");
    KivoraProcess tray;
    ASSERT_TRUE(awaitInstance(tray.pid(), 10)) << tray.log();
    const int reopens = 30;
    int reached = 0;
    for (int i = 1; i <= reopens; ++i) {
        KivoraProcess second;
        EXPECT_EQ(second.wait(10), 0) << second.log();
        EXPECT_EQ(second.log(), "") << "the second launch ends quietly";
        bool started = eventually([&] { return count(tray.log(), "Kivora: 開始 1秒\n") == reached + 1; }, 5);
        reached += started;
        ASSERT_TRUE(eventually([&] { return count(tray.log(), "Kivora: 解除（時間）\n") == reached; }, 10)) << tray.log();
    }
    std::printf("re-opens that reached the running instance: %d of %d\n", reached, reopens);
    EXPECT_EQ(reached, reopens);
    EXPECT_TRUE(tray.running());
}

TEST_F(Tray, StoredDurationsMarkTheirItem) {
    struct Case { const char* stored; std::vector<std::string> marked; } cases[] = {
        {"45", {}}, {"0", {"2分"}}, {"-10", {"2分"}}, {"900", {"10分"}}, {"60", {"1分"}}, {"text", {"2分"}},
    };
    for (const Case& c : cases) {
        writePreferences(std::string("[Kivora]\nautoStart=false\nduration=") + c.stored + "\n");
        KivoraProcess kivora;
        std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 10);
        ASSERT_TRUE(menu) << c.stored;
        EXPECT_EQ(marked(menu->layout()), c.marked) << c.stored;
    }
}

TEST_F(Tray, AChoiceThatCannotBeStoredIsToldAndTheMarksStayTrue) {
    const std::string text = "[Kivora]\nautoStart=false\nduration=60\n";
    writePreferences(text);
    fs::permissions(preferencesPath(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    KivoraProcess kivora;
    std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 10);
    ASSERT_TRUE(menu) << kivora.log();
    EXPECT_EQ(kivoraDialogs(), 0);
    for (const char* choice : {"5分", "開いたら始める", "10分"}) {
        ASSERT_TRUE(menu->click(choice)) << choice;
        EXPECT_TRUE(eventually([] { return kivoraDialogs() == 1; }, 5)) << choice << ": one dialog, however many choices";
        usleep(300000);
        EXPECT_EQ(readPreferences(), text) << choice;
        std::vector<MenuEntry> layout = menu->layout();
        EXPECT_EQ(marked(layout), std::vector<std::string>{"1分"}) << choice;
        EXPECT_EQ(state(layout, "開いたら始める"), 0) << choice;
    }
    EXPECT_EQ(count(kivora.log(), "読み出し専用です。設定は保存されていません"), 3) << kivora.log();
    EXPECT_TRUE(kivora.running());
}

TEST_F(Tray, ACorruptFileIsKeptAsideOnTheNextWrite) {
    const std::string garbage("[Kivora\n\xff\xfe\x01", 11);
    writePreferences(garbage);
    // Reading it gives the fallbacks; auto-start on would start a cleaning,
    // so this launch is one by the session's autostart, which never does.
    KivoraProcess kivora({}, {"DESKTOP_AUTOSTART_ID=test"});
    std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 10);
    ASSERT_TRUE(menu);
    EXPECT_EQ(marked(menu->layout()), std::vector<std::string>{"2分"});
    ASSERT_TRUE(menu->click("3分"));
    EXPECT_TRUE(eventually([&] { return readPreferences().find("duration=180") != std::string::npos; }, 5));
    std::ifstream bad(preferencesPath() + ".bad", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bad), {}), garbage);
    EXPECT_EQ(kivora.log().find("開始"), std::string::npos);
}

}  // namespace

// 許可… opens the help page in the language the menu speaks: the English
// page for English, the originals' for the C locale. The desktop's browser
// for HTML is the test's own, which writes down what it was given.
TEST_F(Tray, ThePermissionItemOpensTheHelpPageInTheMenusLanguage) {
    if (!std::getenv("KIVORA_TEST_COMPOSITOR")) GTEST_SKIP() << "input can be locked here: no 許可… in the menu";
    Locales locales({"en_US.UTF-8"});
    ASSERT_TRUE(locales.has("en_US.UTF-8")) << locales.why();
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_TRUE(data);
    fs::path opened = dir / "opened";
    fs::create_directories(fs::path(data) / "applications");
    std::ofstream(fs::path(data) / "applications" / "kivora-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser\nMimeType=text/html;\n"
        << "Exec=sh -c 'echo \"$1\" >> " << opened.string() << "' sh %u\n";
    std::ofstream(dir / "mimeapps.list") << "[Default Applications]\ntext/html=kivora-test-browser.desktop\n";
    struct Case {
        std::vector<std::string> env;
        const char* item;
        const char* page;
    } cases[] = {
        {{}, "許可…", "/data/help.html"},
        {locales.variables("en_US.UTF-8"), "Permission…", "/data/help/en/help.html"},
    };
    for (const Case& c : cases) {
        fs::remove(opened);
        KivoraProcess kivora({}, c.env);
        std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 10);
        ASSERT_TRUE(menu) << kivora.log();
        ASSERT_TRUE(menu->click(c.item)) << c.item;
        ASSERT_TRUE(eventually([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }, 10)) << c.item << ": " << kivora.log();
        std::ifstream in(opened);
        std::string url;
        std::getline(in, url);
        // GIO hands a local file over as its path.
        if (url.rfind("file://", 0) == 0) url = url.substr(7);
        EXPECT_TRUE(url.ends_with(c.page)) << url;
        EXPECT_TRUE(fs::is_regular_file(url)) << url;
    }
}
