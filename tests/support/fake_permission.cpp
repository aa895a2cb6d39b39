// SPDX-License-Identifier: MIT
// The permission, as a test decides it: for the permission flow's logic only.
#include "fake_permission.hpp"

#include "platform/Permission.hpp"
#include "platform/gtk/PermissionPrompt.hpp"

namespace fake {
bool trusted = false;
int prompts = 0;
}  // namespace fake

namespace platform {

bool isProcessTrusted() { return fake::trusted; }

// The prompt is the real one, as the real check shows it when it refuses.
bool isProcessTrustedWithPrompt() {
    ++fake::prompts;
    if (!fake::trusted) gtk::showPermissionPrompt(backend::Unavailable::waylandWithoutHelper);
    return fake::trusted;
}

}  // namespace platform
