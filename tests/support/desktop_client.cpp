// SPDX-License-Identifier: MIT
#include "desktop_client.hpp"

// Before X11's headers, whose macros its names would meet.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

namespace fs = std::filesystem;

// Returns right after the fork, so the program may not be running yet: awaitLog() and
// awaitInstance() are there to wait for it. A binary named by the test clears ours_, which turns
// off both the log filter and the check for criticals.
KivoraProcess::KivoraProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::string& binary) {
    const std::string program = binary.empty() ? std::string(KIVORA_BINARY) : binary;
    ours_ = binary.empty();
    static int serial = 0;
    // The pid keeps test programs running side by side apart, the serial the processes of one of
    // them: pid 4321 gives kivora-log-4321-0, then kivora-log-4321-1.
    logPath_ = (fs::temp_directory_path() / ("kivora-log-" + std::to_string(getpid()) + "-" + std::to_string(serial++))).string();
    pid_ = fork();
    if (pid_ == 0) {
        // A process group of its own, with its parent in another: a stop
        // signal from the keyboard (SIGTSTP) then stops it, as it would a
        // job of a shell; an orphaned group would ignore it.
        setpgid(0, 0);
        // "NAME=value" sets a variable, a bare "NAME" removes it. Only the first '=' splits, so
        // "A=b=c" gives A the value "b=c". This runs in the child, so the test's own environment
        // stays as it is.
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            if (eq == std::string::npos) unsetenv(e.c_str());
            else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // One open file serves both descriptors, so they share its offset and neither stream
        // overwrites the other.
        FILE* f = std::fopen(logPath_.c_str(), "w");
        dup2(fileno(f), 2);
        dup2(fileno(f), 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed. _exit leaves alone the exit handlers and unwritten
        // buffers the child inherited from the test; wait() then returns 127.
        _exit(127);
    }
}

KivoraProcess::~KivoraProcess() {
    // A critical from the toolkit is a fault of ours, whenever it came.
    if (ours_) {
        // Taken through log(), which has already dropped the tray library's known critical, and
        // before the file is removed below.
        std::string text = log();
        if (text.find("-CRITICAL **") != std::string::npos) ADD_FAILURE() << "a toolkit critical in Kivora:\n" << text;
    }
    // Once reaped, the pid may belong to another process and must not be signalled. A failed fork
    // left -1, which kill() would take as every process it may reach.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        // __WALL: a thread that a test traced is reaped with the rest.
        waitpid(pid_, nullptr, __WALL);
    }
    fs::remove(logPath_);
}

// libayatana-appindicator 0.5.94 says this when it has seen the panel's
// watcher before its own bus connection came, a race of its own that a
// loaded machine wins now and then; Kivora makes its item anew then.
constexpr std::string_view trayLibraryRace = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

// Reads the whole file anew at each call. Lines keep their newline, and a last line still being
// written is kept without one. A file not yet created reads as empty.
std::string KivoraProcess::log() const {
    std::ifstream in(logPath_);
    std::string text(std::istreambuf_iterator<char>(in), {}), kept;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + at, end - at);
        // With "x", a blank line, the race's critical and "y", kept is "x\n\n" at the critical;
        // one newline goes, and the result is "x\ny\n".
        if (!ours_ || line.find(trayLibraryRace) == std::string_view::npos) {
            kept += line;
        } else if (kept == "\n" || kept.ends_with("\n\n")) {
            kept.pop_back();  // the blank line GLib writes before a critical
        }
        at = end;
    }
    return kept;
}

// Searches the filtered log, so text on a dropped line is not found. A process that ends early
// does not cut the wait short.
bool KivoraProcess::awaitLog(const std::string& text, double seconds) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, seconds);
}

