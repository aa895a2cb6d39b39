// SPDX-License-Identifier: MIT
// What the helper's guest tests and benchmark share: uinput devices as a
// person's keyboard, mouse and clickpad; the helper started on a socket of
// its own; a client that speaks the protocol; and a probe that tells whether
// a device is grabbed (EVIOCGRAB of its own answers EBUSY).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Wire.hpp"

struct libevdev_uinput;

namespace rig {

uint64_t bootNs();
uint64_t sinceMs(uint64_t startNs);

// A virtual device, and its node once udev has tagged it.
class Uinput {
public:
    enum class Kind { keyboard, mouse, clickpad, powerButton, lidSwitch };
    explicit Uinput(Kind kind, const std::string& name = "");
    ~Uinput();
    Uinput(const Uinput&) = delete;
    Uinput& operator=(const Uinput&) = delete;
    const std::string& node() const { return node_; }
    void emit(unsigned type, unsigned code, int value);  // with its SYN_REPORT
    // A frame of several events (a touch), ended by one SYN_REPORT.
    void frame(std::initializer_list<std::array<int, 3>> events);
    void key(unsigned code, bool down) { emit(1, code, down ? 1 : 0); }

private:
    libevdev_uinput* device_ = nullptr;
    std::string node_;
};

// A key, a few moves, a click and a wheel notch on the mouse, and a finger
// that moves and clicks on the clickpad: a little of everything a session
// could receive.
void typeEverything(Uinput& keyboard, Uinput& mouse, Uinput& clickpad);

// Waits for udev to have handled every event so far.
void settle();

// Whether another program grabs the node now.
bool grabbedByOther(const std::string& node);
// Waits (at most timeoutMs) until grabbedByOther gives want; the time it took
// in ms, or -1.
double waitGrab(const std::string& node, bool want, int timeoutMs);

// A reader of a node that does not grab: what the session would get.
class Reader {
public:
    explicit Reader(const std::string& node);
    ~Reader();
    // Bytes readable within waitMs.
    size_t drain(int waitMs);

private:
    int fd_;
};

// kivora-inputd --listen on a socket of a temporary folder; or, activated,
// as the service manager runs it (Accept=no): the rig holds the listening
// socket and starts a helper on it whenever a connection waits and none
// runs, so that a helper that ended (idle, killed) is started again by the
// next connection.
class Helper {
public:
    explicit Helper(bool activated = false);
    ~Helper();
    const std::string& socket() const { return socket_; }
    // The helper running now, or -1.
    pid_t pid() const;
    // The one running now; SIGKILL and SIGTERM wait for its end.
    void kill(int sig);
    // Activated: how many times a helper was started, and how each that
    // ended did (its exit status, or 128 + the signal).
    int starts() const;
    std::vector<int> endings() const;
    // What it wrote on its standard error so far.
    std::string log() const;

private:
    bool activated_;
    std::string dir_, socket_;
    pid_t pid_ = -1;  // the helper, or the activator
};

class Client {
public:
    explicit Client(const std::string& socket);
    ~Client();
    int fd() const { return fd_; }
    void sendRaw(const std::string& bytes);
    template <typename Body>
    void send(kivora::inputd::Kind kind, const Body& body) {
        std::string out;
        kivora::inputd::encode(out, kind, body);
        sendRaw(out);
    }
    void send(kivora::inputd::Kind kind) {
        std::string out;
        kivora::inputd::encode(out, kind, nullptr, 0);
        sendRaw(out);
    }
    // The next message within timeoutMs; none at a timeout or hang-up.
    std::optional<kivora::inputd::HelperMessage> next(int timeoutMs);
    // Until a message of kind (others kept in seen), within timeoutMs.
    std::optional<kivora::inputd::HelperMessage> until(kivora::inputd::Kind kind, int timeoutMs);
    // Whether the helper hung up (within timeoutMs).
    bool hungUp(int timeoutMs);
    std::optional<kivora::inputd::HelperMessage> lock(uint32_t lengthMs, bool wantPost = false);
    std::vector<kivora::inputd::HelperMessage> seen;

private:
    int fd_ = -1;
    std::string in_;
    bool closed_ = false;
};

}  // namespace rig
