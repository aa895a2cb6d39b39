// SPDX-License-Identifier: MIT
// The helper's loop: one process for every connection, on a listening
// socket it was given (socket activation with Accept=no) or made itself
// (--listen). Each caller is judged as it connects; each seat has at most
// one lock.
#pragma once

namespace kivora::inputd {

struct ServiceOptions {
    int socketFd = -1;       // listening
    bool activated = false;  // the service manager's socket: exit once idle, it starts the helper again
};

int runService(const ServiceOptions& options);

}  // namespace kivora::inputd
