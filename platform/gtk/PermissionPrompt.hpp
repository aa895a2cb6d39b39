#pragma once

#include <string>

namespace platform::gtk {

// A dialog that says why input cannot be locked; false without a display.
// While one is open, asking again brings it to the front instead.
bool showPermissionPrompt(const std::string& why);

}  // namespace platform::gtk