// More than a query: the call that finds the process ended also reaps it and stores its exit
// status and CPU time. wait() relies on this, and cpuSeconds() stays 0 until then.
bool KivoraProcess::running() {
    if (reaped_) return false;
    int st = 0;
    rusage ru{};
    // WNOHANG makes this return 0 at once while the process runs. wait4 also hands over the
    // resource usage, which can be had only at the moment of reaping.
    pid_t r = wait4(pid_, &st, WNOHANG | __WALL, &ru);
    // A thread stopped by a tracer is still a running process.
    if (r == pid_ && WIFSTOPPED(st)) return true;
    if (r == pid_) {
        // User and system time together: 1 s 700000 µs and 0 s 500000 µs give 1 + 1.2 = 2.2 s.
        cpuSeconds_ = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

// Polls instead of blocking, so that the time limit holds. After a -1, running() tells a process
// still going from one that was killed.
int KivoraProcess::wait(double seconds) {
    eventually([&] { return !running(); }, seconds);
    return reaped_ ? status_ : -1;
}

void KivoraProcess::signal(int sig) { kill(pid_, sig); }

namespace {

// One connection for all the D-Bus helpers here, opened at the first call and kept until the test
// program ends.
GDBusConnection* bus() {
    static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return c;
}

// Blocks for up to 3 s and gives null on any failure, the error itself being dropped. A reply that
// does not match `type` is a failure too, so callers unpack without checking. The caller must
// unref the reply.
GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method, GVariant* args,
               const char* type) {
    return g_dbus_connection_call_sync(bus(), name.c_str(), path.c_str(), iface, method, args,
                                       type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
}

// Asked of the bus itself, which takes unique names and well-known ones alike; empty when nobody
// owns the name.
std::optional<pid_t> pidOf(const std::string& name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!r) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<pid_t>(pid);
}

std::optional<std::string> ownerOf(const std::string& name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                       g_variant_new("(s)", name.c_str()), "(s)");
    if (!r) return std::nullopt;
    // "&s" only lends a pointer into the reply, so the text is copied before the unref.
    const char* owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    std::string text = owner;
    g_variant_unref(r);
    return text;
}

// Flattens the menu depth first, an entry before those of its submenu; the nesting is not kept. Id
// 0 is the root, which is no entry itself, but its children are still walked.
void collect(GVariant* node, std::vector<MenuEntry>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    if (id != 0) {
        MenuEntry e;
        e.id = id;
        const char* s = nullptr;
        // A property that is missing or of another type leaves the default of MenuEntry, such as
        // -1 for toggleState.
        if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
        if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
        gint32 state = -1;
        if (g_variant_lookup(props, "toggle-state", "i", &state)) e.toggleState = state;
        // The shortcut is a list of key lists: [["Control", "q"]] becomes "Control+q".
        if (GVariant* sc = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
            GVariantIter outer;
            g_variant_iter_init(&outer, sc);
            GVariant* keys;
            while ((keys = g_variant_iter_next_value(&outer))) {
                GVariantIter inner;
                g_variant_iter_init(&inner, keys);
                const char* k;
                while (g_variant_iter_next(&inner, "&s", &k)) e.shortcut += (e.shortcut.empty() ? "" : "+") + std::string(k);
                g_variant_unref(keys);
            }
            g_variant_unref(sc);
        }
        out.push_back(e);
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child;
    while ((child = g_variant_iter_next_value(&iter))) {
        // The children come as "av", each boxed in a variant, and must be unboxed before collect()
        // can read them as a node.
        GVariant* inner = g_variant_get_variant(child);
        collect(inner, out);
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

}  // namespace

// Compares the owner's pid, since another instance could hold the name. An owner gone between the
// two questions gives an empty pid, which matches nothing, and the polling goes on.
bool awaitInstance(pid_t pid, double seconds) {
    return eventually([&] {
        std::optional<std::string> owner = ownerOf("org.kivora.Kivora");
        return owner && pidOf(*owner) == pid;
    }, seconds);
}

void reopen() {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
    // Without auto-start the bus launches nothing when no instance is running. There is no
    // callback, so the answer is ignored.
    g_dbus_connection_call(bus(), "org.kivora.Kivora", "/org/kivora/Kivora", "org.freedesktop.Application", "Activate",
                           g_variant_new("(a{sv})", &none), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           nullptr, nullptr);
    // The call above only queues the message; the flush sends it before this returns.
    g_dbus_connection_flush_sync(bus(), nullptr, nullptr);
}

// Asks the watcher for its whole list at each poll and picks the item by the pid behind its name.
// A watcher that is not there yet only means another try.
std::optional<TrayMenu> TrayMenu::await(pid_t pid, double seconds) {
    std::optional<TrayMenu> found;
    eventually([&] {
        GVariant* r = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), "(v)");
        if (!r) return false;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        GVariantIter iter;
        g_variant_iter_init(&iter, v);
        const char* item;
        while (g_variant_iter_next(&iter, "&s", &item)) {
            // "name/path" as KDE's watcher lists an item; GNOME's
            // AppIndicator extension lists "name@/path".
            std::string s = item;
            // ":1.42/a/b" and ":1.42@/a/b" both give the name ":1.42" and the item path "/a/b".
            size_t slash = s.find('/');
            std::string name = s.substr(0, slash);
            if (name.ends_with('@')) name.pop_back();
            if (pidOf(name) == pid) {
                TrayMenu m;
                m.name_ = name;
                m.itemPath_ = s.substr(slash);
                m.path_ = m.itemPath_ + "/Menu";
                found = m;
            }
        }
        g_variant_unref(v);
        g_variant_unref(r);
        // An item can be registered before its menu is filled, so this waits for entries too. If
        // time runs out on an empty menu, the item is still returned.
        return found.has_value() && !found->layout().empty();
    }, seconds);
    return found;
}

// Asks anew each time, so it shows the menu as it is now; empty when the call fails. Parent 0 is
// the root, depth -1 the whole tree, and the empty name list asks for all properties.
std::vector<MenuEntry> TrayMenu::layout() const {
    std::vector<MenuEntry> out;
    const char* none[] = {nullptr};
    GVariant* r = call(name_, path_, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
    if (!r) return out;
    guint32 revision;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    collect(root, out);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
}

// A property that is not a string gives the same empty result as a failed call.
std::optional<std::string> TrayMenu::itemProperty(const std::string& property) const {
    GVariant* r = call(name_, itemPath_, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()), "(v)");
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::optional<std::string> text;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return text;
}

// Looks the id up in a fresh layout and clicks the first entry with that label. True means the
// program answered the event, not that the action has finished.
bool TrayMenu::click(const std::string& label) const {
    for (const MenuEntry& e : layout()) {
        if (e.label != label) continue;
        GVariant* r = call(name_, path_, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        if (r) g_variant_unref(r);
        return r != nullptr;
    }
    return false;
}

// XDG_CONFIG_HOME must be set, as DesktopTest::SetUp does; a null pointer cannot become a
// std::string.
std::string preferencesPath() { return std::string(getenv("XDG_CONFIG_HOME")) + "/kivora/kivora.conf"; }

void writePreferences(const std::string& text) {
    fs::create_directories(fs::path(preferencesPath()).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the next read or launch.
    std::ofstream(preferencesPath(), std::ios::binary) << text;
}

// A missing file reads as an empty string.
std::string readPreferences() {
    std::ifstream in(preferencesPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {
// Windows come and go while the tree is read: a window gone by the time it
// is asked about is simply not counted.
int ignoreVanishedWindows(Display*, XErrorEvent*) { return 0; }
}  // namespace

namespace {

// kivora's mapped top-level windows with override-redirect as given.
std::vector<WindowRect> kivoraWindows(bool overrideRedirect) {
    std::vector<WindowRect> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    // Xlib's default handler ends the whole program on an error, and a window closed during the
    // loop would cause one.
    XErrorHandler previous = XSetErrorHandler(ignoreVanishedWindows);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    // Children of the root, from the bottom of the stack to the top; the rectangles come out in
    // that order, in root coordinates.
    XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n);
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable ||
            bool(a.override_redirect) != overrideRedirect)
            continue;
        XClassHint hint{};
        if (!XGetClassHint(dpy, children[i], &hint)) continue;
        bool ours = hint.res_name && std::string(hint.res_name) == "kivora";
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (ours) out.push_back({a.x, a.y, a.width, a.height});
    }
    if (children) XFree(children);
    // Waits until the server has answered everything, so that a late error still meets the handler
    // that ignores it.
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return out;
}

}  // namespace

std::vector<WindowRect> kivoraCurtains() { return kivoraWindows(true); }

int kivoraDialogs() { return static_cast<int>(kivoraWindows(false).size()); }

namespace {

// Searches the whole tree, because an icon docked in a tray is a descendant of the tray's window
// and no longer a child of the root.
int trayIconsUnder(Display* dpy, Window w, Atom xembedInfo) {
    int found = 0;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // Success alone does not mean the property exists: without it the type is None. Only its
    // presence counts, its contents are not looked at.
    if (XGetWindowProperty(dpy, w, xembedInfo, 0, 2, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) == Success &&
        type != None) {
        XClassHint hint{};
        if (XGetClassHint(dpy, w, &hint)) {
            found += hint.res_name && std::string(hint.res_name) == "kivora";
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    if (data) XFree(data);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    // Fails for a window that has vanished, which then adds nothing.
    if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) found += trayIconsUnder(dpy, children[i], xembedInfo);
        if (children) XFree(children);
    }
    return found;
}

}  // namespace

int kivoraTrayIcons() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 0;
    XErrorHandler previous = XSetErrorHandler(ignoreVanishedWindows);
    int found = trayIconsUnder(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_XEMBED_INFO", False));
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return found;
}

// Needs an X server and a point inside the root window. The mask drops any bits above the 24 of
// the colour.
unsigned long rootPixel(int x, int y) {
    Display* dpy = XOpenDisplay(nullptr);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    XCloseDisplay(dpy);
    return p;
}

bool cursorIsBlank() {
    Display* dpy = XOpenDisplay(nullptr);
    XFixesCursorImage* c = XFixesGetCursorImage(dpy);
    bool blank = true;
    for (int i = 0; c && i < c->width * c->height; ++i) {
        // The pixels are ARGB with alpha in the top 8 of 32 bits: 0x80000000 >> 24 is 0x80, so one
        // half-transparent pixel is enough for a visible cursor.
        if (c->pixels[i] >> 24) blank = false;
    }
    if (c) XFree(c);
    XCloseDisplay(dpy);
    return blank;
}

// GetInhibitors, not HasInhibit: xfce4-power-manager 4.18 frees twice and
// aborts after a few HasInhibit calls between inhibits.
bool sessionHasInhibit() {
    // When no power manager answers, that counts as no inhibit.
    GVariant* r = call("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                       "org.freedesktop.PowerManagement.Inhibit", "GetInhibitors", nullptr, "(as)");
    if (!r) return false;
    GVariant* names = g_variant_get_child_value(r, 0);
    bool has = g_variant_n_children(names) > 0;
    g_variant_unref(names);
    g_variant_unref(r);
    return has;
}

// Reads the mask of caught signals from /proc; a process that is gone has no such file and gives
// false.
bool catchesSignal(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        // A hexadecimal mask with signal n at bit n - 1: SIGTERM is 15, so a mask of 4000 has its
        // bit 14 set and gives true.
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return mask >> (sig - 1) & 1;
    }
    return false;
}
