// SPDX-License-Identifier: MIT
#include "platform/Process.hpp"

#include <signal.h>

namespace platform {

void ignoreTerminalStops() {
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
}

}  // namespace platform
