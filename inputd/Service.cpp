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
#include "inputd/Locks.hpp"
#include "inputd/Post.hpp"
#include "protocol/Wire.hpp"

namespace kivora::inputd {

namespace {

// Activated, the helper exits once it has had no connection and no lock
// this long. Then nothing any caller does starts it more than once in that
// time: the service manager fails a service started five times in 10 s,
// and with it the socket.
constexpr uint64_t idleExitNs = 30'000 * ms;
// What a client that does not read may leave queued before it is dropped.
constexpr size_t outLimit = 64 * 1024;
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

enum class Tag : uint8_t { listener, signal, timer, session, bus, monitor, connection, device };

struct Source {
    Tag tag;
    void* object = nullptr;
    Seat* seat = nullptr;  // a device's or a monitor's
};

// A connection with its descriptor and what was read of it.
struct Client : Connection {
    int fd = -1;
    Source source{Tag::connection, this};
    std::string in;
    uint32_t watching = 0;  // the events registered
};

Client& client(Connection& c) { return static_cast<Client&>(c); }

class Service;

// A lock's devices and, once grabbed, their sources in the loop; the
// self-check's device ends before the grabbed descriptors close.
class DeviceHold : public Hold {
public:
    DeviceHold(Service& service, Seat& seat, std::unique_ptr<Devices> devices)
        : service_(service), seat_(seat), devices_(std::move(devices)) {}
    ~DeviceHold() override;
    bool anyDown(bool buttons, Counts* counts) override { return devices_->anyDown(buttons, counts); }
    std::optional<Refusal> grab(bool wantPost) override;
    bool canPost() const override { return poster_ != nullptr; }
    bool post(PostEvent event) override { return poster_ && poster_->post(event); }

    bool holds(const Device* d) const {
        for (const auto& p : devices_->all())
            if (p.get() == d) return true;
        return false;
    }
    void handleMonitor();
    // Devices unplugged, or whose descriptor failed, are let go of.
    void prune();

private:
    void watchDevice(Device& d);

    Service& service_;
    Seat& seat_;
    std::unique_ptr<Devices> devices_;
    std::unique_ptr<Poster> poster_;
    std::list<Source> sources_;
};

DeviceHold& deviceHold(Seat& s) { return static_cast<DeviceHold&>(*s.hold); }

class Service final : public Host {
public:
    explicit Service(const ServiceOptions& options)
        : options_(options), polkit_(&Service::onVerdict, this), locks_(*this) {}
    int run();

    uint64_t now() override { return bootNow(); }
    std::variant<std::unique_ptr<Hold>, Refusal> open(const std::string& seat) override;
    bool stillActive(const Grant& grant) override { return inputd::stillActive(grant); }
    void flush(Connection& c) override;
    void readFrom(Connection& c) override;
    void drain(Connection& c) override;
    void closed(Connection& c) override;
    void outOfTurn(const Connection& c) override {
        complain("kivora-inputd: pid %d sent a message out of turn; hanging up\n", static_cast<int>(c.caller.pid));
    }

