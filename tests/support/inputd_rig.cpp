// SPDX-License-Identifier: MIT
#include "inputd_rig.hpp"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>

#ifndef INPUTD_BINARY
// Plays the parts around an input helper: the hardware, the process that starts it, and the client
// that talks to it. Uinput makes devices whose nodes the helper can grab; grabbedByOther and
// Reader look at those nodes from outside, and Client exchanges framed messages over the socket.
// Helper forks either the program itself or an activator that starts it for each waiting
// connection. The activator shares its state with the test through the files started and ended,
// one line for each process. Time limits are measured with bootNs.
#define INPUTD_BINARY "kivora-inputd"
#endif

namespace rig {

using namespace kivora::inputd;

// CLOCK_BOOTTIME goes on counting while the machine is suspended, unlike CLOCK_MONOTONIC.
uint64_t bootNs() {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Rounds down to whole milliseconds. startNs must come from bootNs, as the subtraction is
// unsigned.
uint64_t sinceMs(uint64_t startNs) { return (bootNs() - startNs) / 1'000'000; }

// Describes the device in a libevdev object, has the kernel create it from that, then frees the
// description, which is no longer needed. The kernel passes on only event types and codes enabled
// here, so a test that emits a new code must have it enabled first.
Uinput::Uinput(Kind kind, const std::string& name) {
    libevdev* d = libevdev_new();
    switch (kind) {
        case Kind::keyboard:
            libevdev_set_name(d, name.empty() ? "rig keyboard" : name.c_str());
            // Every code in the range is enabled, with no regard to whether a real key has it.
            for (unsigned code = KEY_ESC; code <= KEY_MICMUTE; ++code) libevdev_enable_event_code(d, EV_KEY, code, nullptr);
            break;
        case Kind::mouse:
            libevdev_set_name(d, name.empty() ? "rig mouse" : name.c_str());
            for (unsigned code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA})
                libevdev_enable_event_code(d, EV_KEY, code, nullptr);
            for (unsigned code : {REL_X, REL_Y, REL_WHEEL}) libevdev_enable_event_code(d, EV_REL, code, nullptr);
            break;
        case Kind::clickpad: {
            libevdev_set_name(d, name.empty() ? "rig clickpad" : name.c_str());
            for (unsigned code : {BTN_LEFT, BTN_TOUCH, BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP, BTN_TOOL_TRIPLETAP})
                libevdev_enable_event_code(d, EV_KEY, code, nullptr);
            // Positions run from 0 to 1000 at 10 units per millimetre, so the pad is 100 mm on
            // each side.
            input_absinfo abs{};
            abs.maximum = 1000;
            abs.resolution = 10;
            for (unsigned code : {ABS_X, ABS_Y, ABS_MT_POSITION_X, ABS_MT_POSITION_Y})
                libevdev_enable_event_code(d, EV_ABS, code, &abs);
            input_absinfo slots{};
            // The maximum is the highest slot number: slots 0 to 2, thus three fingers at once.
            slots.maximum = 2;
            libevdev_enable_event_code(d, EV_ABS, ABS_MT_SLOT, &slots);
            input_absinfo ids{};
            ids.maximum = 65535;
            libevdev_enable_event_code(d, EV_ABS, ABS_MT_TRACKING_ID, &ids);
            libevdev_enable_property(d, INPUT_PROP_POINTER);
            // Tells readers that the whole pad is the button, so BTN_LEFT comes from pressing the
            // surface.
            libevdev_enable_property(d, INPUT_PROP_BUTTONPAD);
            break;
        }
        case Kind::powerButton:
            libevdev_set_name(d, name.empty() ? "rig power button" : name.c_str());
            libevdev_enable_event_code(d, EV_KEY, KEY_POWER, nullptr);
            break;
        case Kind::lidSwitch:
            libevdev_set_name(d, name.empty() ? "rig lid switch" : name.c_str());
            libevdev_enable_event_code(d, EV_SW, SW_LID, nullptr);
            break;
    }
    // With the managed mode libevdev opens and closes the uinput descriptor itself. A failure is
    // returned as a negative errno, hence the changed sign in the message below.
    int rc = libevdev_uinput_create_from_device(d, LIBEVDEV_UINPUT_OPEN_MANAGED, &device_);
    libevdev_free(d);
    if (rc < 0) throw std::runtime_error(std::string("uinput: ") + std::strerror(-rc));
    node_ = libevdev_uinput_get_devnode(device_);
}

Uinput::~Uinput() {
    if (device_) libevdev_uinput_destroy(device_);
}

// The kernel hands events to readers by the frame, so without the SYN_REPORT the event would wait
// for a later one.
void Uinput::emit(unsigned type, unsigned code, int value) {
    libevdev_uinput_write_event(device_, type, code, value);
    libevdev_uinput_write_event(device_, EV_SYN, SYN_REPORT, 0);
}

void Uinput::frame(std::initializer_list<std::array<int, 3>> events) {
    for (const auto& [type, code, value] : events)
        libevdev_uinput_write_event(device_, static_cast<unsigned>(type), static_cast<unsigned>(code), value);
    libevdev_uinput_write_event(device_, EV_SYN, SYN_REPORT, 0);
}

// The events go out in the order a person would cause them, with pauses between movements. It
// takes about 150 ms, mostly sleeping, and leaves no key, button or finger down, so it can be
// repeated.
void typeEverything(Uinput& keyboard, Uinput& mouse, Uinput& clickpad) {
    keyboard.key(KEY_A, true);
    keyboard.key(KEY_A, false);
    for (int i = 0; i < 4; ++i) {
        mouse.emit(EV_REL, REL_X, 5);
        usleep(5000);
    }
    mouse.emit(EV_KEY, BTN_LEFT, 1);
    mouse.emit(EV_KEY, BTN_LEFT, 0);
    mouse.emit(EV_REL, REL_WHEEL, -1);
    // The finger lands at 400,400 in slot 0. The same place is given as ABS_X and ABS_Y for
    // readers that follow a single touch only.
    clickpad.frame({{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, 1}, {EV_ABS, ABS_MT_POSITION_X, 400},
                    {EV_ABS, ABS_MT_POSITION_Y, 400}, {EV_ABS, ABS_X, 400}, {EV_ABS, ABS_Y, 400},
                    {EV_KEY, BTN_TOUCH, 1}, {EV_KEY, BTN_TOOL_FINGER, 1}});
    // Ten steps of 15 units take the finger from 400 to 550, which is 15 mm at the pad's
    // resolution.
    for (int i = 1; i <= 10; ++i) {
        usleep(10'000);
        clickpad.frame({{EV_ABS, ABS_MT_POSITION_X, 400 + 15 * i}, {EV_ABS, ABS_X, 400 + 15 * i}});
    }
    clickpad.emit(EV_KEY, BTN_LEFT, 1);
    usleep(20'000);
    clickpad.emit(EV_KEY, BTN_LEFT, 0);
    usleep(10'000);
    // A tracking id of -1 ends the contact in the current slot, still slot 0 from the first frame.
    clickpad.frame({{EV_ABS, ABS_MT_TRACKING_ID, -1}, {EV_KEY, BTN_TOUCH, 0}, {EV_KEY, BTN_TOOL_FINGER, 0}});
}

void settle() {
    if (std::system("udevadm settle --timeout=20") != 0) std::fprintf(stderr, "rig: udevadm settle failed\n");
}

// Tries to take the grab itself: EBUSY means that another descriptor holds it. A grab that
// succeeds is given back at once. A node that cannot be opened counts as not grabbed.
bool grabbedByOther(const std::string& node) {
    int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool busy = false;
    if (ioctl(fd, EVIOCGRAB, 1) < 0) busy = errno == EBUSY;
    else ioctl(fd, EVIOCGRAB, 0);
    close(fd);
    return busy;
}

// Looks every 2 ms. The result has fractions of a millisecond and may be close to 0, so test for a
// negative value to recognise a timeout.
double waitGrab(const std::string& node, bool want, int timeoutMs) {
    uint64_t start = bootNs();
    while (sinceMs(start) <= static_cast<uint64_t>(timeoutMs)) {
        if (grabbedByOther(node) == want) return static_cast<double>(bootNs() - start) / 1e6;
        usleep(2000);
    }
    return -1;
}

Reader::Reader(const std::string& node) : fd_(open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + node);
}

Reader::~Reader() { close(fd_); }

// Counts bytes, not events, and keeps reading until the whole wait has passed. With waitMs 0 it
// takes just what is already queued, which empties the node before a measurement.
size_t Reader::drain(int waitMs) {
    size_t total = 0;
    uint64_t start = bootNs();
    char buf[4096];
    for (;;) {
        int left = waitMs - static_cast<int>(sinceMs(start));
        if (left < 0) left = 0;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return total;
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n <= 0) return total;
        total += static_cast<size_t>(n);
    }
}

namespace {

// The activator's end: set by SIGTERM, which interrupts its waits.
volatile sig_atomic_t activatorEnds = 0;

// Counts newlines, so a line still being written does not count yet. A file that does not exist
// gives 0, as before the first start.
int lines(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return 0;
    int n = 0;
    for (int c; (c = std::fgetc(f)) != EOF;) n += c == '\n';
    std::fclose(f);
    return n;
}

void append(const std::string& path, long value) {
    FILE* f = std::fopen(path.c_str(), "ae");
    if (!f) return;
    std::fprintf(f, "%ld\n", value);
    std::fclose(f);
}

// As the service manager does with Accept=no: waits until a connection is
// in the backlog, starts the helper with the listening socket as
// descriptor 3, and waits for it to end before it looks again.
[[noreturn]] void activate(int listening, const std::string& dir) {
    // sa_flags stays 0, without SA_RESTART, so that SIGTERM makes poll and waitpid return with
    // EINTR instead of resuming.
    struct sigaction term{};
    term.sa_handler = [](int) { activatorEnds = 1; };
    sigaction(SIGTERM, &term, nullptr);
    while (!activatorEnds) {
        pollfd p{listening, POLLIN, 0};
        if (poll(&p, 1, -1) <= 0) continue;
        pid_t helper = fork();
        if (helper == 0) {
            // Passed sockets begin at descriptor 3 by the service manager's convention, and dup2
            // leaves the copy open across exec.
            dup2(listening, 3);
            std::string pid = std::to_string(getpid());
            setenv("LISTEN_FDS", "1", 1);
            // Has to be the helper's own pid, known only after the fork; exec keeps it.
            setenv("LISTEN_PID", pid.c_str(), 1);
            execl(INPUTD_BINARY, INPUTD_BINARY, nullptr);
            _exit(127);
        }
        // Written before the wait, so started is ahead of ended by one line while a helper runs.
        // Helper::pid relies on this.
        append(dir + "/started", helper);
        int status = 0;
        while (waitpid(helper, &status, 0) < 0) {
            if (errno != EINTR) break;
            // The activator passes its own SIGTERM on and waits again, so the helper's end is
            // still recorded before the loop stops.
            if (activatorEnds) kill(helper, SIGTERM);
        }
        append(dir + "/ended", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // Ends the forked copy here, without running the test's exit handlers.
    _exit(0);
}

}  // namespace

// Makes the folder, then forks. When activated, the socket is bound and listening before the fork,
// so clients can connect at once and wait in the backlog. Otherwise the helper makes the socket
// itself, and the constructor waits for it to appear.
Helper::Helper(bool activated) : activated_(activated) {
    char tmpl[] = "/tmp/inputd-rig.XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);  // callers of other users reach the socket too
    socket_ = dir_ + "/socket";
    int listening = -1;
    if (activated) {
        listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_.c_str());
        if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
            chmod(socket_.c_str(), 0666) < 0 || listen(listening, SOMAXCONN) < 0)
            throw std::runtime_error(std::string("rig: cannot listen: ") + std::strerror(errno));
    }
    pid_ = fork();
    if (pid_ == 0) {
        // What the helper writes, as the journal would get it.
        int log = open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Opened for appending, so helpers started one after another add to the same log.
        if (log >= 0) dup2(log, 2);
        if (activated) activate(listening, dir_);
        execl(INPUTD_BINARY, INPUTD_BINARY, "--listen", socket_.c_str(), nullptr);
        _exit(127);
    }
    // Only the activator and its helpers keep the listening socket open.
    if (listening >= 0) close(listening);
    // At most 500 waits of 2 ms, about one second. It then goes on without an error, and a missing
    // socket shows when a Client connects.
    for (int i = 0; i < 500 && access(socket_.c_str(), F_OK) != 0; ++i) usleep(2000);
}

// Waits for the process to end before removing the folder, so nothing is still writing there. An
// activator ends its running helper first.
Helper::~Helper() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string rm = "rm -rf '" + dir_ + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "rig: cannot remove %s\n", dir_.c_str());
}

