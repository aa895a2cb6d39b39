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
#include "inputd/History.hpp"
#include "inputd/Post.hpp"
#include "inputd/Wire.hpp"

namespace kivora::inputd {

namespace {

constexpr uint64_t ms = 1'000'000;
// A connection that has said nothing this long, and holds no lock that it
// may take again, is closed.
constexpr uint64_t idleNs = 10'000 * ms;
// How long the helper waits for keys (before grabbing) or keys and buttons
// (before letting go) to be up: a key held across the grab would repeat in
// the session, or its release be lost.
constexpr uint64_t upWaitNs = 1'000 * ms;
constexpr uint64_t upPollNs = 5 * ms;
// What a client that does not read may leave queued before it is dropped.
constexpr size_t outLimit = 64 * 1024;
// Connections at once in --listen mode.
constexpr size_t maxConnections = 16;

uint64_t bootNow() {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Field 22 of /proc/PID/stat: the start time, so that a pid reused by
// another process is not taken for the caller.
uint64_t startTimeOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // The command name may hold spaces and parentheses: count from the last ')'.
    char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    int field = 2;
    for (; *p && field < 22; ++p)
        if (*p == ' ') ++field;
    return std::strtoull(p, nullptr, 10);
}

uint64_t timeOf(const input_event& e) {
    return static_cast<uint64_t>(e.input_event_sec) * 1'000'000'000ULL + static_cast<uint64_t>(e.input_event_usec) * 1000;
}

enum class Tag : uint8_t { listener, signal, timer, session, monitor, connection, device };

struct Source {
    Tag tag;
    void* object = nullptr;
};

enum class State : uint8_t { idle, locked, released, closing };

struct Connection {
    int fd = -1;
    Source source{Tag::connection, this};
    Caller caller;
    std::optional<Grant> grant;
    State state = State::idle;
    std::string in, out;
    bool wantOut = false;  // EPOLLOUT registered
    uint64_t lastHeard = 0;
    // When its silence, during a lock, counts as heartbeats missed.
    uint64_t quietAt() const { return lastHeard + heartbeatTimeoutMs * ms; }
    uint64_t deadline = 0;  // the first lock's, kept for a re-lock
    bool wantPost = false;
    bool mayRelock = false;
    uint64_t closeAt = 0;
    Counts counts;
};

// The one lock there is at a time, and what it holds.
struct ActiveLock {
    Connection* owner = nullptr;
    std::unique_ptr<Devices> devices;
    std::unique_ptr<Poster> poster;
    std::map<std::pair<const Device*, uint16_t>, uint64_t> held;  // button down since
    std::list<Source> deviceSources;
};

class Service {
public:
    explicit Service(const ServiceOptions& options) : options_(options), history_(options.stateDir) {}
    int run();

private:
    void add(int fd, Source* source, uint32_t events);
    void accept();
    void adoptConnection(int fd);
    void readFrom(Connection& c);
    void handle(Connection& c, const ClientMessage& m);
    void lock(Connection& c, uint32_t lengthMs, bool wantPost, bool relock);
    void refuse(Connection& c, Refusal why);
    void letGo(Release why, bool tell = true);
    void readDevice(Device& d);
    void onButton(const Device& d, const ButtonChange& b, uint64_t timeNs);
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

    ServiceOptions options_;
    History history_;
    int epoll_ = -1;
    int signal_ = -1;
    int timer_ = -1;
    Source listenerSource_{Tag::listener};
    Source signalSource_{Tag::signal};
    Source timerSource_{Tag::timer};
    Source sessionSource_{Tag::session};
    Source monitorSource_{Tag::monitor};
    std::list<std::unique_ptr<Connection>> connections_;
    ActiveLock active_;
    std::unique_ptr<SessionWatch> sessions_;
    uint64_t watchdogNs = 0;
    uint64_t nextPing_ = 0;
    bool stopping_ = false;
};

void Service::add(int fd, Source* source, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = source;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void Service::adoptConnection(int fd) {
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->source.object = c.get();
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || cred.pid <= 0) {
        close(fd);
        return;
    }
    c->caller.pid = cred.pid;
    c->caller.uid = cred.uid;
    c->caller.startTime = startTimeOf(cred.pid);
    c->lastHeard = bootNow();
    c->closeAt = c->lastHeard + idleNs;
    add(fd, &c->source, EPOLLIN | EPOLLRDHUP);
    connections_.push_back(std::move(c));
}

void Service::accept() {
    for (;;) {
        int fd = accept4(options_.socketFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (connections_.size() >= maxConnections) {
            close(fd);
            continue;
        }
        adoptConnection(fd);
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
            if (!c.wantOut) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
                ev.data.ptr = &c.source;
                epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
                c.wantOut = true;
            }
            if (active_.owner == &c) letGo(Release::sendBlocked);
            return;
        }
        drop(c);
        return;
    }
    if (c.wantOut) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = &c.source;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
        c.wantOut = false;
    }
}

