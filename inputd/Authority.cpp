// SPDX-License-Identifier: MIT
// Who may lock, asked of logind (which session, seat, whether active and
// local) and of polkit (whether the action is allowed for that process),
// both through libsystemd. Every failure to ask is a refusal: a caller that
// is not root is only ever granted on a clear yes.
#include "inputd/Authority.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace kivora::inputd {

namespace {

// polkit may be started on the first question (bus activation), which on a
// loaded machine takes a few seconds; past this the caller is refused.
constexpr uint64_t polkitTimeoutUs = 10'000'000;

const char* const lockAction = "org.kivora.inputd.lock";

// Uids known to have no session, at most (a few callers in practice).
constexpr size_t sessionlessMost = 1024;
// How long polkit's yes for one process is kept at most, and for how many.
constexpr uint64_t keptNs = 30'000'000'000ULL;
constexpr size_t keptMost = 64;

struct Freed {
    char* p = nullptr;
    ~Freed() { std::free(p); }
    Freed() = default;
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
};

// logind keeps its state under /run/systemd: the seats' folder exists
// exactly while it runs (it makes seat0 at its start). Asked for every
// caller, it is looked at once a second at most.
bool logindRuns() {
    static uint64_t lookedAt = 0;
    static bool runs = false;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000 + 1;
    if (now >= lookedAt + 1000) {
        runs = access("/run/systemd/seats/", F_OK) == 0;
        lookedAt = now;
    }
    return runs;
}

struct SeatSession {
    std::string id;
    bool own = false;  // the pid's own, not its user's display session
};

// The caller's seat session: its own, else, for a process of its user's
// service manager (an application that GNOME or KDE start in a user scope,
// app-*.scope under user@.service, belongs to no session), its user's
// display session. polkit finds the same session for such a process, by the
// same two steps, and judges it by that session's state. A process outside
// both (a system service running under the user's uid) has no session to
// speak for it, here as in polkit.
std::optional<std::string> sessionOf(const Caller& caller) {
    Freed session;
    if (sd_pid_get_session(caller.pid, &session.p) >= 0 && session.p) {
        // A process of another uid inside the session (one left by su in
        // the person's terminal) does not speak for it. polkit would judge
        // it by the session it sits in, whoever owns it.
        uid_t owner = 0;
        if (sd_session_get_uid(session.p, &owner) < 0 || owner != caller.uid) return std::nullopt;
        return std::string(session.p);
    }
    uid_t owner = 0;
    if (sd_pid_get_owner_uid(caller.pid, &owner) < 0 || owner != caller.uid) return std::nullopt;
    Freed display;
    if (sd_uid_get_display(owner, &display.p) >= 0 && display.p) return std::string(display.p);
    return std::nullopt;
}

// polkit's question for the caller as unix-process: pid, start time and uid
// together, so that a pid reused since the caller connected is a different
// subject. Never as the unix-session it belongs to: polkitd's JavaScript
// rules take only processes and bus names as subjects (polkitd 122 aborts on
// a unix-session), and polkit already judges a process of the user's service
// manager by the user's display session. No user interaction: a lock is a
// moment's decision that no authentication dialog may hold up or pop up
// over the desktop; an action that an administrator set to ask for a
// password is simply refused, and Kivora's permission flow says whom to ask.
int checkAuthorization(sd_bus* bus, const Caller& caller, sd_bus_message** call) {
    int r = sd_bus_message_new_method_call(bus, call, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0)
        r = sd_bus_message_append(*call, "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u", static_cast<uint32_t>(caller.pid),
                                  "start-time", "t", caller.startTime, "uid", "i", static_cast<int32_t>(caller.uid),
                                  lockAction, 0, 0u, "");
    return r;
}

}  // namespace

std::optional<uint64_t> startTimeOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return std::nullopt;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name (field 2) may hold spaces and parentheses: the
    // fields after it start past its last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) return std::nullopt;
    ++p;
    // Field 3 (the state) is the first after it; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
        if (!*p) return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (errno || end == p) return std::nullopt;
    return static_cast<uint64_t>(v);
}

std::optional<Refusal> Screen::operator()(Caller& caller) {
    if (caller.uid == 0) return std::nullopt;
    if (!logindRuns()) return Refusal::notAuthorized;
    // A user with no session anywhere is told so from one file, or none.
    if (sessionless_.count(caller.uid)) return Refusal::noSession;
    if (sd_uid_get_sessions(caller.uid, 0, nullptr) <= 0) {
        if (sessionless_.size() >= sessionlessMost) sessionless_.clear();
        sessionless_.insert(caller.uid);
        return Refusal::noSession;
    }
    std::optional<uint64_t> started = startTimeOf(caller.pid);
    if (!started) return Refusal::notAuthorized;
    caller.startTime = *started;
    return std::nullopt;
}

