// SPDX-License-Identifier: MIT
// The self-check's virtual device: made only where /dev/uinput opens, grabbed
// by the helper before anything is written to it (so nothing it carries can
// reach the session), written only with the fixed events, destroyed before
// the helper lets go.
#pragma once

#include <memory>

#include "protocol/Protocol.hpp"

struct libevdev_uinput;

namespace kivora::inputd {

class Poster {
public:
    // Null where /dev/uinput cannot be opened or the device not made.
    static std::unique_ptr<Poster> create();
    ~Poster();
    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;

    // The device's node opened and grabbed, close-on-exec, or -1: the
    // caller owns it. Until it succeeded, post() writes nothing.
    int openGrabbed();
    bool post(PostEvent event);

private:
    Poster(int fd, libevdev_uinput* device) : fd_(fd), device_(device) {}
    int fd_;
    libevdev_uinput* device_;
    bool grabbed_ = false;
};

}  // namespace kivora::inputd
