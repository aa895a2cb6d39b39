// SPDX-License-Identifier: MIT
// The helper's loop: one client connection (socket-activated) or its own
// listening socket (--listen), one lock at a time.
#pragma once

#include <string>

namespace kivora::inputd {

struct ServiceOptions {
    int socketFd = -1;
    bool activated = false;  // socketFd is one accepted connection
    std::string stateDir;    // empty: what outlives a lock is kept in memory
};

int runService(const ServiceOptions& options);

}  // namespace kivora::inputd
