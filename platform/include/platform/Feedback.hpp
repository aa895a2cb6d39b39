// SPDX-License-Identifier: MIT
// The small things the program says: the beep, log lines, the cursor, opening
// a page.
#pragma once

#include <string>

namespace platform {

void beep();

// One line to the system log (ident "kivora") and the same on standard error.
void logLine(const std::string& line);

// Balanced: every hide is undone by one unhide.
void cursorHide();
void cursorUnhide();
int cursorHideCount();

// Opens a URI with the desktop's default handler; false when it could not.
bool openURL(const std::string& uri);

// The help page installed beside the program, as a file URI.
std::string helpPageURL();

}  // namespace platform