    void add(int fd, Source* source, uint32_t events);
    // Sources of a lock that ended: events of this round may still name them.
    void retire(std::list<Source>& sources) { retired_.splice(retired_.end(), sources); }

private:
    void watch(Client& c, uint32_t events);
    void accept();
    void adopt(int fd);
    void turnAway(int fd, Refusal why);
    static void onVerdict(void* self, uint64_t id, Polkit::Verdict verdict);
    void readDevice(Seat& s, Device& d);
    void reap();
    void onTimer();
    void arm();
    void watchBus();
    void complain(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void endComplaints(uint64_t now);

    ServiceOptions options_;
    Polkit polkit_;
    Screen screen_;
    Granted granted_;
    // Before the locks: a hold that outlives the loop retires its sources
    // here as the locks go.
    std::list<Source> retired_;
    Locks locks_;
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
    std::unique_ptr<SessionWatch> sessions_;
    uint64_t nextId_ = 1;
    uint64_t watchdogNs = 0;
    uint64_t nextPing_ = 0;
    uint64_t idleSince_ = 0;
    bool done_ = false;
    uint64_t complaintWindow_ = 0;
    int complaints_ = 0;
    int leftOut_ = 0;
};

DeviceHold::~DeviceHold() {
    poster_.reset();
    devices_.reset();
    service_.retire(sources_);
}

std::optional<Refusal> DeviceHold::grab(bool wantPost) {
    if (auto why = devices_->grabAll()) return why;
    if (wantPost) {
        poster_ = Poster::create();
        int fd = poster_ ? poster_->openGrabbed() : -1;
        if (fd >= 0) devices_->adopt(fd, DeviceKind::pointer);
        else poster_.reset();
    }
    for (auto& d : devices_->all()) watchDevice(*d);
    // The udev monitor is the lock's: it closes with the devices.
    if (devices_->monitorFd() >= 0) {
        sources_.push_back({Tag::monitor, nullptr, &seat_});
        service_.add(devices_->monitorFd(), &sources_.back(), EPOLLIN);
    }
    return std::nullopt;
}

void DeviceHold::watchDevice(Device& d) {
    sources_.push_back({Tag::device, &d, &seat_});
    service_.add(d.fd, &sources_.back(), EPOLLIN);
}

void DeviceHold::handleMonitor() {
    size_t before = devices_->all().size();
    devices_->handleMonitor();
    auto& all = devices_->all();
    for (size_t k = before; k < all.size(); ++k) watchDevice(*all[k]);
}

void DeviceHold::prune() {
    auto& all = devices_->all();
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto& d) { return d->gone; }), all.end());
}

void Service::add(int fd, Source* source, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = source;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void Service::watch(Client& c, uint32_t events) {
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
    if (!locks_.makeRoom(caller.uid)) return turnAway(fd, Refusal::busy);
    auto c = std::make_unique<Client>();
    c->id = nextId_++;
    c->fd = fd;
    c->caller = caller;
    c->grant = std::get<Grant>(judged);
    // Root needs nobody's yes, and a kept one is asked for no more.
    bool yes = caller.uid == 0 || kept;
    if (!yes && !polkit_.ask(caller, c->id)) return turnAway(fd, Refusal::notAuthorized);
    c->watching = yes ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP;
    add(fd, &c->source, c->watching);
    locks_.admit(std::move(c), yes);
}

void Service::onVerdict(void* self, uint64_t id, Polkit::Verdict verdict) {
    auto* service = static_cast<Service*>(self);
    for (auto& c : service->locks_.connections()) {
        if (c->id != id || c->state != State::authorizing) continue;
        if (verdict != Polkit::Verdict::yes) return service->locks_.refuse(*c, Refusal::notAuthorized);
        service->granted_.keep(c->caller, c->grant, bootNow());
        service->locks_.authorized(*c);
        service->watch(client(*c), EPOLLIN | EPOLLRDHUP);
        service->readFrom(*c);
        return;
    }
}

std::variant<std::unique_ptr<Hold>, Refusal> Service::open(const std::string& seat) {
    auto devices = std::make_unique<Devices>(seat);
    if (auto why = devices->open()) return *why;
    return std::make_unique<DeviceHold>(*this, *locks_.seats().at(seat), std::move(devices));
}

// Never a blocking write: a blocking send to a stopped client hung the
// helper. A send that cannot go at once lets go of the lock; what is queued
// goes when the client reads again.
void Service::flush(Connection& conn) {
    Client& c = client(conn);
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (c.out.size() > outLimit) {
                locks_.drop(c);
                return;
            }
            watch(c, c.watching | EPOLLOUT);
            locks_.sendBlocked(c);
            return;
        }
        locks_.drop(c);
        return;
    }
    watch(c, c.watching & ~static_cast<uint32_t>(EPOLLOUT));
}

void Service::drain(Connection& c) {
    char sink[512];
    for (int i = 0; i < 8 && recv(client(c).fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {}
}

void Service::closed(Connection& conn) {
    Client& c = client(conn);
    polkit_.forget(c.id);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
}

void Service::reap() {
    locks_.reap();
    if (locks_.busy()) idleSince_ = 0;
    else if (!idleSince_) idleSince_ = bootNow();
}

void Service::readFrom(Connection& conn) {
    Client& c = client(conn);
    if (c.state == State::authorizing || c.state == State::closing) return;
    char buf[512];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0) {
            locks_.drop(c);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) locks_.drop(c);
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
                locks_.drop(c);
                return;
            }
            c.in.erase(0, parsed.consumed);
            locks_.handle(c, parsed.message);
            if (c.state == State::closing) return;
        }
    }
}

