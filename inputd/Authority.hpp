// SPDX-License-Identifier: MIT
// Who may lock: root; and a caller whose request polkit allows for the
// subject unix-process (pid, start time and uid from the socket's peer
// credentials, never the pid alone), in a seat session that is active and
// local. With no polkit or logind to ask, root only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "inputd/Protocol.hpp"

namespace kivora::inputd {

// The caller as the kernel vouches for it (SO_PEERCRED), and its start time
// read at once (clock ticks since boot, field 22 of /proc/PID/stat), so that
// a pid reused by another process is not taken for the caller.
struct Caller {
    pid_t pid = 0;
    uid_t uid = 0;
    uint64_t startTime = 0;
};

// A process's start time as Caller wants it; nothing once it has ended.
std::optional<uint64_t> startTimeOf(pid_t pid);

// What a lock for this caller may take: the devices of one seat, for as
// long as one session stays active.
struct Grant {
    std::string seat = "seat0";
    std::string session;  // empty: root with no session of its own; never inactive
};

// The grant, or why there is none.
std::variant<Grant, Refusal> authorize(const Caller& caller);

// Whether the grant's session is still the active one of its seat.
bool stillActive(const Grant& grant);

// Becomes readable when the state of any session changes (a user switch);
// -1 where no logind runs.
class SessionWatch {
public:
    SessionWatch();
    ~SessionWatch();
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;
    int fd() const;
    // After the descriptor was readable.
    void flush();

private:
    void* monitor_ = nullptr;
};

}  // namespace kivora::inputd
