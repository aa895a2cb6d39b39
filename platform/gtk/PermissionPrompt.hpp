// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

#include "platform/backend/Input.hpp"

namespace platform::gtk {

// The dialogs' messages: input cannot be locked here at all, or kivora-inputd
// refused this one lock.
inline constexpr const char* permissionMessage = "この画面では入力を止められません";
inline constexpr const char* lockRefusedMessage = "入力を止められませんでした";

// A dialog that says why input cannot be locked; false without a display.
// While one is open, asking again brings it to the front instead.
bool showPermissionPrompt(backend::Unavailable why);

// The dialog's text: what is missing, and what to install or whom to ask.
// `refusal` is kivora-inputd's reason when it said no.
const char* permissionDetail(backend::Unavailable why, std::optional<kivora::inputd::Refusal> refusal);

}  // namespace platform::gtk
