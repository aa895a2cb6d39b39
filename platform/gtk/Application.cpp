// SPDX-License-Identifier: MIT
#include "platform/Application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/backend/Input.hpp"
#include "platform/gtk/Windows.hpp"

namespace platform {
namespace {

constexpr const char* applicationId = "org.kivora.Kivora";
// Allocations from this size up get mappings of their own.
constexpr int mmapThresholdBytes = 256 * 1024;

struct Running {
    GtkApplication* app = nullptr;
    // Started by the session bus (the desktop entry's actions and its
    // activation): nothing is launched until something asks for it.
    bool service = false;
    bool launched = false;
    // The activation that a launch by hand sends to itself, still to come:
    // it is the launch, not a re-open.
    bool ownActivation = false;
    bool terminating = false;
};

Running running;

// The desktop entry's lengths: one cleaning of that many seconds, in an
// instance of its own, as their Exec lines run it.
struct TimedAction {
    const char* name;
    const char* seconds;
};
constexpr TimedAction timedActions[] = {
    {"clean-1", "60"}, {"clean-2", "120"}, {"clean-3", "180"}, {"clean-5", "300"}, {"clean-10", "600"},
};

void launch() {
    if (running.launched) return;
    running.launched = true;
    g_application_hold(G_APPLICATION(running.app));  // no window keeps us alive: the tray does
    Application& self = Application::shared();
    if (ApplicationDelegate* d = self.delegate()) d->applicationWillFinishLaunching();
    if (ApplicationDelegate* d = self.delegate()) d->applicationDidFinishLaunching();
}

void reopen() {
    if (ApplicationDelegate* d = Application::shared().delegate()) d->applicationShouldHandleReopen(gtk::anyWindowVisible());
}

// Ends a process the bus started for an action that launched nothing: no
// tray, no message, status 0.
void endUnlaunched() {
    if (!running.launched && running.app) g_application_quit(G_APPLICATION(running.app));
}

void onStartup(GApplication*, gpointer) {
    if (running.service) return;
    running.ownActivation = true;
    launch();
}

void onActivate(GApplication*, gpointer) {
    if (std::exchange(running.ownActivation, false)) return;
    if (!running.launched) {
        launch();
        return;
    }
    reopen();
}

// 始める: as a re-open, after the launch where nothing ran yet (a launch
// that started a cleaning itself makes the re-open's start do nothing).
void onStartAction(GSimpleAction*, GVariant*, gpointer) {
    launch();
    reopen();
}

void onTimedAction(GSimpleAction*, GVariant*, gpointer data) {
    const auto* timed = static_cast<const TimedAction*>(data);
    // This very program, whatever PATH says; no shell.
    char exe[] = "/proc/self/exe", name[] = "kivora", option[] = "--clean-for";
    char* argv[] = {exe, name, option, const_cast<char*>(timed->seconds), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "kivora: cannot start a cleaning of %s s: %s\n", timed->seconds, error->message);
        g_error_free(error);
    }
    endUnlaunched();
}

// 終了: where no tray is shown (stock GNOME) it is the way to end the running
// instance; with none running it ends the one the bus started for it,
// quietly.
void onQuitAction(GSimpleAction*, GVariant*, gpointer) {
    if (running.launched)
        Application::shared().terminate();
    else
        endUnlaunched();
}

void addAction(GtkApplication* app, const char* name, GCallback activate, gpointer data) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", activate, data);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
}

GtkApplication* newApplication(GApplicationFlags flags) {
    GtkApplication* app = gtk_application_new(applicationId, flags);
    running.app = app;
    // The desktop entry's actions, by their names there. Its launcher sends
    // them over org.freedesktop.Application (the entry is D-Bus
    // activatable), to the running instance or to one the bus starts.
    addAction(app, "start", G_CALLBACK(onStartAction), nullptr);
    for (const TimedAction& timed : timedActions)
        addAction(app, timed.name, G_CALLBACK(onTimedAction), const_cast<TimedAction*>(&timed));
    addAction(app, "quit", G_CALLBACK(onQuitAction), nullptr);
    g_signal_connect(app, "startup", G_CALLBACK(onStartup), nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
    return app;
}

}  // namespace

Application& Application::shared() {
    static Application* app = new Application();
    return *app;
}

