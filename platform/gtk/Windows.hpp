// What the GTK services share about the program's windows.
#pragma once

namespace platform::gtk {

void raiseAllWindows();
bool anyWindowVisible();

// A resource of the toolkit's own X connection (its client leader window),
// by which that connection can be named to the X server; 0 without one.
unsigned long toolkitConnectionResource();

}  // namespace platform::gtk