// The connection is over: whatever it held is let go at once.
void Service::drop(Connection& c) {
    if (c.state == State::closing) return;
    if (active_.owner == &c) letGo(Release::stopped, false);
    c.state = State::closing;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
}

void Service::reap() {
    connections_.remove_if([](const auto& c) { return c->state == State::closing; });
    if (options_.activated && connections_.empty()) stopping_ = true;
}

void Service::readFrom(Connection& c) {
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
                std::fprintf(stderr, "kivora-inputd: pid %d sent %s; hanging up\n", static_cast<int>(c.caller.pid),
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
    bool locked = active_.owner == &c;
    switch (m.kind) {
        case Kind::query: {
            if (c.state != State::idle) break;
            c.closeAt = now + idleNs;
            if (!c.grant) {
                auto answer = authorize(c.caller);
                if (auto* g = std::get_if<Grant>(&answer)) c.grant = *g;
                else {
                    Refused r;
                    r.why = std::get<Refusal>(answer);
                    send(c, Kind::refused, r);
                    return;
                }
            }
            send(c, Kind::allowed, nullptr, 0);
            return;
        }
        case Kind::lock:
            if (c.state != State::idle) break;
            lock(c, m.lock.lengthMs, m.lock.wantPost != 0, false);
            return;
        case Kind::relock:
            if (c.state != State::released) break;
            lock(c, 0, c.wantPost, true);
            return;
        // What a client sent before it read that the helper let go is no
        // fault of its own: heartbeats and a stop are let pass, a post is
        // answered as not done.
        case Kind::heartbeat:
            if (!locked && c.state != State::released) break;
            return;
        case Kind::stop:
            if (!locked && c.state != State::released) break;
            if (locked) letGo(Release::stopped);
            else c.mayRelock = false;
            return;
        case Kind::post: {
            if (!locked && c.state != State::released) break;
            Posted p;
            p.ok = active_.poster && active_.poster->post(m.post.event);
            send(c, Kind::posted, p);
            return;
        }
        default: break;
    }
    // A message this state does not take: the connection ends.
    std::fprintf(stderr, "kivora-inputd: pid %d sent a message out of turn; hanging up\n",
                 static_cast<int>(c.caller.pid));
    drop(c);
}

void Service::refuse(Connection& c, Refusal why) {
    Refused r;
    r.why = why;
    send(c, Kind::refused, r);
    // A refused lock is the connection's end: the client asks anew.
    if (c.state == State::idle) c.closeAt = bootNow() + 1'000 * ms;
}

void Service::lock(Connection& c, uint32_t lengthMs, bool wantPost, bool relock) {
    uint64_t now = bootNow();
    if (!c.grant) {
        auto answer = authorize(c.caller);
        if (auto* g = std::get_if<Grant>(&answer)) c.grant = *g;
        else return refuse(c, std::get<Refusal>(answer));
    }
    if (relock) {
        if (now >= c.deadline) return refuse(c, Refusal::pastDeadline);
        if (!c.mayRelock) return refuse(c, Refusal::badRequest);
        if (!stillActive(*c.grant)) return refuse(c, Refusal::sessionInactive);
    } else {
        if (lengthMs == 0) return refuse(c, Refusal::badRequest);
        if (lengthMs > longestLockMs) return refuse(c, Refusal::tooLong);
        if (auto last = history_.lastEnded(c.caller.uid); last && now < *last + relockPauseMs * ms)
            return refuse(c, Refusal::tooSoon);
    }
    if (active_.owner || !history_.acquire()) return refuse(c, Refusal::busy);

    auto devices = std::make_unique<Devices>(c.grant->seat);
    if (auto why = devices->open()) {
        history_.release();
        return refuse(c, *why);
    }
    for (uint64_t until = bootNow() + upWaitNs; devices->anyDown(false, nullptr) && bootNow() < until;)
        usleep(upPollNs / 1000);
    if (auto why = devices->grabAll()) {
        history_.release();
        return refuse(c, *why);
    }
    active_.owner = &c;
    active_.devices = std::move(devices);
    active_.held.clear();
    if (wantPost) {
        active_.poster = Poster::create();
        int fd = active_.poster ? active_.poster->openGrabbed() : -1;
        if (fd >= 0) active_.devices->adopt(fd, DeviceKind::pointer);
        else active_.poster.reset();
    }
    for (auto& d : active_.devices->all()) {
        active_.deviceSources.push_back({Tag::device, d.get()});
        add(d->fd, &active_.deviceSources.back(), EPOLLIN);
    }
    // The udev monitor is the lock's: it closes with the devices.
    if (active_.devices->monitorFd() >= 0) add(active_.devices->monitorFd(), &monitorSource_, EPOLLIN);
    if (!relock) {
        c.deadline = bootNow() + (static_cast<uint64_t>(lengthMs) + graceMs) * ms;
        c.wantPost = wantPost;
        c.counts = {};
    }
    c.state = State::locked;
    c.mayRelock = false;
    c.lastHeard = bootNow();
    Locked l;
    l.deadlineNs = c.deadline;
    l.canPost = active_.poster != nullptr;
    send(c, Kind::locked, l);
}

void Service::readDevice(Device& d) {
    Connection* c = active_.owner;
    input_event e;
    for (;;) {
        int rc = libevdev_next_event(d.evdev, LIBEVDEV_READ_FLAG_NORMAL, &e);
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            // Reports were lost; libevdev tells the state that changed meanwhile.
            d.tally.drop();
            while ((rc = libevdev_next_event(d.evdev, LIBEVDEV_READ_FLAG_SYNC, &e)) == LIBEVDEV_READ_STATUS_SYNC) {
                for (const auto& b : d.tally.feed(e, c->counts)) {
                    onButton(d, b, timeOf(e));
                    if (!active_.owner) return;
                }
            }
            continue;
        }
        if (rc != LIBEVDEV_READ_STATUS_SUCCESS) {
            if (rc != -EAGAIN) d.gone = true;
            return;
        }
        for (const auto& b : d.tally.feed(e, c->counts)) {
            onButton(d, b, timeOf(e));
            if (!active_.owner) return;  // the button ended the lock
        }
    }
}

