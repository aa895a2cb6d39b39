// SPDX-License-Identifier: MIT
#include "inputd/Post.hpp"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace kivora::inputd {

// Creates a virtual input device through uinput, opens its node for exclusive reading, and writes
// one fixed event at a time into it. create() describes the device in a libevdev template, then
// hands the uinput descriptor and the device to a Poster that keeps both until it is destroyed.
// openGrabbed() has to succeed before post() will write, because post() checks the flag it sets.
std::unique_ptr<Poster> Poster::create() {
    int fd = open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    libevdev* tmpl = libevdev_new();
    libevdev_set_name(tmpl, "kivora-inputd self-check");
    libevdev_set_id_bustype(tmpl, BUS_VIRTUAL);
    // Exactly what the fixed events need, nothing more.
    libevdev_enable_event_code(tmpl, EV_KEY, KEY_F19, nullptr);
    libevdev_enable_event_code(tmpl, EV_KEY, KEY_KBDILLUMTOGGLE, nullptr);
    // An other button, as the check's own (number 10) is: counted as the
    // check expects, and never the primary click.
    libevdev_enable_event_code(tmpl, EV_KEY, BTN_MIDDLE, nullptr);
    libevdev_enable_event_code(tmpl, EV_REL, REL_X, nullptr);
    libevdev_enable_event_code(tmpl, EV_REL, REL_Y, nullptr);
    libevdev_enable_event_code(tmpl, EV_REL, REL_WHEEL, nullptr);
    libevdev_uinput* device = nullptr;
    // libevdev does not take over a descriptor passed in, so the failure path below must close it;
    // the template is freed on both paths.
    int rc = libevdev_uinput_create_from_device(tmpl, fd, &device);
    libevdev_free(tmpl);
    if (rc < 0) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<Poster>(new Poster(fd, device));
}

Poster::~Poster() {
    // Destroying the device still uses the descriptor, so it comes before the close.
    libevdev_uinput_destroy(device_);
    close(fd_);
}

int Poster::openGrabbed() {
    const char* node = libevdev_uinput_get_devnode(device_);
    if (!node) return -1;
    int fd = -1;
    // The node appears with the device, but a moment may pass before it can
    // be opened.
    for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // 100 failed tries sleep about 200 ms in all, and the calling thread is blocked for that
        // time.
        if (fd < 0) usleep(2000);
    }
    if (fd < 0) return -1;
    if (ioctl(fd, EVIOCGRAB, 1) < 0) {
        close(fd);
        return -1;
    }
    grabbed_ = true;
    return fd;
}

bool Poster::post(PostEvent event) {
    if (!grabbed_) return false;
    auto write = [&](unsigned type, unsigned code, int value) {
        return libevdev_uinput_write_event(device_, type, code, value) == 0;
    };
    bool ok = false;
    switch (event) {
        case PostEvent::f19Down: ok = write(EV_KEY, KEY_F19, 1); break;
        case PostEvent::f19Up: ok = write(EV_KEY, KEY_F19, 0); break;
        case PostEvent::illuminationToggleDown: ok = write(EV_KEY, KEY_KBDILLUMTOGGLE, 1); break;
        case PostEvent::illuminationToggleUp: ok = write(EV_KEY, KEY_KBDILLUMTOGGLE, 0); break;
        case PostEvent::move: ok = write(EV_REL, REL_X, 1); break;
        case PostEvent::wheelNotch: ok = write(EV_REL, REL_WHEEL, 1); break;
        case PostEvent::buttonDown: ok = write(EV_KEY, BTN_MIDDLE, 1); break;
        case PostEvent::buttonUp: ok = write(EV_KEY, BTN_MIDDLE, 0); break;
    }
    // Readers get the event as a finished report only with SYN_REPORT; a failed write, or a value
    // no case matches, skips it and returns false.
    return ok && write(EV_SYN, SYN_REPORT, 0);
}

}  // namespace kivora::inputd
