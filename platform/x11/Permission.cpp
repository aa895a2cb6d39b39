#include "platform/Permission.hpp"

#include <cstdio>

#include "platform/gtk/PermissionPrompt.hpp"
#include "platform/x11/Display.hpp"

namespace platform {

bool isProcessTrusted() { return x11::whyInputCannotBeLocked().empty(); }

bool isProcessTrustedWithPrompt() {
    std::string why = x11::whyInputCannotBeLocked();
    if (why.empty()) return true;
    // In the tray application a dialog says it; the one-shot modes have no
    // toolkit running and say it on standard error.
    if (!gtk::showPermissionPrompt(why)) std::fprintf(stderr, "kivora: cannot lock input here: %s\n", why.c_str());
    return false;
}

}  // namespace platform
