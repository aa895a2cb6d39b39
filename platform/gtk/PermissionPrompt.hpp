#pragma once

#include <string>

namespace platform::gtk {

// A dialog that says why input cannot be locked; false without a display.
bool showPermissionPrompt(const std::string& why);

}  // namespace platform::gtk