void Service::onButton(const Device& d, const ButtonChange& b, uint64_t timeNs) {
    Connection* c = active_.owner;
    if (!c) return;
    // The 3 s rule is the person's: a button the self-check posts and
    // holds must not end the check's lock before it has looked.
    if (!d.selfCheck) {
        if (b.down) active_.held.emplace(std::make_pair(&d, b.code), timeNs);
        else active_.held.erase(std::make_pair(&d, b.code));
    }
    Button m;
    m.timeNs = timeNs;
    m.number = b.number;
    m.down = b.down;
    m.counts = c->counts;
    send(*c, Kind::button, m);
}

// Gives the input back: waits a moment for keys and buttons to be up, ends
// the self-check's device, then closes every grabbed descriptor; tells the
// client why, with the counts, when it can still hear.
void Service::letGo(Release why, bool tell) {
    Connection* c = active_.owner;
    if (!c) return;
    active_.owner = nullptr;
    // What comes meanwhile is counted (the release that ends the wait too);
    // no button is told any more.
    for (uint64_t until = bootNow() + upWaitNs; active_.devices->anyDown(true, &c->counts) && bootNow() < until;)
        usleep(upPollNs / 1000);
    active_.poster.reset();
    active_.devices.reset();
    active_.deviceSources.clear();
    active_.held.clear();
    uint64_t now = bootNow();
    history_.ended(c->caller.uid, now);
    history_.release();
    c->state = State::released;
    c->mayRelock = (why == Release::heartbeatMissed || why == Release::sendBlocked ||
                    why == Release::sessionInactive) &&
                   now < c->deadline;
    c->closeAt = c->mayRelock ? c->deadline : now + idleNs;
    if (!tell) return;
    Released r;
    r.why = why;
    r.mayRelock = c->mayRelock;
    r.counts = c->counts;
    send(*c, Kind::released, r);
}

void Service::onTimer() {
    uint64_t now = bootNow();
    Connection* c = active_.owner;
    // The helper itself may be the late one (descheduled, or busy with a
    // burst of events) and find the timer and the client's heartbeat ready
    // in the same round: what the client has sent counts first.
    if (c && now < c->deadline && now >= c->quietAt()) readFrom(*c);
    if (c && active_.owner == c) {
        if (now >= c->deadline) letGo(Release::deadline);
        else if (now >= c->quietAt()) letGo(Release::heartbeatMissed);
        else {
            for (const auto& [key, since] : active_.held) {
                if (now >= since + ownReleaseHoldMs * ms) {
                    letGo(Release::ownHold);
                    break;
                }
            }
        }
    }
    for (auto& conn : connections_)
        if (conn->state != State::locked && conn->state != State::closing && now >= conn->closeAt) drop(*conn);
    if (watchdogNs && now >= nextPing_) {
        sd_notify(0, "WATCHDOG=1");
        nextPing_ = now + watchdogNs / 2;
    }
}