pid_t Helper::pid() const {
    if (!activated_) return pid_;
    FILE* f = std::fopen((dir_ + "/started").c_str(), "re");
    if (!f) return -1;
    long last = -1;
    for (long v; std::fscanf(f, "%ld", &v) == 1;) last = v;
    std::fclose(f);
    // With three lines in started and two in ended, the third helper is running; with three in
    // both, none is.
    return lines(dir_ + "/ended") < lines(dir_ + "/started") ? static_cast<pid_t>(last) : -1;
}

int Helper::starts() const { return lines(dir_ + "/started"); }

std::string Helper::log() const {
    std::string out;
    if (FILE* f = std::fopen((dir_ + "/log").c_str(), "re")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

std::vector<int> Helper::endings() const {
    std::vector<int> out;
    FILE* f = std::fopen((dir_ + "/ended").c_str(), "re");
    if (!f) return out;
    for (int v; std::fscanf(f, "%d", &v) == 1;) out.push_back(v);
    std::fclose(f);
    return out;
}

void Helper::kill(int sig) {
    if (activated_) {
        // Counted before the signal: a quick end would otherwise already be included, and the wait
        // below would miss it.
        int ended = lines(dir_ + "/ended");
        pid_t helper = pid();
        if (helper <= 0) return;
        ::kill(helper, sig);
        // The activator is the helper's parent and reaps it, so the end is seen through the file,
        // for at most 1000 waits of 5 ms.
        if (sig == SIGKILL || sig == SIGTERM)
            for (int i = 0; i < 1000 && lines(dir_ + "/ended") == ended; ++i) usleep(5000);
        return;
    }
    ::kill(pid_, sig);
    if (sig == SIGKILL || sig == SIGTERM) {
        waitpid(pid_, nullptr, 0);
        // Reaped here, so the destructor must not signal or wait for this pid again.
        pid_ = -1;
    }
}

Client::Client(const std::string& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
    // A socket the service manager has only just made may refuse a moment.
    for (int i = 0;; ++i) {
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
        // Gives up after 100 pauses of 10 ms, about one second; any other error is thrown at once.
        if (i == 100 || (errno != ECONNREFUSED && errno != ENOENT))
            throw std::runtime_error("cannot connect to " + socket + ": " + std::strerror(errno));
        usleep(10'000);
    }
}

Client::~Client() {
    if (fd_ >= 0) close(fd_);
}

void Client::sendRaw(const std::string& bytes) {
    // A send to a helper that has hung up fails; what it said before it
    // did is still there to read, and the read then tells the end.
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Parses what is buffered before it reads, since one recv may bring several messages or part of
// one. Bytes after the returned message stay in in_ for the next call. Malformed data throws.
std::optional<HelperMessage> Client::next(int timeoutMs) {
    uint64_t start = bootNs();
    for (;;) {
        auto parsed = parseHelper(std::span(reinterpret_cast<const uint8_t*>(in_.data()), in_.size()));
        if (parsed.status == Parsed<HelperMessage>::Status::message) {
            in_.erase(0, parsed.consumed);
            return parsed.message;
        }
        if (parsed.status == Parsed<HelperMessage>::Status::error)
            throw std::runtime_error(std::string("the helper sent ") + describe(parsed.error));
        // Checked after the parse, so complete messages received before the hang-up are still
        // delivered.
        if (closed_) return std::nullopt;
        int left = timeoutMs - static_cast<int>(sinceMs(start));
        if (left < 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
            closed_ = true;
            continue;
        }
        in_.append(buf, static_cast<size_t>(n));
    }
}

// Each call of next gets only the time left, so other messages do not extend the bound. They go to
// seen in order of arrival; the match is returned and not added.
std::optional<HelperMessage> Client::until(Kind kind, int timeoutMs) {
    uint64_t start = bootNs();
    for (;;) {
        int left = timeoutMs - static_cast<int>(sinceMs(start));
        if (left < 0) return std::nullopt;
        auto m = next(left);
        if (!m) return std::nullopt;
        if (m->kind == kind) return m;
        seen.push_back(*m);
    }
}

// closed_ is set only when next reads the end of the stream, so messages that came before it are
// first moved to seen.
bool Client::hungUp(int timeoutMs) {
    uint64_t start = bootNs();
    while (!closed_) {
        int left = timeoutMs - static_cast<int>(sinceMs(start));
        if (left < 0) return false;
        if (auto m = next(left)) seen.push_back(*m);
    }
    return true;
}

// Returns the first message that comes within 5 seconds, whatever its kind; the caller must check
// it.
std::optional<HelperMessage> Client::lock(uint32_t lengthMs, bool wantPost) {
    Lock body;
    body.lengthMs = lengthMs;
    body.wantPost = wantPost;
    send(Kind::lock, body);
    auto m = next(5000);
    return m;
}

}  // namespace rig
