// SPDX-License-Identifier: MIT
// Whether input can be locked here is the input backends' answer; when it
// is no, the toolkit's dialog says what is missing.
#include "platform/Permission.hpp"

#include <cstdio>

#include "platform/backend/Input.hpp"
#include "platform/gtk/PermissionPrompt.hpp"

namespace platform {

bool isProcessTrusted() { return backend::selectInput() != nullptr; }

bool isProcessTrustedWithPrompt() {
    backend::Unavailable why = backend::Unavailable::none;
    if (backend::selectInput(&why)) return true;
    // In the tray application a dialog says it; the one-shot modes have no
    // toolkit running and say it on standard error.
    if (!gtk::showPermissionPrompt(why)) std::fprintf(stderr, "kivora: cannot lock input here: %s\n", backend::describe(why));
    return false;
}

}  // namespace platform