void Service::arm() {
    uint64_t next = UINT64_MAX;
    if (Connection* c = active_.owner) {
        next = std::min(next, c->deadline);
        next = std::min(next, c->quietAt());
        for (const auto& [key, since] : active_.held) next = std::min(next, since + ownReleaseHoldMs * ms);
    }
    for (auto& c : connections_)
        if (c->state != State::locked && c->state != State::closing) next = std::min(next, c->closeAt);
    if (watchdogNs) next = std::min(next, nextPing_);
    itimerspec due{};
    if (next != UINT64_MAX) {
        if (next == 0) next = 1;
        due.it_value.tv_sec = static_cast<time_t>(next / 1'000'000'000ULL);
        due.it_value.tv_nsec = static_cast<long>(next % 1'000'000'000ULL);
    }
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &due, nullptr);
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
    if (options_.activated) {
        fcntl(options_.socketFd, F_SETFL, fcntl(options_.socketFd, F_GETFL) | O_NONBLOCK);
        adoptConnection(options_.socketFd);
        if (connections_.empty()) return 1;
    } else {
        add(options_.socketFd, &listenerSource_, EPOLLIN);
    }
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        watchdogNs = usec * 1000;
        nextPing_ = bootNow();
    }
    sd_notify(0, "READY=1");

    while (!stopping_) {
        arm();
        epoll_event events[32];
        int n = epoll_wait(epoll_, events, 32, -1);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n && !stopping_; ++i) {
            auto* s = static_cast<Source*>(events[i].data.ptr);
            switch (s->tag) {
                case Tag::listener: accept(); break;
                case Tag::signal: {
                    signalfd_siginfo info;
                    while (read(signal_, &info, sizeof(info)) == sizeof(info)) {}
                    letGo(Release::terminated);
                    for (auto& c : connections_) flush(*c);
                    stopping_ = true;
                    break;
                }
                case Tag::timer: {
                    uint64_t expirations;
                    while (read(timer_, &expirations, sizeof(expirations)) > 0) {}
                    onTimer();
                    break;
                }
                case Tag::session:
                    sessions_->flush();
                    if (active_.owner && active_.owner->grant && !stillActive(*active_.owner->grant))
                        letGo(Release::sessionInactive);
                    break;
                case Tag::monitor:
                    if (active_.devices) {
                        size_t before = active_.devices->all().size();
                        active_.devices->handleMonitor();
                        auto& all = active_.devices->all();
                        for (size_t k = before; k < all.size(); ++k) {
                            active_.deviceSources.push_back({Tag::device, all[k].get()});
                            add(all[k]->fd, &active_.deviceSources.back(), EPOLLIN);
                        }
                    }
                    break;
                case Tag::connection: {
                    auto* c = static_cast<Connection*>(s->object);
                    if (c->state == State::closing) break;
                    if (events[i].events & EPOLLOUT) flush(*c);
                    if (c->state != State::closing && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)))
                        readFrom(*c);
                    break;
                }
                case Tag::device: {
                    auto* d = static_cast<Device*>(s->object);
                    // A device of a lock that has ended in this round.
                    bool live = false;
                    if (active_.devices)
                        for (auto& p : active_.devices->all()) live |= p.get() == d;
                    if (live) readDevice(*d);
                    break;
                }
            }
            // Events of this round may name what was just closed.
            if (!active_.devices) {
                for (int k = i + 1; k < n; ++k) {
                    auto* t = static_cast<Source*>(events[k].data.ptr);
                    if (t->tag == Tag::device || t->tag == Tag::monitor) events[k].data.ptr = &timerSource_;
                }
            }
        }
        if (active_.devices) {
            auto& all = active_.devices->all();
            // A button of a device gone is held no more (the kernel sends
            // its release on unplug, but a device that failed may not).
            std::erase_if(active_.held, [](const auto& entry) { return entry.first.first->gone; });
            all.erase(std::remove_if(all.begin(), all.end(), [](const auto& d) { return d->gone; }), all.end());
        }
        reap();
    }
    letGo(Release::terminated);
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
