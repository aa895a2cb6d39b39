// SPDX-License-Identifier: MIT
#include "inputd/Devices.hpp"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace kivora::inputd {

// Finds one seat's input devices through udev, opens those that classify() marks for locking, and
// grabs them through libevdev so that their events reach this process alone. Devices::open() fills
// devices_, anyDown() drains pending reports and tells whether something is still held, and
// grabAll() takes the grabs. From then on handleMonitor() also grabs matching devices as they are
// plugged in. Each Device owns its descriptor and libevdev state, so removing it from devices_ is
// enough to release it.
Device::Device(int f, libevdev* e, dev_t d, DeviceKind kind) : fd(f), evdev(e), devnum(d), tally(kind) {}

Device::~Device() {
    // libevdev_free() leaves the descriptor open, so that is closed separately. The state may be
    // null for a device that came through adopt().
    if (evdev) libevdev_free(evdev);
    if (fd >= 0) close(fd);  // the kernel ends the grab with the descriptor
}

namespace {

// A missing property and any value other than "1" both count as false.
bool property(udev_device* d, const char* name) {
    const char* v = udev_device_get_property_value(d, name);
    return v && std::strcmp(v, "1") == 0;
}

// Keys that logind's inhibitor already covers: a device with nothing else
// is not the person's keyboard.
bool onlyPowerKeys(const libevdev* evdev) {
    for (unsigned code = 0; code < KEY_CNT; ++code) {
        if (!libevdev_has_event_code(evdev, EV_KEY, code)) continue;
        if (code != KEY_POWER && code != KEY_POWER2 && code != KEY_SLEEP && code != KEY_SUSPEND &&
            code != KEY_WAKEUP)
            return false;
    }
    // Keys alone do not settle it: a device that also has relative or absolute axes is more than a
    // power button.
    return !libevdev_has_event_type(evdev, EV_REL) && !libevdev_has_event_type(evdev, EV_ABS);
}

// EV_KEY codes mix keys with buttons. KEY_A (30) lies below BTN_MISC (0x100) and passes, while
// BTN_LEFT (0x110) falls in the gap before KEY_OK (0x160) and does not.
bool isKey(unsigned code) { return code < BTN_MISC || (code >= KEY_OK && code < BTN_TRIGGER_HAPPY); }

}  // namespace

Classified classify(udev_device* d) {
    Classified c;
    // A device can carry several of these properties, and the first match decides: one tagged as
    // both mouse and keyboard becomes a pointer. One with ID_INPUT_KEY alone gets keysOnly, which
    // makes openNode() look at its actual keys before keeping it.
    if (property(d, "ID_INPUT_TOUCHPAD")) c.kind = DeviceKind::touchpad;
    else if (property(d, "ID_INPUT_TOUCHSCREEN")) c.kind = DeviceKind::touchscreen;
    else if (property(d, "ID_INPUT_TABLET")) c.kind = DeviceKind::tablet;
    else if (property(d, "ID_INPUT_MOUSE") || property(d, "ID_INPUT_POINTINGSTICK")) c.kind = DeviceKind::pointer;
    else if (property(d, "ID_INPUT_KEYBOARD")) c.kind = DeviceKind::keys;
    else if (property(d, "ID_INPUT_KEY")) c.keysOnly = true;
    else return c;  // switches, accelerometers, joysticks: not the person's typing or pointing
    c.lock = true;
    return c;
}

Devices::Devices(std::string seat) : seat_(std::move(seat)) {
    udev_ = udev_new();
    if (!udev_) return;
    // The monitor before the enumeration: a device plugged in between the
    // two is announced, not missed.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_) {
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr);
        // Without a monitor the devices already present can still be opened and grabbed;
        // monitorFd() then gives -1 and handleMonitor() returns at once.
        if (udev_monitor_enable_receiving(monitor_) < 0) {
            udev_monitor_unref(monitor_);
            monitor_ = nullptr;
        }
    }
}

Devices::~Devices() {
    closeAll();
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
}

// Matching by device number keeps a device that both the enumeration and the monitor report from
// being opened twice.
bool Devices::have(dev_t devnum) const {
    for (const auto& d : devices_)
        if (d->devnum == devnum) return true;
    return false;
}

