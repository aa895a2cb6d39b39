// SPDX-License-Identifier: MIT
// What the GTK services share about the program's windows.
#pragma once

namespace platform::gtk {

void raiseAllWindows();
bool anyWindowVisible();
// Says now what the screen reader was to hear a moment later, and lets the
// bridge send it: the process is about to end.
void sayWhatIsPending();

}  // namespace platform::gtk
