// SPDX-License-Identifier: MIT
// What the GTK services share about the program's windows.
#pragma once

#include <atk/atk.h>

#include <string>

namespace platform::gtk {

void raiseAllWindows();
bool anyWindowVisible();
// Says a text to screen readers from `source`, a moment later (from the
// main loop).
void say(AtkObject* source, const std::string& text);
// Says now what the screen reader was to hear a moment later, and lets the
// bridge send it: the process is about to end.
void sayWhatIsPending();
// Answers what screen readers ask about the last texts, for as long as they
// take to read them (at most 2 s after the last): the process then ends.
void letScreenReadersRead();

}  // namespace platform::gtk
