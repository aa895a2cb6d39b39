#include "platform/Feedback.hpp"

#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/gtk/Windows.hpp"

namespace platform {
namespace {

int hidden = 0;

Display* xdisplay() {
    GdkDisplay* d = gdk_display_get_default();
    return d && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}

}  // namespace

void beep() {
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_beep(d);
}

void cursorHide() {
    ++hidden;
    // XFixes keeps a hide count per client and undoes it when the client
    // goes, so a crash cannot leave the pointer hidden.
    if (Display* dpy = xdisplay()) {
        XFixesHideCursor(dpy, DefaultRootWindow(dpy));
        XFlush(dpy);
    }
}

void cursorUnhide() {
    if (hidden == 0) return;
    --hidden;
    if (Display* dpy = xdisplay()) {
        XFixesShowCursor(dpy, DefaultRootWindow(dpy));
        XFlush(dpy);
    }
}

int cursorHideCount() { return hidden; }

unsigned long gtk::toolkitConnectionResource() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return 0;
    GdkWindow* leader = gdk_display_get_default_group(d);
    return leader ? gdk_x11_window_get_xid(leader) : 0;
}

bool openURL(const std::string& uri) { return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr); }

std::string helpPageURL() {
    // Installed under share/kivora beside bin/; in a build tree, the source's data/.
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    for (const std::string& candidate : {dir + "/../share/kivora/help.html", std::string(KIVORA_SOURCE_DIR) + "/data/help.html"}) {
        if (char* real = realpath(candidate.c_str(), nullptr)) {
            std::string path = real;
            free(real);
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            std::string result = uri ? uri : "";
            g_free(uri);
            return result;
        }
    }
    return {};
}

}  // namespace platform
