// SPDX-License-Identifier: MIT
#include "inputd/Service.hpp"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "inputd/Authority.hpp"
#include "inputd/Devices.hpp"
#include "inputd/Post.hpp"
#include "protocol/Wire.hpp"

namespace kivora::inputd {

namespace {

constexpr uint64_t ms = 1'000'000;
// A connection that has said nothing this long, and holds no lock that it
// may take again, is closed.
constexpr uint64_t idleNs = 10'000 * ms;
// Activated, the helper exits once it has had no connection and no lock
// this long. Then nothing any caller does starts it more than once in that
// time: the service manager fails a service started five times in 10 s,
// and with it the socket.
constexpr uint64_t idleExitNs = 30'000 * ms;
// How long a lock waits for keys (before grabbing) or keys and buttons
// (before letting go) to be up: a key held across the grab would repeat in
// the session, or its release be lost. The loop goes on meanwhile; the
// devices are looked at this often.
constexpr uint64_t upWaitNs = 1'000 * ms;
constexpr uint64_t upPollNs = 5 * ms;
// What a client that does not read may leave queued before it is dropped.
constexpr size_t outLimit = 64 * 1024;
// Connections of one uid at once that the helper serves. Only a caller that
// may lock gets one (root, or the user of an active local seat session):
// any other is told why not and closed as it connects. One at the limit
// makes room by closing the uid's oldest connection that holds no lock, so
// that the person at the seat always gets in.
constexpr size_t connectionsPerUid = 4;
// Connections taken from the backlog in one round of the loop, so that a
// flood of them never holds up a lock's devices, heartbeats and timers.
constexpr int acceptsPerRound = 64;
// At most this many lines about what clients did, per window; a flood of
// faulty clients gets one line that says how many were left out.
constexpr int complaintsPerWindow = 5;
constexpr uint64_t complaintWindowNs = 10'000 * ms;

uint64_t bootNow() {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

uint64_t timeOf(const input_event& e) {
    return static_cast<uint64_t>(e.input_event_sec) * 1'000'000'000ULL + static_cast<uint64_t>(e.input_event_usec) * 1000;
}

struct Seat;

enum class Tag : uint8_t { listener, signal, timer, session, bus, monitor, connection, device };

struct Source {
    Tag tag;
    void* object = nullptr;
    Seat* seat = nullptr;  // a device's or a monitor's
};

enum class State : uint8_t {
    authorizing,  // logind said yes, polkit has not answered yet
    idle,         // may ask and lock
    arming,       // its lock waits for keys to be up
    locked,
    released,     // its lock ended; it may take it again when told so
    closing,
};

struct Connection {
    uint64_t id = 0;
    int fd = -1;
    Source source{Tag::connection, this};
    Caller caller;
    Grant grant;  // logind's; while authorizing, polkit's yes is still to come
    State state = State::idle;
    std::string in, out;
    uint32_t watching = 0;  // the events registered
    uint64_t lastHeard = 0;
    // When its silence, during a lock, counts as heartbeats missed.
    uint64_t quietAt() const { return lastHeard + heartbeatTimeoutMs * ms; }
    uint64_t deadline = 0;  // the first lock's, kept for a re-lock
    uint32_t lengthMs = 0;
    bool wantPost = false;
    bool mayRelock = false;
    uint64_t closeAt = 0;
    Counts counts;
};

enum class Phase : uint8_t { free, arming, locked, releasing };

// A seat's one lock and what it holds, and what a lock leaves behind there
// for the next: when it ended.
struct Seat {
    explicit Seat(std::string name) : name(std::move(name)) {}
    std::string name;
    Phase phase = Phase::free;
    Connection* owner = nullptr;  // none while a lock whose connection is gone is let go
    bool relock = false;          // the lock being armed is a re-lock
    uint64_t until = 0;           // arming or releasing: the wait's bound
    uint64_t nextLook = 0;        // arming or releasing: when the devices are looked at again
    Release why{};
    bool tell = false;
    std::optional<uint64_t> lastEnded;
    std::unique_ptr<Devices> devices;
    std::unique_ptr<Poster> poster;
    std::map<std::pair<const Device*, uint16_t>, uint64_t> held;  // button down since
    std::list<Source> deviceSources;
    Source monitorSource{Tag::monitor, nullptr, this};
    Counts orphanCounts;  // what is counted once the connection is gone
    Counts& counts() { return owner ? owner->counts : orphanCounts; }
    bool holds(const Device* d) const {
        if (!devices) return false;
        for (const auto& p : devices->all())
            if (p.get() == d) return true;
        return false;
    }
};

class Service {
public:
    explicit Service(const ServiceOptions& options) : options_(options), polkit_(&Service::onVerdict, this) {}
    int run();

private:
    void add(int fd, Source* source, uint32_t events);
    void watch(Connection& c, uint32_t events);
    void accept();
    void adopt(int fd);
    void turnAway(int fd, Refusal why);
    bool makeRoom(uid_t uid);
    static void onVerdict(void* self, uint64_t id, Polkit::Verdict verdict);
    void readFrom(Connection& c);
    void handle(Connection& c, const ClientMessage& m);
    void lock(Connection& c, uint32_t lengthMs, bool wantPost, bool relock);
    void refuse(Connection& c, Refusal why);
    void look(Seat& s);
    void grab(Seat& s);
    void cancel(Seat& s);
    void letGo(Seat& s, Release why, bool tell = true);
    void finish(Seat& s);
    Seat* seatOf(const Connection& c);
    void readDevice(Seat& s, Device& d);
    void onButton(Seat& s, const Device& d, const ButtonChange& b, uint64_t timeNs);
    void send(Connection& c, Kind kind, const void* body, size_t size);
    template <typename Body>
    void send(Connection& c, Kind kind, const Body& body) {
        send(c, kind, &body, sizeof(Body));
    }
    void flush(Connection& c);
    void drop(Connection& c);
    void reap();
    void onTimer();
    void arm();
    void watchBus();
    bool busy() const;
    void complain(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void endComplaints(uint64_t now);

    ServiceOptions options_;
    Polkit polkit_;
    Screen screen_;
    Granted granted_;
    int epoll_ = -1;
    int signal_ = -1;
    int timer_ = -1;
    int busFd_ = -1;
    uint64_t busOpened_ = 0;
    uint32_t busEvents_ = 0;
    Source listenerSource_{Tag::listener};
    Source signalSource_{Tag::signal};
    Source timerSource_{Tag::timer};
    Source sessionSource_{Tag::session};
    Source busSource_{Tag::bus};
    std::list<std::unique_ptr<Connection>> connections_;
    std::map<std::string, std::unique_ptr<Seat>> seats_;  // never removed: sources point at them
    std::list<Source> retired_;
    std::unique_ptr<SessionWatch> sessions_;
    uint64_t nextId_ = 1;
    uint64_t watchdogNs = 0;
    uint64_t nextPing_ = 0;
    uint64_t idleSince_ = 0;
    bool stopping_ = false;  // SIGTERM: no new lock, out once every seat is free
    bool done_ = false;
    uint64_t complaintWindow_ = 0;
    int complaints_ = 0;
    int leftOut_ = 0;
};

void Service::add(int fd, Source* source, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = source;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void Service::watch(Connection& c, uint32_t events) {
    if (c.watching == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c.source;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.watching = events;
}

// Past its window, the lines left out are told, and a new window begins.
void Service::endComplaints(uint64_t now) {
    if (now < complaintWindow_ + complaintWindowNs) return;
    if (leftOut_) std::fprintf(stderr, "kivora-inputd: %d more such lines left out\n", leftOut_);
    complaintWindow_ = now;
    complaints_ = 0;
    leftOut_ = 0;
}

void Service::complain(const char* format, ...) {
    endComplaints(bootNow());
    if (complaints_ >= complaintsPerWindow) {
        ++leftOut_;
        return;
    }
    ++complaints_;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void Service::accept() {
    for (int i = 0; i < acceptsPerRound; ++i) {
        int fd = accept4(options_.socketFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        adopt(fd);
    }
}

// Tells a caller why not, unasked, and closes: what it sent is thrown away
// unread (read first, so that the close does not reset what it is told).
// A caller that has hung up already costs no more than that.
void Service::turnAway(int fd, Refusal why) {
    std::string bytes;
    Refused r;
    r.why = why;
    encode(bytes, Kind::refused, r);
    if (::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        char sink[512];
        for (int i = 0; i < 8 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {}
    }
    close(fd);
}

// Who the caller is and what logind says of it is known at once; a caller
// that may not lock gets no connection at all.
void Service::adopt(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || cred.pid <= 0) {
        close(fd);
        return;
    }
    Caller caller;
    caller.pid = cred.pid;
    caller.uid = cred.uid;
    if (std::optional<Refusal> why = screen_(caller)) return turnAway(fd, *why);
    uint64_t now = bootNow();
    std::optional<Grant> kept = caller.uid == 0 ? std::nullopt : granted_.find(caller, now);
    std::variant<Grant, Refusal> judged = kept ? std::variant<Grant, Refusal>(*kept) : judge(caller);
    if (auto* why = std::get_if<Refusal>(&judged)) return turnAway(fd, *why);
    if (!makeRoom(caller.uid)) return turnAway(fd, Refusal::busy);
    auto c = std::make_unique<Connection>();
    c->id = nextId_++;
    c->fd = fd;
    c->source.object = c.get();
    c->caller = caller;
    c->grant = std::get<Grant>(judged);
    c->lastHeard = now;
    c->closeAt = now + idleNs;
    // Root needs nobody's yes, and a kept one is asked for no more. Until
    // polkit has answered, what the caller sends waits unread; its hanging
    // up is still seen.
    c->state = caller.uid == 0 || kept ? State::idle : State::authorizing;
    if (c->state == State::authorizing && !polkit_.ask(caller, c->id)) return turnAway(fd, Refusal::notAuthorized);
    c->watching = c->state == State::idle ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP;
    add(fd, &c->source, c->watching);
    connections_.push_back(std::move(c));
}

bool Service::makeRoom(uid_t uid) {
    size_t have = 0;
    Connection* oldest = nullptr;
    for (auto& c : connections_) {
        if (c->state == State::closing || c->caller.uid != uid) continue;
        ++have;
        bool holdsNothing = c->state == State::authorizing || c->state == State::idle ||
                            (c->state == State::released && !c->mayRelock);
        if (holdsNothing && !oldest) oldest = c.get();
    }
    if (have < connectionsPerUid) return true;
    if (!oldest) return false;
    drop(*oldest);
    return true;
}

void Service::onVerdict(void* self, uint64_t id, Polkit::Verdict verdict) {
    auto* service = static_cast<Service*>(self);
    for (auto& c : service->connections_) {
        if (c->id != id || c->state != State::authorizing) continue;
        if (verdict != Polkit::Verdict::yes) return service->refuse(*c, Refusal::notAuthorized);
        service->granted_.keep(c->caller, c->grant, bootNow());
        c->state = State::idle;
        c->closeAt = bootNow() + idleNs;
        service->watch(*c, EPOLLIN | EPOLLRDHUP);
        service->readFrom(*c);
        return;
    }
}

void Service::send(Connection& c, Kind kind, const void* body, size_t size) {
    if (c.state == State::closing) return;
    encode(c.out, kind, body, size);
    flush(c);
}

// Never a blocking write: a blocking send to a stopped client hung the
// helper. A send that cannot go at once lets go of the lock; what is queued
// goes when the client reads again.
void Service::flush(Connection& c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (c.out.size() > outLimit) {
                drop(c);
                return;
            }
            watch(c, c.watching | EPOLLOUT);
            if (Seat* s = seatOf(c); s && s->phase == Phase::locked) letGo(*s, Release::sendBlocked);
            return;
        }
        drop(c);
        return;
    }
    watch(c, c.watching & ~static_cast<uint32_t>(EPOLLOUT));
}

Seat* Service::seatOf(const Connection& c) {
    auto it = seats_.find(c.grant.seat);
    if (it == seats_.end() || it->second->owner != &c) return nullptr;
    return it->second.get();
}

// The connection is over: whatever it held is let go at once.
void Service::drop(Connection& c) {
    if (c.state == State::closing) return;
    if (Seat* s = seatOf(c)) {
        if (s->phase == Phase::arming) cancel(*s);
        else {
            if (s->phase == Phase::locked) letGo(*s, Release::stopped, false);
            if (s->owner == &c) {
                s->orphanCounts = c.counts;
                s->owner = nullptr;
            }
        }
    }
    polkit_.forget(c.id);
    c.state = State::closing;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
}

void Service::reap() {
    connections_.remove_if([](const auto& c) { return c->state == State::closing; });
    if (busy()) idleSince_ = 0;
    else if (!idleSince_) idleSince_ = bootNow();
}

bool Service::busy() const {
    if (!connections_.empty()) return true;
    for (const auto& [name, s] : seats_)
        if (s->phase != Phase::free) return true;
    return false;
}

void Service::readFrom(Connection& c) {
    if (c.state == State::authorizing || c.state == State::closing) return;
    char buf[512];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0) {
            drop(c);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c);
            return;
        }
        c.in.append(buf, static_cast<size_t>(n));
        for (;;) {
            auto parsed = parseClient(std::span(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()));
            using Status = Parsed<ClientMessage>::Status;
            if (parsed.status == Status::incomplete) break;
            if (parsed.status == Status::error) {
                complain("kivora-inputd: pid %d sent %s; hanging up\n", static_cast<int>(c.caller.pid),
                         describe(parsed.error));
                drop(c);
                return;
            }
            c.in.erase(0, parsed.consumed);
            handle(c, parsed.message);
            if (c.state == State::closing) return;
        }
    }
}

void Service::handle(Connection& c, const ClientMessage& m) {
    uint64_t now = bootNow();
    c.lastHeard = now;
    Seat* s = seatOf(c);
    bool locked = s && s->phase == Phase::locked;
    // Its lock is being let go, or has been: what it sent before it read
    // so is no fault of its own.
    bool ended = c.state == State::released || (s && s->phase == Phase::releasing);
    switch (m.kind) {
        case Kind::query:
            if (c.state != State::idle) break;
            // Granted as it connected; the session may have gone since.
            if (!stillActive(c.grant)) return refuse(c, Refusal::sessionInactive);
            c.closeAt = now + idleNs;
            send(c, Kind::allowed, nullptr, 0);
            return;
        case Kind::lock:
            if (c.state != State::idle) break;
            lock(c, m.lock.lengthMs, m.lock.wantPost != 0, false);
            return;
        case Kind::relock:
            if (c.state != State::released) break;
            lock(c, 0, c.wantPost, true);
            return;
        // Heartbeats may begin before the lock is answered.
        case Kind::heartbeat:
            if (!locked && !ended && c.state != State::arming) break;
            return;
        case Kind::stop:
            if (!locked && !ended) break;
            if (locked) letGo(*s, Release::stopped);
            else c.mayRelock = false;
            return;
        case Kind::post: {
            if (!locked && !ended) break;
            Posted p;
            p.ok = locked && s->poster && s->poster->post(m.post.event);
            send(c, Kind::posted, p);
            return;
        }
        default: break;
    }
    // A message this state does not take: the connection ends.
    complain("kivora-inputd: pid %d sent a message out of turn; hanging up\n", static_cast<int>(c.caller.pid));
    drop(c);
}

// Any refusal is the connection's end: the client asks anew.
void Service::refuse(Connection& c, Refusal why) {
    Refused r;
    r.why = why;
    send(c, Kind::refused, r);
    if (c.state == State::closing) return;
    char sink[512];
    for (int i = 0; i < 8 && recv(c.fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {}
    drop(c);
}

void Service::lock(Connection& c, uint32_t lengthMs, bool wantPost, bool relock) {
    uint64_t now = bootNow();
    if (relock) {
        if (now >= c.deadline) return refuse(c, Refusal::pastDeadline);
        if (!c.mayRelock) return refuse(c, Refusal::badRequest);
    } else {
        if (lengthMs == 0) return refuse(c, Refusal::badRequest);
        if (lengthMs > longestLockMs) return refuse(c, Refusal::tooLong);
    }
    if (!stillActive(c.grant)) return refuse(c, Refusal::sessionInactive);
    std::unique_ptr<Seat>& slot = seats_[c.grant.seat];
    if (!slot) slot = std::make_unique<Seat>(c.grant.seat);
    Seat& s = *slot;
    if (stopping_ || s.phase != Phase::free) return refuse(c, Refusal::busy);
    // A new lock of the seat comes a while after its last one ended: the
    // person gets the input back for at least that long. A re-lock takes
    // back what was let go for the client's own silence.
    if (!relock && s.lastEnded && now < *s.lastEnded + relockPauseMs * ms) return refuse(c, Refusal::tooSoon);

    auto devices = std::make_unique<Devices>(s.name);
    if (auto why = devices->open()) return refuse(c, *why);
    s.devices = std::move(devices);
    s.owner = &c;
    s.relock = relock;
    s.phase = Phase::arming;
    s.until = now + upWaitNs;
    s.held.clear();
    c.state = State::arming;
    if (!relock) {
        c.lengthMs = lengthMs;
        c.wantPost = wantPost;
    }
    look(s);
}

// Arming: grabs once no key is down, or at the wait's bound. Letting go:
// ends once no key or button is down, or at the bound; what comes
// meanwhile is counted (the release that ends the wait too), and no button
// is told any more.
void Service::look(Seat& s) {
    uint64_t now = bootNow();
    if (s.phase == Phase::arming) {
        if (!s.devices->anyDown(false, nullptr) || now >= s.until) return grab(s);
    } else if (s.phase == Phase::releasing) {
        if (!s.devices->anyDown(true, &s.counts()) || now >= s.until) return finish(s);
    } else {
        return;
    }
    s.nextLook = now + upPollNs;
}

void Service::grab(Seat& s) {
    Connection& c = *s.owner;
    if (auto why = s.devices->grabAll()) {
        cancel(s);
        return refuse(c, *why);
    }
    if (c.wantPost) {
        s.poster = Poster::create();
        int fd = s.poster ? s.poster->openGrabbed() : -1;
        if (fd >= 0) s.devices->adopt(fd, DeviceKind::pointer);
        else s.poster.reset();
    }
    for (auto& d : s.devices->all()) {
        s.deviceSources.push_back({Tag::device, d.get(), &s});
        add(d->fd, &s.deviceSources.back(), EPOLLIN);
    }
    // The udev monitor is the lock's: it closes with the devices.
    if (s.devices->monitorFd() >= 0) add(s.devices->monitorFd(), &s.monitorSource, EPOLLIN);
    uint64_t now = bootNow();
    if (!s.relock) {
        c.deadline = now + (static_cast<uint64_t>(c.lengthMs) + graceMs) * ms;
        c.counts = {};
    }
    s.phase = Phase::locked;
    c.state = State::locked;
    c.mayRelock = false;
    c.lastHeard = now;
    Locked l;
    l.deadlineNs = c.deadline;
    l.canPost = s.poster != nullptr;
    send(c, Kind::locked, l);
}

// A lock that never took the devices: nothing to give back, and nothing
// for the seat's pause either.
void Service::cancel(Seat& s) {
    if (s.owner && s.owner->state == State::arming) s.owner->state = s.relock ? State::released : State::idle;
    s.devices.reset();
    s.owner = nullptr;
    s.phase = Phase::free;
}

void Service::letGo(Seat& s, Release why, bool tell) {
    if (s.phase != Phase::locked) return;
    s.phase = Phase::releasing;
    s.why = why;
    s.tell = tell;
    s.until = bootNow() + upWaitNs;
    look(s);
}

// Gives the input back: ends the self-check's device, then closes every
// grabbed descriptor; tells the client why, with the counts, when it can
// still hear.
void Service::finish(Seat& s) {
    s.poster.reset();
    s.devices.reset();
    retired_.splice(retired_.end(), s.deviceSources);
    s.held.clear();
    uint64_t now = bootNow();
    s.lastEnded = now;
    s.phase = Phase::free;
    Connection* c = s.owner;
    s.owner = nullptr;
    if (!c) return;
    Release why = s.why;
    c->state = State::released;
    c->mayRelock = (why == Release::heartbeatMissed || why == Release::sendBlocked ||
                    why == Release::sessionInactive) &&
                   now < c->deadline;
    c->closeAt = c->mayRelock ? c->deadline : now + idleNs;
    if (!s.tell) return;
    Released r;
    r.why = why;
    r.mayRelock = c->mayRelock;
    r.counts = c->counts;
    send(*c, Kind::released, r);
}

void Service::readDevice(Seat& s, Device& d) {
    // Letting go: the wait reads what comes, counts it, and may end.
    if (s.phase == Phase::releasing) return look(s);
    if (s.phase != Phase::locked) return;
    input_event e;
    for (;;) {
        int rc = libevdev_next_event(d.evdev, LIBEVDEV_READ_FLAG_NORMAL, &e);
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            // Reports were lost; libevdev tells the state that changed meanwhile.
            d.tally.drop();
            while ((rc = libevdev_next_event(d.evdev, LIBEVDEV_READ_FLAG_SYNC, &e)) == LIBEVDEV_READ_STATUS_SYNC) {
                for (const auto& b : d.tally.feed(e, s.counts())) {
                    onButton(s, d, b, timeOf(e));
                    if (s.phase != Phase::locked) return;
                }
            }
            continue;
        }
        if (rc != LIBEVDEV_READ_STATUS_SUCCESS) {
            if (rc != -EAGAIN) d.gone = true;
            return;
        }
        for (const auto& b : d.tally.feed(e, s.counts())) {
            onButton(s, d, b, timeOf(e));
            if (s.phase != Phase::locked) return;  // the button ended the lock
        }
    }
}

void Service::onButton(Seat& s, const Device& d, const ButtonChange& b, uint64_t timeNs) {
    Connection* c = s.owner;
    if (!c || s.phase != Phase::locked) return;
    // The 3 s rule is the person's: a button the self-check posts and
    // holds must not end the check's lock before it has looked.
    if (!d.selfCheck) {
        if (b.down) s.held.emplace(std::make_pair(&d, b.code), timeNs);
        else s.held.erase(std::make_pair(&d, b.code));
    }
    Button m;
    m.timeNs = timeNs;
    m.number = b.number;
    m.down = b.down;
    m.counts = c->counts;
    send(*c, Kind::button, m);
}

void Service::onTimer() {
    uint64_t now = bootNow();
    for (auto& [name, slot] : seats_) {
        Seat& s = *slot;
        if (s.phase == Phase::arming || s.phase == Phase::releasing) {
            if (now >= s.nextLook) look(s);
            continue;
        }
        Connection* c = s.owner;
        if (s.phase != Phase::locked || !c) continue;
        // The helper itself may be the late one (descheduled, or busy with a
        // burst of events) and find the timer and the client's heartbeat ready
        // in the same round: what the client has sent counts first.
        if (now < c->deadline && now >= c->quietAt()) readFrom(*c);
        if (s.phase != Phase::locked || s.owner != c) continue;
        if (now >= c->deadline) letGo(s, Release::deadline);
        else if (now >= c->quietAt()) letGo(s, Release::heartbeatMissed);
        else {
            for (const auto& [key, since] : s.held) {
                if (now >= since + ownReleaseHoldMs * ms) {
                    letGo(s, Release::ownHold);
                    break;
                }
            }
        }
    }
    for (auto& conn : connections_) {
        bool waits = conn->state == State::idle || conn->state == State::released;
        if (waits && now >= conn->closeAt) drop(*conn);
    }
    if (watchdogNs && now >= nextPing_) {
        sd_notify(0, "WATCHDOG=1");
        nextPing_ = now + watchdogNs / 2;
    }
    if (leftOut_) endComplaints(now);
    if (options_.activated && !stopping_ && idleSince_ && now >= idleSince_ + idleExitNs) {
        // A connection that came just now is served; one that comes once
        // this has looked waits in the backlog for the next start.
        accept();
        if (connections_.empty()) done_ = true;
    }
}

void Service::arm() {
    uint64_t next = UINT64_MAX;
    for (auto& [name, slot] : seats_) {
        Seat& s = *slot;
        if (s.phase == Phase::arming || s.phase == Phase::releasing) {
            next = std::min(next, s.nextLook);
            continue;
        }
        Connection* c = s.owner;
        if (s.phase != Phase::locked || !c) continue;
        next = std::min(next, c->deadline);
        next = std::min(next, c->quietAt());
        for (const auto& [key, since] : s.held) next = std::min(next, since + ownReleaseHoldMs * ms);
    }
    for (auto& c : connections_)
        if (c->state == State::idle || c->state == State::released) next = std::min(next, c->closeAt);
    if (watchdogNs) next = std::min(next, nextPing_);
    if (leftOut_) next = std::min(next, complaintWindow_ + complaintWindowNs);
    if (options_.activated && idleSince_) next = std::min(next, idleSince_ + idleExitNs);
    if (std::optional<uint64_t> due = polkit_.due()) {
        uint64_t now = monotonicUs();
        uint64_t in = *due > now ? (*due - now) * 1000 : 0;
        next = std::min(next, bootNow() + in);
    }
    itimerspec at{};
    if (next != UINT64_MAX) {
        if (next == 0) next = 1;
        at.it_value.tv_sec = static_cast<time_t>(next / 1'000'000'000ULL);
        at.it_value.tv_nsec = static_cast<long>(next % 1'000'000'000ULL);
    }
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr);
}

// The bus to polkit, opened with the first question, is watched for what
// it needs now.
void Service::watchBus() {
    int fd = polkit_.fd();
    uint32_t events = fd >= 0 ? polkit_.events() : 0;
    if (fd != busFd_ || polkit_.opened() != busOpened_) {
        // A bus is only ever let go by closing it, which takes it out of
        // epoll: its number may already be another's.
        busFd_ = fd;
        busOpened_ = polkit_.opened();
        busEvents_ = events;
        if (fd >= 0) add(fd, &busSource_, events);
    } else if (fd >= 0 && events != busEvents_) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = &busSource_;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        busEvents_ = events;
    }
}

int Service::run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    timer_ = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_ < 0 || signal_ < 0 || timer_ < 0) {
        std::fprintf(stderr, "kivora-inputd: cannot set up its loop: %s\n", std::strerror(errno));
        return 1;
    }
    add(signal_, &signalSource_, EPOLLIN);
    add(timer_, &timerSource_, EPOLLIN);
    sessions_ = std::make_unique<SessionWatch>();
    if (sessions_->fd() >= 0) add(sessions_->fd(), &sessionSource_, EPOLLIN);
    fcntl(options_.socketFd, F_SETFL, fcntl(options_.socketFd, F_GETFL) | O_NONBLOCK);
    add(options_.socketFd, &listenerSource_, EPOLLIN);
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        watchdogNs = usec * 1000;
        nextPing_ = bootNow();
    }
    idleSince_ = bootNow();
    sd_notify(0, "READY=1");

