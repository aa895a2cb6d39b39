// SPDX-License-Identifier: MIT
// What the GTK services share about the program's windows.
#pragma once

namespace platform::gtk {

void raiseAllWindows();
bool anyWindowVisible();

}  // namespace platform::gtk