void Service::readDevice(Seat& s, Device& d) {
    // Letting go: the wait reads what comes, counts it, and may end.
    if (s.phase == Phase::releasing) return locks_.look(s);
    if (s.phase != Phase::locked) return;
    input_event e;
    for (;;) {
        int rc = libevdev_next_event(d.evdev, LIBEVDEV_READ_FLAG_NORMAL, &e);
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            // Reports were lost; libevdev tells the state that changed meanwhile.
            d.tally.drop();
            while ((rc = libevdev_next_event(d.evdev, LIBEVDEV_READ_FLAG_SYNC, &e)) == LIBEVDEV_READ_STATUS_SYNC) {
                for (const auto& b : d.tally.feed(e, s.counts())) {
                    locks_.onButton(s, d, b, timeOf(e));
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
            locks_.onButton(s, d, b, timeOf(e));
            if (s.phase != Phase::locked) return;  // the button ended the lock
        }
    }
}

void Service::onTimer() {
    locks_.tick();
    uint64_t now = bootNow();
    if (watchdogNs && now >= nextPing_) {
        sd_notify(0, "WATCHDOG=1");
        nextPing_ = now + watchdogNs / 2;
    }
    if (leftOut_) endComplaints(now);
    if (options_.activated && !locks_.stopping() && idleSince_ && now >= idleSince_ + idleExitNs) {
        // A connection that came just now is served; one that comes once
        // this has looked waits in the backlog for the next start.
        accept();
        if (locks_.connections().empty()) done_ = true;
    }
}

void Service::arm() {
    uint64_t next = locks_.due().value_or(UINT64_MAX);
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
                    if (!locks_.stopping()) accept();
                    break;
                case Tag::signal: {
                    signalfd_siginfo info;
                    while (read(signal_, &info, sizeof(info)) == sizeof(info)) {}
                    if (locks_.stopping()) break;
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, options_.socketFd, nullptr);
                    locks_.stop();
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
                    locks_.sessionsChanged();
                    break;
                case Tag::monitor: {
                    Seat& seat = *s->seat;
                    if (seat.phase != Phase::locked && seat.phase != Phase::releasing) break;
                    deviceHold(seat).handleMonitor();
                    break;
                }
                case Tag::connection: {
                    auto* c = static_cast<Client*>(s->object);
                    if (c->state == State::closing) break;
                    if (events[i].events & EPOLLOUT) flush(*c);
                    if (c->state == State::closing) break;
                    // Being judged, it is only watched for hanging up.
                    if (c->state == State::authorizing) {
                        if (events[i].events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) locks_.drop(*c);
                        break;
                    }
                    if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)) readFrom(*c);
                    break;
                }
                case Tag::device: {
                    Seat& seat = *s->seat;
                    auto* d = static_cast<Device*>(s->object);
                    if (seat.hold && deviceHold(seat).holds(d)) readDevice(seat, *d);
                    break;
                }
            }
        }
        // Events of this round may have named a device of a lock that ended
        // in it: its source lived until now, its device is asked for by
        // address only.
        retired_.clear();
        for (auto& [name, seat] : locks_.seats()) {
            if (!seat->hold) continue;
            // A button of a device gone is held no more (the kernel sends
            // its release on unplug, but a device that failed may not).
            std::erase_if(seat->held, [](const auto& entry) { return entry.first.first->gone; });
            deviceHold(*seat).prune();
        }
        reap();
        if (locks_.stopping() && locks_.allFree()) done_ = true;
    }
    for (auto& c : locks_.connections())
        if (c->state != State::closing) flush(*c);
    return 0;
}

}  // namespace

int runService(const ServiceOptions& options) {
    Service service(options);
    return service.run();
}

}  // namespace kivora::inputd