Application::Application() {
    // Some session managers set DESKTOP_AUTOSTART_ID for what they autostart
    // (others, such as systemd's autostart generator, do not: the entry's own
    // --autostart is the first sign), and GTK unsets it once it starts: read
    // it first.
    const char* autostart = std::getenv("DESKTOP_AUTOSTART_ID");
    LaunchEvent event;
    if (autostart && *autostart) event.propData = launchedAsLogInItem;
    launchEvent_ = event;
}

void Application::noteLaunchedAsLogInItem() {
    LaunchEvent event = launchEvent_.value_or(LaunchEvent{});
    event.propData = launchedAsLogInItem;
    launchEvent_ = event;
}

bool Application::setActivationPolicyAccessory() {
    // A status item and curtains only: the curtains keep out of taskbars and
    // pagers themselves.
    return true;
}

void Application::activateIgnoringOtherApps() { gtk::raiseAllWindows(); }

void Application::terminate(int status) {
    if (running.terminating) return;
    running.terminating = true;
    exitStatus_ = status;
    if (delegate_) delegate_->applicationWillTerminate();
    if (running.app) g_application_quit(G_APPLICATION(running.app));
}

int Application::run() {
    // The tray instance lives for weeks and every cleaning makes and drops
    // buffers of hundreds of kilobytes (X connections, frames, layouts).
    // glibc would raise its mmap threshold after the first such free and put
    // the rest in the heap, where they fragment it cleaning after cleaning;
    // a fixed threshold hands them back to the system each time.
    mallopt(M_MMAP_THRESHOLD, mmapThresholdBytes);
    // The first GTK client on a display picks its visuals by asking GLX,
    // which loads the GL driver (llvmpipe and LLVM: about 55 MB resident) into a
    // program that never draws with GL; later clients read the answer from
    // the root window. Kivora, started at login, is often that first one.
    bool noGl = !std::getenv("GDK_GL");
    if (noGl) setenv("GDK_GL", "disable", 1);
    bool opened = gtk_init_check(nullptr, nullptr);
    if (noGl) unsetenv("GDK_GL");  // not for the programs it opens
    if (!opened) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "kivora: cannot open the display%s%s\n", display && *display ? " " : "",
                     display && *display ? display : " (DISPLAY is not set)");
        return 1;
    }
    GApplicationFlags flags = ownInstance_ ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    running.service = service_ && !ownInstance_;
    if (running.service) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_IS_SERVICE);
    // Registering the primary instance emits "startup": connect first.
    GtkApplication* app = newApplication(flags);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        if (running.service) {
            // The bus starts a service only when nobody has its name.
            std::fprintf(stderr, "kivora: cannot run as the session bus's service: %s\n", error->message);
            g_error_free(error);
            g_object_unref(app);
            running.app = nullptr;
            return 1;
        }
        // Without a session bus there is nobody to hand over to: run alone.
        std::fprintf(stderr, "kivora: running as its own instance: %s\n", error->message);
        g_error_free(error);
        g_object_unref(app);
        app = newApplication(G_APPLICATION_NON_UNIQUE);
        g_application_register(G_APPLICATION(app), nullptr, nullptr);
    }
    char name[] = "kivora";
    char* argv[] = {name, nullptr};
    if (g_application_get_is_remote(G_APPLICATION(app))) {
        // A login launch (two of the session's ways of starting programs at
        // login may both start Kivora) leaves the running instance alone: a
        // re-open would start a cleaning there.
        if (launchEvent_ && launchEvent_->propData == launchedAsLogInItem) {
            g_object_unref(app);
            return 0;
        }
        // Another instance runs: this launch is its re-open. Running the
        // remote application sends the activation and then flushes the bus
        // connection and unregisters before returning; ending right after a
        // bare activate could drop the message unsent.
        int status = g_application_run(G_APPLICATION(app), 1, argv);
        g_object_unref(app);
        running.app = nullptr;
        return status;
    }
    // Logout and kill take the orderly path, so the delegate hears it.
    auto onSignal = +[](gpointer) -> gboolean {
        Application::shared().terminate();
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, onSignal, nullptr);
    g_unix_signal_add(SIGINT, onSignal, nullptr);
    // The launch itself may have asked to end (the one cleaning of a
    // --clean-for could not start): "startup" came with the registration,
    // before there was a loop to quit.
    int status = running.terminating ? 0 : g_application_run(G_APPLICATION(app), 1, argv);
    // A button still held at the end of the last cleaning is let go into our
    // grab, not into the window under it.
    backend::awaitReleasedInput();
    running.app = nullptr;
    g_object_unref(app);
    return running.terminating && exitStatus_ != 0 ? exitStatus_ : status;
}

}  // namespace platform
