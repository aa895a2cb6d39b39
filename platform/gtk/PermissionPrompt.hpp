#pragma once

#include "platform/backend/Input.hpp"

namespace platform::gtk {

// A dialog that says why input cannot be locked; false without a display.
// While one is open, asking again brings it to the front instead.
bool showPermissionPrompt(backend::Unavailable why);

}  // namespace platform::gtk