// A null result has two meanings that error tells apart: an errno value when the node could not be
// opened or read, and 0 when a device with only power keys is passed over on purpose. O_NONBLOCK
// lets the draining loop in anyDown() end with -EAGAIN instead of waiting.
std::unique_ptr<Device> Devices::openNode(const char* node, dev_t devnum, const Classified& c, int& error) {
    // Close-on-exec: a descriptor leaked into a child would keep its grab
    // alive after the helper let go.
    int fd = ::open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    libevdev* evdev = nullptr;
    int rc = libevdev_new_from_fd(fd, &evdev);
    if (rc < 0) {
        error = -rc;
        close(fd);
        return nullptr;
    }
    if (c.keysOnly && onlyPowerKeys(evdev)) {
        libevdev_free(evdev);
        close(fd);
        error = 0;
        return nullptr;
    }
    // Times of reports on the clock the client's hold and the deadline use.
    libevdev_set_clock_id(evdev, CLOCK_BOOTTIME);
    return std::make_unique<Device>(fd, evdev, devnum, c.kind);
}

namespace {

// udev leaves ID_SEAT unset for devices of the default seat, so a missing or empty value means
// seat0.
const char* seatOf(udev_device* d) {
    const char* seat = udev_device_get_property_value(d, "ID_SEAT");
    return seat && *seat ? seat : "seat0";
}

// The input subsystem also lists parent devices without a node and legacy nodes such as mouse0;
// only the event nodes speak the evdev protocol.
bool isEventNode(udev_device* d) {
    const char* name = udev_device_get_sysname(d);
    const char* node = udev_device_get_devnode(d);
    return name && node && std::strncmp(name, "event", 5) == 0;
}

}  // namespace

std::optional<Refusal> Devices::open() {
    if (!udev_) return Refusal::noDevices;
    udev_enumerate* e = udev_enumerate_new(udev_);
    if (!e) return Refusal::noDevices;
    udev_enumerate_add_match_subsystem(e, "input");
    // Until udev has finished with a device, the ID_INPUT properties that classify() reads may not
    // be there.
    udev_enumerate_add_match_is_initialized(e);
    udev_enumerate_scan_devices(e);
    std::optional<Refusal> result;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
        if (!d) continue;
        Classified c = classify(d);
        if (isEventNode(d) && c.lock && seat_ == seatOf(d) && !have(udev_device_get_devnum(d))) {
            int error = 0;
            auto device = openNode(udev_device_get_devnode(d), udev_device_get_devnum(d), c, error);
            if (device) devices_.push_back(std::move(device));
            // Unplugged since the enumeration: nothing to lock there.
            else if (error != 0 && error != ENOENT && error != ENODEV) {
                std::fprintf(stderr, "kivora-inputd: cannot open %s: %s\n", udev_device_get_devnode(d),
                             std::strerror(error));
                // The scan goes on after a failure, so each device that cannot be opened is named
                // on standard error.
                result = Refusal::grabFailed;
            }
        }
        udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    // A device left unopened would stay live during the lock, so the whole set is given up instead
    // of locking a part of it.
    if (result) {
        closeAll();
        return result;
    }
    if (devices_.empty()) return Refusal::noDevices;
    return std::nullopt;
}

// Every device is drained even after a held key is found, so that counts and libevdev's state are
// complete. The answer matters before a grab: the release of a key held at that moment would reach
// only the grabber, and other readers would see it as still pressed.
bool Devices::anyDown(bool buttons, Counts* counts) {
    bool down = false;
    for (const auto& d : devices_) {
        input_event e;
        int rc;
        while ((rc = libevdev_next_event(d->evdev, LIBEVDEV_READ_FLAG_NORMAL, &e)) >= 0) {
            if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                // Lost reports: the sync brings libevdev's state up to date.
                while (libevdev_next_event(d->evdev, LIBEVDEV_READ_FLAG_SYNC, &e) == LIBEVDEV_READ_STATUS_SYNC) {}
                d->tally.drop();
                continue;
            }
            if (counts) d->tally.feed(e, *counts);
        }
        // -EAGAIN means the queue was read to its end. After any other error, such as an unplugged
        // device, the key state is not consulted.
        if (rc != -EAGAIN) continue;
        for (unsigned code = 0; code < KEY_CNT && !down; ++code) {
            // Keys always count; codes to which buttonNumber() gives a number count only when the
            // caller asks for buttons.
            if (!isKey(code) && !(buttons && buttonNumber(static_cast<uint16_t>(code)) >= 0)) continue;
            down = libevdev_has_event_code(d->evdev, EV_KEY, code) && libevdev_get_event_value(d->evdev, EV_KEY, code);
        }
    }
    return down;
}

