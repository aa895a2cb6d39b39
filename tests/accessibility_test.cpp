// SPDX-License-Identifier: MIT
// What a screen reader hears of a cleaning, on a real accessibility bus
// (at-spi2-core's bus launcher and registry, started for the test) with a
// listener of the test's own: the tree read during a cleaning, and every
// announcement with its text. On X11 (the test desktop) and under sway; the
// test desktops keep GTK off the bus (NO_AT_BRIDGE), the Kivora here is on it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "compositor_client.hpp"
#include "desktop_fixture.hpp"
#include "locales.hpp"
#include "platform/Window.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool wayland() { return getenv("WAYLAND_DISPLAY") != nullptr; }

struct Heard {
    std::string type, text;
};

// The announcements on the bus, as they come.
std::vector<Heard>& heard() {
    static auto* list = new std::vector<Heard>();
    return *list;
}

void onEvent(AtspiEvent* event, void*) {
    Heard h;
    h.type = event->type ? event->type : "";
    if (G_VALUE_HOLDS_STRING(&event->any_data)) h.text = g_value_get_string(&event->any_data);
    heard().push_back(h);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

std::string text(gchar* owned) {
    std::string t = owned ? owned : "";
    g_free(owned);
    return t;
}

struct Node {
    std::string role, name, description;
    std::vector<Node> children;
};

Node read(AtspiAccessible* a, int depth) {
    atspi_accessible_clear_cache(a);
    Node n{text(atspi_accessible_get_role_name(a, nullptr)), text(atspi_accessible_get_name(a, nullptr)),
           text(atspi_accessible_get_description(a, nullptr)), {}};
    if (depth == 0) return n;
    int count = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < count; ++i) {
        if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) {
            n.children.push_back(read(c, depth - 1));
            g_object_unref(c);
        }
    }
    return n;
}

// Kivora's application on the bus with its windows and their views; absent
// while it is not there.
std::optional<Node> kivoraTree() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    // Applications come and go between two reads: asked each time.
    atspi_accessible_set_cache_mask(desktop, ATSPI_CACHE_NONE);
    atspi_accessible_clear_cache(desktop);
    std::optional<Node> found;
    int count = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < count && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        atspi_accessible_clear_cache(app);
        std::string name = text(atspi_accessible_get_name(app, nullptr));
        if (name == "kivora") found = read(app, 2);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

void pump(double seconds) {
    auto begun = Clock::now();
    do {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    } while (since(begun) < seconds);
}

template <class Ready>
bool pumpUntil(Ready ready, double seconds) {
    auto begun = Clock::now();
    while (!ready()) {
        if (since(begun) > seconds) return false;
        pump(0.02);
    }
    return true;
}

// at-spi2-core's bus launcher on the test desktop's session bus: it starts
// the accessibility bus and, on it, the registry.
pid_t launcher = -1;

struct Case;

// One case a process: each starts its own bus and listener.
class Accessibility : public DesktopTest, public testing::WithParamInterface<Case> {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        char path[] = "/usr/libexec/at-spi-bus-launcher", now[] = "--launch-immediately";
        char* argv[] = {path, now, nullptr};
        ASSERT_EQ(posix_spawn(&launcher, path, nullptr, nullptr, argv, environ), 0) << "no at-spi-bus-launcher";
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_TRUE(bus);
        ASSERT_TRUE(pumpUntil([&] {
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.a11y.Bus"),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            gboolean owned = FALSE;
            if (r) g_variant_get(r, "(b)", &owned), g_variant_unref(r);
            return owned == TRUE;
        }, patience)) << "the accessibility bus never came";
        g_object_unref(bus);
        ASSERT_EQ(atspi_init(), 0);
        AtspiEventListener* listener = atspi_event_listener_new(onEvent, nullptr, nullptr);
        GError* error = nullptr;
        ASSERT_TRUE(atspi_event_listener_register(listener, "object:announcement", &error)) << (error ? error->message : "");
        // The listener's own view of the tree follows what changes in it
        // (applications coming, windows shown) only for the events it asks for.
        AtspiEventListener* tree = atspi_event_listener_new([](AtspiEvent* e, void*) { g_boxed_free(ATSPI_TYPE_EVENT, e); },
                                                            nullptr, nullptr);
        for (const char* kind : {"object:children-changed", "object:property-change"})
            ASSERT_TRUE(atspi_event_listener_register(tree, kind, &error)) << (error ? error->message : "");
    }
    static void TearDownTestSuite() {
        if (launcher > 0) {
            kill(launcher, SIGTERM);
            waitpid(launcher, nullptr, 0);
        }
    }
};

struct Case {
    const char* name;
    const char* locale;  // empty: the originals (C.UTF-8)
    int seconds;
    bool hold;
    const char* window;
    const char* timer;
    const char* left;  // how the time left begins
    const char* started;
    const char* ended;
};

