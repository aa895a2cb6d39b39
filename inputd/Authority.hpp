// SPDX-License-Identifier: MIT
// Who may lock: root; and a caller whose request polkit allows for the
// subject unix-process (pid, start time and uid from the socket's peer
// credentials, never the pid alone), in a seat session of its own uid that
// is active and local. With no polkit or logind to ask, root only.
//
// A caller is judged as it connects: logind's part at once (a few files
// under /run, no message), polkit's without blocking, its answer coming
// later through the helper's loop.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>

#include "protocol/Protocol.hpp"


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

// The first look, from a few files: why the caller cannot lock at all (no
// logind, no session of its uid anywhere), or nothing; reads the caller's
// start time (pid and uid given) where it matters. A uid found with no
// session is known as such until forget(), which logind's word of any
// change calls: whoever connects most often costs least.
class Screen {
public:
    std::optional<Refusal> operator()(Caller& caller);
    void forget() { sessionless_.clear(); }

private:
    std::set<uid_t> sessionless_;
};

// logind's part: the grant the caller would have, or why it has none. Root
// needs nobody's yes; anyone else has the grant only once polkit says yes.
std::variant<Grant, Refusal> judge(const Caller& caller);

// Grants that polkit said yes to, kept for the same process (pid, start
// time and uid) until logind tells of any change to a session or seat, or
// a while has passed (an administrator's rules change without a word): a
// caller that asks again, on each menu rebuild, costs one round trip, with
// no question to polkit and no file of logind's.
class Granted {
public:
    std::optional<Grant> find(const Caller& caller, uint64_t nowNs);
    void keep(const Caller& caller, const Grant& grant, uint64_t nowNs);
    void forget() { kept_.clear(); }

private:
    using Key = std::tuple<pid_t, uint64_t, uid_t>;
    std::map<Key, std::pair<Grant, uint64_t>> kept_;  // and when it was kept
};

// Whether the grant's session is still the active one of its seat.
bool stillActive(const Grant& grant);

// polkit's part, asked over one system-bus connection without blocking:
// ask() sends the question, and process() (when fd() is ready, or at the
// time due()) hands each answer to the callback.
class Polkit {
public:
    enum class Verdict : uint8_t { yes, no, unreachable };
    using Answer = void (*)(void* context, uint64_t id, Verdict verdict);

    Polkit(Answer answer, void* context) : answer_(answer), context_(context) {}
    ~Polkit();
    Polkit(const Polkit&) = delete;
    Polkit& operator=(const Polkit&) = delete;

    // False when the bus cannot be had: then no answer comes for this id.
    bool ask(const Caller& caller, uint64_t id);
    // The answer for id is no longer wanted (its connection is gone).
    void forget(uint64_t id);

    // The bus's descriptor once one was opened, else -1; and how many
    // were opened so far (a descriptor's number may come again).
    int fd() const;
    uint64_t opened() const { return opened_; }
    // EPOLLIN and EPOLLOUT as the bus needs them now.
    uint32_t events() const;
    // When the bus next needs process() whatever arrives (CLOCK_MONOTONIC µs).
    std::optional<uint64_t> due() const;
    void process();

private:
    struct Call {
        Polkit* self;
        uint64_t id;
        sd_bus_slot* slot = nullptr;
    };
    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    void closeBus();

    Answer answer_;
    void* context_;
    sd_bus* bus_ = nullptr;
    uint64_t opened_ = 0;
    std::map<uint64_t, std::unique_ptr<Call>> calls_;
};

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
