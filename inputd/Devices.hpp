// SPDX-License-Identifier: MIT
// The input devices of one seat that a lock takes: found and classified by
// udev, opened close-on-exec, grabbed all or nothing, and those plugged in
// during the lock grabbed as they appear.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Protocol.hpp"
#include "inputd/Tally.hpp"

struct libevdev;
struct udev;
struct udev_monitor;
struct udev_device;

namespace kivora::inputd {

struct Device {
    Device(int fd, libevdev* evdev, dev_t devnum, DeviceKind kind);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    int fd;
    libevdev* evdev;
    dev_t devnum;
    Tally tally;
    bool gone = false;  // unplugged, or its descriptor failed
    // The self-check's own device: what it posts is the check's, never the
    // person's, so its buttons never end a lock by the helper's own hand.
    bool selfCheck = false;
};

// udev's classes of a device to lock, or nothing.
struct Classified {
    bool lock = false;
    DeviceKind kind = DeviceKind::keys;
    bool keysOnly = false;  // only ID_INPUT_KEY: may be a power or sleep button alone
};
Classified classify(udev_device* device);

class Devices {
public:
    explicit Devices(std::string seat);
    ~Devices();
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // Opens the seat's devices to lock, not grabbing them yet. Fails with
    // noDevices when there are none, grabFailed when one cannot be opened.
    std::optional<Refusal> open();
    // Whether a key (and with buttons, a pointer button) is down on any
    // opened device, after reading what each has queued (counted when
    // counts is given). Not EVIOCGKEY on these descriptors: it flushes
    // their queued key events, and a release read that way is lost to the
    // count and to libevdev's own state.
    bool anyDown(bool buttons, Counts* counts);
    // Grabs every opened device. One that another program already grabs is
    // left out (its events reach the session only through that program's
    // own device, which is grabbed); any other failure lets go of all.
    std::optional<Refusal> grabAll();
    // Adds the self-check's own device, opened and grabbed elsewhere.
    void adopt(int fd, DeviceKind kind);

    // Readable when udev announces a device; handle() grabs a new one of
    // the seat at once, and returns how many were grabbed.
    int monitorFd() const;
    int handleMonitor();

    // Lets go of everything: the grabs end as the descriptors close.
    void closeAll();

    std::vector<std::unique_ptr<Device>>& all() { return devices_; }

private:
    std::unique_ptr<Device> openNode(const char* node, dev_t devnum, const Classified& c, int& error);
    bool have(dev_t devnum) const;

    std::string seat_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::vector<std::unique_ptr<Device>> devices_;
    bool grabbed_ = false;
};

}  // namespace kivora::inputd