std::variant<Grant, Refusal> judge(const Caller& caller) {
    if (caller.uid == 0) {
        // Root may always lock; in a seat session of its own the lock
        // follows that session as any user's does.
        Grant grant;
        if (!logindRuns()) return grant;
        Freed session, seat;
        if (sd_pid_get_session(caller.pid, &session.p) >= 0 && session.p && sd_session_is_active(session.p) > 0 &&
            sd_session_get_seat(session.p, &seat.p) >= 0 && seat.p) {
            grant.seat = seat.p;
            grant.session = session.p;
        }
        return grant;
    }
    if (!logindRuns()) return Refusal::notAuthorized;
    std::optional<std::string> session = sessionOf(caller);
    // The session was read by pid: the pid must still be the caller's.
    if (startTimeOf(caller.pid) != caller.startTime) return Refusal::notAuthorized;
    if (!session) return Refusal::noSession;
    int remote = sd_session_is_remote(session->c_str());
    if (remote < 0) return Refusal::noSession;
    if (remote > 0) return Refusal::sessionRemote;
    Freed seat;
    if (sd_session_get_seat(session->c_str(), &seat.p) < 0 || !seat.p) return Refusal::noSession;
    if (sd_session_is_active(session->c_str()) <= 0) return Refusal::sessionInactive;
    return Grant{seat.p, *session};
}

std::optional<Grant> Granted::find(const Caller& caller, uint64_t nowNs) {
    auto it = kept_.find({caller.pid, caller.startTime, caller.uid});
    if (it == kept_.end()) return std::nullopt;
    if (nowNs >= it->second.second + keptNs) {
        kept_.erase(it);
        return std::nullopt;
    }
    return it->second.first;
}

void Granted::keep(const Caller& caller, const Grant& grant, uint64_t nowNs) {
    // Only the few processes of the few users that may lock are ever kept.
    if (kept_.size() >= keptMost) kept_.clear();
    kept_[{caller.pid, caller.startTime, caller.uid}] = {grant, nowNs};
}

bool stillActive(const Grant& grant) {
    if (grant.session.empty()) return true;
    return sd_session_is_active(grant.session.c_str()) > 0;
}

Polkit::~Polkit() { closeBus(); }

void Polkit::closeBus() {
    for (auto& [id, call] : calls_) sd_bus_slot_unref(call->slot);
    calls_.clear();
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
}

bool Polkit::ask(const Caller& caller, uint64_t id) {
    // One connection for every question, opened on the first: a new one
    // each time would cost its own handshake with the bus.
    if (!bus_) {
        if (sd_bus_open_system(&bus_) < 0) {
            bus_ = nullptr;
            return false;
        }
        ++opened_;
    }
    sd_bus_message* call = nullptr;
    auto pending = std::make_unique<Call>(Call{this, id});
    int r = checkAuthorization(bus_, caller, &call);
    if (r >= 0) r = sd_bus_call_async(bus_, &pending->slot, call, &Polkit::onReply, pending.get(), polkitTimeoutUs);
    sd_bus_message_unref(call);
    if (r < 0) {
        // A bus that went away since: the next question opens another.
        closeBus();
        return false;
    }
    forget(id);
    calls_[id] = std::move(pending);
    return true;
}

void Polkit::forget(uint64_t id) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    sd_bus_slot_unref(it->second->slot);
    calls_.erase(it);
}

int Polkit::onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* call = static_cast<Call*>(userdata);
    Polkit* self = call->self;
    uint64_t id = call->id;
    Verdict verdict = Verdict::unreachable;
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
        // A helper that polkit does not trust to ask about other users (the
        // action's owner annotation missing) is a fault of the installation:
        // say so where an administrator looks.
        std::fprintf(stderr, "kivora-inputd: polkit: %s: %s\n", e->name, e->message ? e->message : "");
    } else {
        int authorized = 0, challenge = 0;
        int r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
        if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
        if (r >= 0) verdict = authorized ? Verdict::yes : Verdict::no;
    }
    // sd-bus holds the slot itself while it calls this.
    self->forget(id);
    self->answer_(self->context_, id, verdict);
    return 0;
}

int Polkit::fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }

uint32_t Polkit::events() const {
    int e = bus_ ? sd_bus_get_events(bus_) : 0;
    uint32_t out = 0;
    if (e > 0 && (e & POLLIN)) out |= EPOLLIN;
    if (e > 0 && (e & POLLOUT)) out |= EPOLLOUT;
    return out;
}

std::optional<uint64_t> Polkit::due() const {
    uint64_t usec = UINT64_MAX;
    if (!bus_ || sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX) return std::nullopt;
    return usec;
}

void Polkit::process() {
    if (!bus_) return;
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r > 0) continue;
        if (r == 0 || !bus_) return;
        // The bus is gone: every question still out is unanswerable.
        std::map<uint64_t, std::unique_ptr<Call>> left;
        left.swap(calls_);
        for (auto& [id, call] : left) sd_bus_slot_unref(call->slot);
        closeBus();
        for (auto& [id, call] : left) answer_(context_, id, Verdict::unreachable);
        return;
    }
}

SessionWatch::SessionWatch() {
    if (!logindRuns()) return;
    sd_login_monitor* m = nullptr;
    // Every category: a user switch rewrites the seat's active session and
    // each session's state.
    if (sd_login_monitor_new(nullptr, &m) >= 0) monitor_ = m;
}

SessionWatch::~SessionWatch() { sd_login_monitor_unref(static_cast<sd_login_monitor*>(monitor_)); }

int SessionWatch::fd() const {
    if (!monitor_) return -1;
    int fd = sd_login_monitor_get_fd(static_cast<sd_login_monitor*>(monitor_));
    return fd < 0 ? -1 : fd;
}

void SessionWatch::flush() {
    if (monitor_) sd_login_monitor_flush(static_cast<sd_login_monitor*>(monitor_));
}

}  // namespace kivora::inputd
