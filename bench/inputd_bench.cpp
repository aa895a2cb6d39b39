// SPDX-License-Identifier: MIT
// kivora-inputd's figures, run as root in the QEMU guest (bench/run.sh does
// it through scripts/guest.sh): a button on a uinput mouse to the client's
// Button message, beside the same button to a plain reader of the node; and
// a keyboard plugged in during a lock to its grab, beside plug-in to udev's
// announcement (which the helper waits for: it grabs what udev classified).
// Prints "name median p99" lines, in µs and ms.
#include <libudev.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/support/inputd_rig.hpp"

using namespace kivora::inputd;

namespace {

void print(const char* name, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%s - -\n", name);
        return;
    }
    std::sort(v.begin(), v.end());
    double median = v[v.size() / 2];
    double p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    std::printf("%s %.3f %.3f\n", name, median, p99);
}

double usSince(uint64_t t0) { return static_cast<double>(rig::bootNs() - t0) / 1e3; }

}  // namespace

int main(int argc, char** argv) {
    int presses = argc > 1 ? std::atoi(argv[1]) : 1000;
    int plugs = argc > 2 ? std::atoi(argv[2]) : 20;
    rig::Uinput mouse(rig::Uinput::Kind::mouse);
    rig::settle();

    // The reference: the same button to a reader that does not grab.
    std::vector<double> plain;
    {
        rig::Reader reader(mouse.node());
        for (int i = 0; i < presses; ++i) {
            uint64_t t0 = rig::bootNs();
            mouse.key(BTN_LEFT, i % 2 == 0);
            if (reader.drain(0) == 0) reader.drain(1000);
            plain.push_back(usSince(t0));
        }
    }

    std::vector<double> viaHelper;
    std::vector<double> plugged, announced;
    {
        rig::Helper helper;
        rig::Client client(helper.socket());
        auto l = client.lock(longestLockMs);
        if (!l || l->kind != Kind::locked) {
            std::fprintf(stderr, "inputd_bench: no lock\n");
            return 1;
        }
        uint64_t lastBeat = rig::bootNs();
        for (int i = 0; i < presses; ++i) {
            if (rig::sinceMs(lastBeat) >= heartbeatIntervalMs) {
                client.send(Kind::heartbeat);
                lastBeat = rig::bootNs();
            }
            uint64_t t0 = rig::bootNs();
            mouse.key(BTN_LEFT, i % 2 == 0);
            if (client.until(Kind::button, 1000)) viaHelper.push_back(usSince(t0));
        }
        mouse.key(BTN_LEFT, false);

        udev* u = udev_new();
        udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
        udev_monitor_filter_add_match_subsystem_devtype(m, "input", nullptr);
        udev_monitor_enable_receiving(m);
        for (int i = 0; i < plugs; ++i) {
            client.send(Kind::heartbeat);
            uint64_t t0 = rig::bootNs();
            rig::Uinput late(rig::Uinput::Kind::keyboard, "bench keyboard plugged in");
            // Both watched at once: udev's announcement (a monitor of our
            // own hears it) and the helper's grab.
            double grabbed = -1, heard = -1;
            while ((grabbed < 0 || heard < 0) && rig::sinceMs(t0) < 3000) {
                pollfd p{udev_monitor_get_fd(m), POLLIN, 0};
                while (heard < 0 && poll(&p, 1, 0) > 0) {
                    udev_device* d = udev_monitor_receive_device(m);
                    if (!d) break;
                    const char* node = udev_device_get_devnode(d);
                    const char* action = udev_device_get_action(d);
                    if (node && action && late.node() == node && std::strcmp(action, "add") == 0)
                        heard = static_cast<double>(rig::bootNs() - t0) / 1e6;
                    udev_device_unref(d);
                }
                if (grabbed < 0 && rig::grabbedByOther(late.node()))
                    grabbed = static_cast<double>(rig::bootNs() - t0) / 1e6;
                usleep(500);
            }
            if (grabbed >= 0) plugged.push_back(grabbed);
            if (heard >= 0) announced.push_back(heard);
            client.send(Kind::heartbeat);
            client.until(Kind::button, 0);
        }
        udev_monitor_unref(m);
        udev_unref(u);
        client.send(Kind::stop);
        client.until(Kind::released, 3000);
    }
    print("button-plain-us", plain);
    print("button-helper-us", viaHelper);
    print("plug-grabbed-ms", plugged);
    print("plug-announced-ms", announced);
    return 0;
}
