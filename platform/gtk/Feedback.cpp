// SPDX-License-Identifier: MIT
#include "platform/Feedback.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/backend/Session.hpp"

namespace platform {
namespace {

// Rings the bell, hides and shows the pointer through the session backend, and opens pages such as
// the installed help. The count here pairs each hide with a later show.
int hidden = 0;

}  // namespace

void beep() {
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_beep(d);
}

void cursorHide() {
    ++hidden;
    backend::session().hideCursor();
}

void cursorUnhide() {
    // A show without an earlier hide is dropped, so the count stays at zero or above.
    if (hidden == 0) return;
    --hidden;
    backend::session().showCursor();
}

int cursorHideCount() { return hidden; }

bool openURL(const std::string& uri) { return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr); }

std::string helpPageURL() {
    // Installed under share/kivora beside bin/; in a build tree, the source's data/.
    char exe[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    // With /opt/k/bin/kivora this leaves /opt/k/bin, and the first candidate resolves to
    // /opt/k/share/kivora/help.html.
    dir = dir.substr(0, dir.rfind('/'));
    for (const std::string& candidate : {dir + "/../share/kivora/help.html", std::string(KIVORA_SOURCE_DIR) + "/data/help.html"}) {
        // realpath fails on a missing file, which moves the loop on to the next candidate.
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