    while (!done_) {
        watchBus();
        arm();
        epoll_event events[32];
        int n = epoll_wait(epoll_, events, 32, -1);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            auto* s = static_cast<Source*>(events[i].data.ptr);
            switch (s->tag) {
                case Tag::listener:
                    if (!stopping_) accept();
                    break;
                case Tag::signal: {
                    signalfd_siginfo info;
                    while (read(signal_, &info, sizeof(info)) == sizeof(info)) {}
                    if (stopping_) break;
                    stopping_ = true;
                    // Nobody new; the locks let go (each waits for its keys
                    // and buttons to be up, as ever) and the loop ends
                    // once every seat is free.
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, options_.socketFd, nullptr);
                    for (auto& [name, seat] : seats_) {
                        if (seat->phase == Phase::arming) {
                            Connection* c = seat->owner;
                            cancel(*seat);
                            if (c) refuse(*c, Refusal::busy);
                        } else {
                            letGo(*seat, Release::terminated);
                        }
                    }
                    break;
                }
                case Tag::timer: {
                    uint64_t expirations;
                    while (read(timer_, &expirations, sizeof(expirations)) > 0) {}
                    polkit_.process();
                    onTimer();
                    break;
                }
                case Tag::bus: polkit_.process(); break;
                case Tag::session:
                    sessions_->flush();
                    screen_.forget();
                    granted_.forget();
                    for (auto& [name, seat] : seats_) {
                        Connection* c = seat->owner;
                        if (!c || stillActive(c->grant)) continue;
                        if (seat->phase == Phase::arming) {
                            cancel(*seat);
                            refuse(*c, Refusal::sessionInactive);
                        } else {
                            letGo(*seat, Release::sessionInactive);
                        }
                    }
                    break;
                case Tag::monitor: {
                    Seat& seat = *s->seat;
                    if (seat.phase != Phase::locked && seat.phase != Phase::releasing) break;
                    size_t before = seat.devices->all().size();
                    seat.devices->handleMonitor();
                    auto& all = seat.devices->all();
                    for (size_t k = before; k < all.size(); ++k) {
                        seat.deviceSources.push_back({Tag::device, all[k].get(), &seat});
                        add(all[k]->fd, &seat.deviceSources.back(), EPOLLIN);
                    }
                    break;
                }
                case Tag::connection: {
                    auto* c = static_cast<Connection*>(s->object);
                    if (c->state == State::closing) break;
                    if (events[i].events & EPOLLOUT) flush(*c);
                    if (c->state == State::closing) break;
                    // Being judged, it is only watched for hanging up.
                    if (c->state == State::authorizing) {
                        if (events[i].events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) drop(*c);
                        break;
                    }
                    if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)) readFrom(*c);
                    break;
                }
                case Tag::device: {
                    Seat& seat = *s->seat;
                    auto* d = static_cast<Device*>(s->object);
                    if (seat.holds(d)) readDevice(seat, *d);
                    break;
                }
            }
        }
        // Events of this round may have named a device of a lock that ended
        // in it: its source lived until now, its device is asked for by
        // address only.
        retired_.clear();
        for (auto& [name, seat] : seats_) {
            if (!seat->devices) continue;
            auto& all = seat->devices->all();
            // A button of a device gone is held no more (the kernel sends
            // its release on unplug, but a device that failed may not).
            std::erase_if(seat->held, [](const auto& entry) { return entry.first.first->gone; });
            all.erase(std::remove_if(all.begin(), all.end(), [](const auto& d) { return d->gone; }), all.end());
        }
        reap();
        if (stopping_ && !std::any_of(seats_.begin(), seats_.end(),
                                      [](const auto& seat) { return seat.second->phase != Phase::free; }))
            done_ = true;
    }
    for (auto& c : connections_)
        if (c->state != State::closing) flush(*c);
    return 0;
}

}  // namespace

int runService(const ServiceOptions& options) {
    Service service(options);
    return service.run();
}

}  // namespace kivora::inputd
