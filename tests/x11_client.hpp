// Another X client for the tests: a focused window that counts what reaches
// it, and grabs of its own.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

struct OtherClient {
    Display* dpy = nullptr;
    Window window = 0;
    int keys = 0;
    int buttons = 0;
    int motions = 0;
    int bells = 0;
    int xkbEvent = 0;

    OtherClient();
    ~OtherClient();

    // Reads what has arrived so far, after a round trip.
    void drain();
    int total() const { return keys + buttons + motions; }
    void clear() { keys = buttons = motions = bells = 0; }

    // XIGrabDevice of the master keyboard, as another application would.
    int grabKeyboard();
    void ungrabKeyboard();
};

// Holds the master keyboard grabbed from a thread of its own for a while.
class GrabHolder {
public:
    explicit GrabHolder(std::chrono::milliseconds hold);
    ~GrabHolder();
    bool grabbed() const { return grabbed_; }

private:
    std::thread thread_;
    bool grabbed_ = false;
};
