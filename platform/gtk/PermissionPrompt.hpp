#pragma once

#include "platform/backend/Input.hpp"

namespace platform::gtk {

// A dialog that says why input cannot be locked; false without a display.
bool showPermissionPrompt(backend::Unavailable why);

}  // namespace platform::gtk
