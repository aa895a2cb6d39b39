// SPDX-License-Identifier: MIT
// A dialog in the person's session that says what went wrong.
#pragma once

#include <string>

namespace platform {

// Shows `message`, and below it `detail`, with one button to close it. One
// dialog per message: while one with the same message is open, asking again
// puts the new detail in it and brings it to the front. False where there
// is no display to show it on.
bool showAlert(const std::string& message, const std::string& detail);

// Closes the dialog of that message, if one is open: what it said no
// longer holds.
void closeAlert(const std::string& message);

}  // namespace platform
