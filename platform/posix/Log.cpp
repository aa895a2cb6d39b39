// SPDX-License-Identifier: MIT
#include <syslog.h>

#include <cstdio>

#include "platform/Feedback.hpp"

namespace platform {

// Sends the line to syslog and standard error, with openlog run once, before the first syslog.
void logLine(const std::string& line) {
    static bool opened = [] {
        openlog("kivora", LOG_PID, LOG_USER);
        return true;
    }();
    (void)opened;
    // Through "%s", a percent sign in the line stays text.
    syslog(LOG_NOTICE, "%s", line.c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace platform
