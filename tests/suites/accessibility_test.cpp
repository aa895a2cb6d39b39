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
#include <filesystem>
#include <fstream>
#include <optional>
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

// A notification that shows says its name (Orca before 45.2 speaks that,
// and not an announcement): kept as a "notification" with that text.
void onEvent(AtspiEvent* event, void*) {
    Heard h;
    h.type = event->type ? event->type : "";
    if (h.type.rfind("object:state-changed:showing", 0) == 0) {
        if (event->detail1 && atspi_accessible_get_role(event->source, nullptr) == ATSPI_ROLE_NOTIFICATION) {
            gchar* name = atspi_accessible_get_name(event->source, nullptr);
            heard().push_back({"notification", name ? name : ""});
            g_free(name);
        }
    } else {
        if (G_VALUE_HOLDS_STRING(&event->any_data)) h.text = g_value_get_string(&event->any_data);
        heard().push_back(h);
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// Whether this ATK says announcements with "notification" (2.50 on); the
// older one adds a notification that shows, for the Orca of its release.
bool atkHasNotification() { return g_signal_lookup("notification", ATK_TYPE_OBJECT) != 0; }

std::vector<Heard> of(const std::string& type) {
    std::vector<Heard> out;
    for (const Heard& h : heard())
        if (h.type == type) out.push_back(h);
    return out;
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

// Orca itself, on the accessibility bus, speaking through a speech
// dispatcher of the test's own whose output module is its dummy: what Orca
// asked to be spoken is in the dispatcher's log ("Queueing message |…|").
// X11 only: that is where Orca runs here (under Xvfb).
struct ScreenReader {
    std::filesystem::path dir;
    std::optional<KivoraProcess> dispatcher, orca;
    std::string why;

    bool start() {
        char name[] = "/tmp/kivora-orca.XXXXXX";
        if (!mkdtemp(name)) return false;
        dir = name;
        std::filesystem::create_directories(dir / "log");
        std::filesystem::create_directories(dir / "prefs");
        std::ofstream(dir / "speechd.conf") << "AddModule \"dummy\" \"sd_dummy\" \"\"\nDefaultModule dummy\nAudioOutputMethod \"libao\"\nLogLevel 5\n";
        const std::string socket = (dir / "speechd.sock").string();
        dispatcher.emplace(std::vector<std::string>{"-s", "-t", "0", "-C", dir.string(), "-m",
                                                    "/usr/lib/speech-dispatcher-modules", "-c", "unix_socket", "-S",
                                                    socket, "-L", (dir / "log").string(), "-l", "5"},
                           std::vector<std::string>{"G_DEBUG"}, "/usr/bin/speech-dispatcher");
        if (!pumpUntil([&] { return std::filesystem::exists(socket); }, patience)) {
            why = "the speech dispatcher made no socket: " + dispatcher->log();
            return false;
        }
        // Never --replace: that kills every Orca of this user, the
        // person's own and another test's alike. Without it Orca refuses
        // to start while any other Orca of the user runs, which it asks
        // `pgrep -u UID -x orca`; an Orca of another desktop reads another
        // accessibility bus and is no other screen reader here, so that
        // question is answered for this desktop alone (two runs of the
        // suites side by side, CI jobs on one machine, are not turned away).
        std::filesystem::create_directories(dir / "bin");
        std::ofstream(dir / "bin/pgrep") << "#!/bin/sh\ncase \" $* \" in *\" -x orca \"*) exit 1 ;; esac\n"
                                            "exec /usr/bin/pgrep \"$@\"\n";
        std::filesystem::permissions(dir / "bin/pgrep", std::filesystem::perms::owner_all);
        orca.emplace(std::vector<std::string>{"-u", (dir / "prefs").string()},
                     std::vector<std::string>{"G_DEBUG", "SPEECHD_ADDRESS=unix_socket:" + socket,
                                              "PATH=" + (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                     "/usr/bin/orca");
        // Ready once it has said that it is on.
        if (!pumpUntil([&] { return !spoken().empty(); }, 3 * patience)) {
            why = "Orca said nothing: " + orca->log();
            return false;
        }
        return true;
    }

    // Everything Orca has had spoken, in order.
    std::vector<std::string> spoken() const {
        std::ifstream in(dir / "log" / "speech-dispatcher.log");
        std::vector<std::string> out;
        const std::string begin = "Queueing message |", end = "| with priority";
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find(begin);
            if (at == std::string::npos) continue;
            size_t stop = line.rfind(end);
            if (stop == std::string::npos || stop < at + begin.size()) continue;
            // Orca speaks SSML, its marks between the words: the words
            // are the text.
            std::string text = line.substr(at + begin.size(), stop - at - begin.size()), plain;
            for (size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '<') {
                    size_t close = text.find('>', i);
                    if (close == std::string::npos) break;
                    i = close;
                } else {
                    plain += text[i];
                }
            }
            out.push_back(plain);
        }
        return out;
    }

    bool said(const std::string& text) const {
        for (const std::string& s : spoken())
            if (s.find(text) != std::string::npos) return true;
        return false;
    }

    ~ScreenReader() {
        orca.reset();
        dispatcher.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};
ScreenReader* reader = nullptr;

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
        for (const char* kind : {"object:announcement", "object:state-changed:showing"})
            ASSERT_TRUE(atspi_event_listener_register(listener, kind, &error)) << (error ? error->message : "");
        // The listener's own view of the tree follows what changes in it
        // (applications coming, windows shown) only for the events it asks for.
        AtspiEventListener* tree = atspi_event_listener_new([](AtspiEvent* e, void*) { g_boxed_free(ATSPI_TYPE_EVENT, e); },
                                                            nullptr, nullptr);
        for (const char* kind : {"object:children-changed", "object:property-change"})
            ASSERT_TRUE(atspi_event_listener_register(tree, kind, &error)) << (error ? error->message : "");
        if (!wayland()) {
            reader = new ScreenReader();
            ASSERT_TRUE(reader->start()) << reader->why;
        }
    }
    static void TearDownTestSuite() {
        delete reader;
        reader = nullptr;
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
        // to end it early, and the end with how it ended. Nothing each
        // second. Where ATK is older, each also as a notification that shows.
        std::vector<Heard> announced = of("object:announcement"), notified = of("notification");
        for (const Heard& h : heard())
            std::printf("[%s, %s] %s: \"%s\"\n", wayland() ? "sway" : "X11", c.name, h.type.c_str(), h.text.c_str());
        EXPECT_EQ(heard().size(), atkHasNotification() ? 2u : 4u) << "over " << since(started) << " s";
        ASSERT_EQ(announced.size(), 2u);
        EXPECT_EQ(announced[0].text, c.started);
        EXPECT_EQ(announced[1].text, c.ended);
        if (!atkHasNotification()) {
            ASSERT_EQ(notified.size(), 2u);
            EXPECT_EQ(notified[0].text, c.started);
            EXPECT_EQ(notified[1].text, c.ended);
        }
        if (reader) {
            // What Orca spoke of it: both texts.
            EXPECT_TRUE(pumpUntil([&] { return reader->said(c.started) && reader->said(c.ended); }, patience));
            for (const std::string& s : reader->spoken())
                std::printf("[X11, %s] Orca spoke: \"%s\"\n", c.name, s.c_str());
            EXPECT_TRUE(reader->said(c.started)) << "Orca did not speak the start";
            EXPECT_TRUE(reader->said(c.ended)) << "Orca did not speak the end";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Accessibility, testing::ValuesIn(cases));