std::optional<Refusal> Devices::grabAll() {
    bool someBusy = false;
    for (auto it = devices_.begin(); it != devices_.end();) {
        int rc = libevdev_grab((*it)->evdev, LIBEVDEV_GRAB);
        if (rc == -EBUSY) {
            // Another program (a key remapper) holds it.
            someBusy = true;
            // erase() already returns the next element, so the loop advances by itself only after
            // a successful grab. With three devices and one busy, the other two are locked and the
            // call succeeds.
            it = devices_.erase(it);
            continue;
        }
        if (rc == -ENODEV) {
            it = devices_.erase(it);
            continue;
        }
        if (rc < 0) {
            std::fprintf(stderr, "kivora-inputd: cannot grab a device: %s\n", std::strerror(-rc));
            // Closing the descriptors also releases the grabs taken earlier in this loop.
            closeAll();
            return Refusal::grabFailed;
        }
        ++it;
    }
    // Every one held elsewhere: another lock (an instance that could not
    // share its state) has them.
    if (devices_.empty()) return someBusy ? Refusal::busy : Refusal::noDevices;
    // From here on handleMonitor() takes in newly plugged devices as well.
    grabbed_ = true;
    return std::nullopt;
}

// Takes ownership of an open descriptor, without classifying or grabbing it. If libevdev cannot
// read it, the entry is kept with a null evdev.
void Devices::adopt(int fd, DeviceKind kind) {
    libevdev* evdev = nullptr;
    if (libevdev_new_from_fd(fd, &evdev) < 0) evdev = nullptr;
    struct stat st{};
    // For a device node st_rdev is the number udev reports as its devnum, so have() and removal
    // events match it.
    fstat(fd, &st);
    if (evdev) libevdev_set_clock_id(evdev, CLOCK_BOOTTIME);
    devices_.push_back(std::make_unique<Device>(fd, evdev, st.st_rdev, kind));
    devices_.back()->selfCheck = true;
}

int Devices::monitorFd() const { return monitor_ ? udev_monitor_get_fd(monitor_) : -1; }

int Devices::handleMonitor() {
    int grabbed = 0;
    if (!monitor_) return 0;
    // The monitor's socket does not block, so this handles all queued events and ends when none is
    // left.
    while (udev_device* d = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(d);
        dev_t devnum = udev_device_get_devnum(d);
        if (action && std::strcmp(action, "remove") == 0) {
            // The entry is only marked: it stays in devices_ with its descriptor open.
            for (auto& dev : devices_)
                if (dev->devnum == devnum) dev->gone = true;
        } else if (action && std::strcmp(action, "add") == 0 && grabbed_ && isEventNode(d) &&
                   seat_ == seatOf(d) && !have(devnum)) {
            Classified c = classify(d);
            int error = 0;
            auto device = c.lock ? openNode(udev_device_get_devnode(d), devnum, c, error) : nullptr;
            if (device) {
                // Unlike in grabAll(), a failure here leaves the existing lock in place; the new
                // device is simply closed when its pointer goes out of scope.
                int rc = libevdev_grab(device->evdev, LIBEVDEV_GRAB);
                if (rc == 0) {
                    devices_.push_back(std::move(device));
                    ++grabbed;
                } else if (rc != -EBUSY) {
                    std::fprintf(stderr, "kivora-inputd: cannot grab a device plugged in: %s\n", std::strerror(-rc));
                }
            }
        }
        udev_device_unref(d);
    }
    return grabbed;
}

void Devices::closeAll() {
    // Destroying the entries closes their descriptors, which ends the grabs; clearing grabbed_
    // makes handleMonitor() ignore added devices again.
    devices_.clear();
    grabbed_ = false;
}

}  // namespace kivora::inputd
