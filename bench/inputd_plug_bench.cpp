// Plug-in → grabbed: how long after a uinput keyboard appears during a lock
// kivora-inputd holds it (udev's classification, the helper's monitor, the
// grab). Run as root inside the guest (scripts/guest.sh); prints the median
// and the worst of the plug-ins.
// Usage: inputd_plug_bench [PLUG-INS]
#include <linux/input.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/inputd_rig.hpp"

namespace {

// Whether a key written now still reaches a reader that does not grab: the
// probe itself must not grab, or the helper would find the device taken and
// skip it.
bool reaches(rig::Uinput& device, int fd) {
    device.key(KEY_A, true);
    device.key(KEY_A, false);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2) <= 0) return false;
    input_event e[64];
    while (read(fd, e, sizeof e) > 0) {
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using kivora::inputd::Kind;
    int plugs = argc > 1 ? std::atoi(argv[1]) : 40;
    rig::Uinput mouse(rig::Uinput::Kind::mouse, "kivora bench mouse");
    rig::settle();
    rig::Helper helper;
    rig::Client client(helper.socket());
    auto locked = client.lock(300'000);
    if (!locked || locked->kind != Kind::locked) {
        std::fprintf(stderr, "no lock\n");
        return 1;
    }
    std::vector<double> ms, made;
    for (int i = 0; i < plugs; ++i) {
        client.send(Kind::heartbeat);
        uint64_t plugged = rig::bootNs();
        rig::Uinput late(rig::Uinput::Kind::keyboard, "kivora bench keyboard");
        made.push_back(static_cast<double>(rig::bootNs() - plugged) / 1e6);
        int fd = open(late.node().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        bool grabbed = false;
        while (!grabbed && rig::sinceMs(plugged) < 3000) {
            grabbed = !reaches(late, fd);
            if (i % 8 == 0) client.send(Kind::heartbeat);
        }
        if (grabbed) ms.push_back(static_cast<double>(rig::bootNs() - plugged) / 1e6);
        close(fd);
        // Keeps the lock alive and lets udev finish with the removal.
        for (int j = 0; j < 4; ++j) {
            client.send(Kind::heartbeat);
            client.next(25);
        }
    }
    client.send(Kind::stop);
    client.until(Kind::released, 3000);
    if (ms.empty()) return 1;
    std::sort(ms.begin(), ms.end());
    std::sort(made.begin(), made.end());
    // From the creation request; the part of it until uinput has made the
    // node is the same machine's reference.
    std::printf("plug_to_grab_ms median %.1f max %.1f plugs %zu made_ms median %.1f\n", ms[ms.size() / 2], ms.back(),
                ms.size(), made[made.size() / 2]);
    return 0;
}