const Case cases[] = {
    {"Japanese, ended by the time", "", 4, false,
     "ぽろりんかん: 掃除中です。キーボードとポインターを止めています。ボタンを 3 秒押し続けると、早く終わります。",
     "掃除の残り時間", "残り ",
     "ぽろりんかん: 4秒の掃除を始めました。キーボードとポインターは止まっています。早く終えるには、ボタンを 3 "
     "秒押し続けてください。",
     "ぽろりんかん: 時間になり、掃除を終えました。キーボードとポインターが戻りました。"},
    {"English, ended by the hold", "en_US.UTF-8", 90, true,
     "Kivora: cleaning. The keyboard and pointer are locked. Hold down any pointer button for 3 seconds to end early.",
     "Time left in the cleaning", "1 minute ",
     "Kivora: a cleaning of 1 minute 30 seconds has started. The keyboard and pointer are locked. To end it early, hold "
     "down any pointer button for 3 seconds.",
     "Kivora: the cleaning was ended by holding a button. The keyboard and pointer are back."},
};

}  // namespace

TEST_P(Accessibility, ACleaningIsNamedAndAnnouncedAtItsStartAndItsEnd) {
    Locales locales({"en_US.UTF-8"});
    const size_t screens = platform::Screen::screens().size();
    {
        const Case& c = GetParam();
        std::vector<std::string> env = {"NO_AT_BRIDGE"};
        if (*c.locale) {
            ASSERT_TRUE(locales.has(c.locale)) << locales.why();
            for (const std::string& v : locales.variables(c.locale)) env.push_back(v);
        }
        std::optional<PipedChild> helper;
        const std::string socket = (dir / "inputd.socket").string();
        if (wayland()) {
            helper.emplace(std::vector<std::string>{INPUTD_STANDIN, socket});
            env.push_back("KIVORA_INPUTD_SOCKET=" + socket);
            ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(socket); }, patience));
        }
        heard().clear();
        KivoraProcess kivora({"--clean-for", std::to_string(c.seconds)}, env);
        ASSERT_TRUE(pumpUntil([&] { return kivora.log().find("Kivora: 開始 " + std::to_string(c.seconds) + "秒\n") != std::string::npos; },
                              patience)) << kivora.log();
        auto started = Clock::now();
        EXPECT_TRUE(pumpUntil([&] { return !heard().empty(); }, 5)) << "the start was not announced";

        // The tree during the cleaning: one curtain a screen, each a window
        // with the curtain's name, its view a timer whose value is the time
        // left, kept current.
        std::optional<Node> app;
        ASSERT_TRUE(pumpUntil([&] { return (app = kivoraTree()) && app->children.size() == screens; }, patience))
            << (app ? std::to_string(app->children.size()) + " windows" : std::string("no application named kivora"))
            << " on the bus for " << screens << " screens; heard " << (heard().empty() ? "" : heard()[0].type + " " + heard()[0].text) << "; " << kivora.log();
        for (const Node& window : app->children) {
            EXPECT_EQ(window.role, "window");
            EXPECT_EQ(window.name, c.window);
            ASSERT_EQ(window.children.size(), 1u);
            EXPECT_EQ(window.children[0].role, "timer");
            EXPECT_EQ(window.children[0].name, c.timer);
            EXPECT_EQ(window.children[0].description.rfind(c.left, 0), 0u) << window.children[0].description;
        }
        std::string before = app->children[0].children[0].description;
        pump(1.5);
        app = kivoraTree();
        ASSERT_TRUE(app && !app->children.empty());
        EXPECT_NE(app->children[0].children[0].description, before) << "the time left is not kept current";
        std::printf("[%s, %s] the timer's value: \"%s\", then \"%s\"\n", wayland() ? "sway" : "X11", c.name,
                    before.c_str(), app->children[0].children[0].description.c_str());

        if (c.hold) {
            if (wayland()) {
                helper->write("down 0\n");
            } else {
                Display* dpy = XOpenDisplay(nullptr);
                ASSERT_TRUE(dpy);
                XTestFakeButtonEvent(dpy, 1, True, 0);
                XFlush(dpy);
                ASSERT_TRUE(kivora.awaitLog("Kivora: 解除（長押し）\n", 10)) << kivora.log();
                XTestFakeButtonEvent(dpy, 1, False, 0);
                XCloseDisplay(dpy);
            }
        }
        ASSERT_TRUE(kivora.awaitLog(c.hold ? "Kivora: 解除（長押し）\n" : "Kivora: 解除（時間）\n", c.seconds + 10))
            << kivora.log();
        if (helper) helper->write("up 0\n");
        pumpUntil([&] { return heard().size() >= 2; }, 5);
        pump(0.5);
        EXPECT_EQ(kivora.wait(10), 0) << kivora.log();

        // Two announcements, from Kivora: the start with its length and how
        // to end it early, and the end with how it ended. Nothing each second.
        ASSERT_EQ(heard().size(), 2u) << "over " << since(started) << " s";
        for (const Heard& h : heard()) {
            EXPECT_EQ(h.type, "object:announcement");
            std::printf("[%s, %s] %s: \"%s\"\n", wayland() ? "sway" : "X11", c.name, h.type.c_str(), h.text.c_str());
        }
        EXPECT_EQ(heard()[0].text, c.started);
        EXPECT_EQ(heard()[1].text, c.ended);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Accessibility, testing::ValuesIn(cases));
