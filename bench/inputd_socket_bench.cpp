// SPDX-License-Identifier: MIT
// The time from connect() to the helper's answer, as Kivora meets it: a
// query to "allowed", or a lock to "locked" (then a stop). Run in the
// systemd guest by bench/inputd_systemd.sh, against kivora-inputd and its
// bare reference; prints one line of milliseconds per sample, "-" for a
// sample that got no answer.
// Usage: inputd_socket_bench query|lock SOCKET [SAMPLES]
//        inputd_socket_bench keyboard SECONDS   (a uinput keyboard to lock)
// Locks come a pause apart (the helper's between two locks of a seat),
// for the reference too.
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "protocol/Wire.hpp"

using namespace kivora::inputd;

namespace {

uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

std::optional<HelperMessage> next(int fd, std::string& in, int timeoutMs) {
    uint64_t until = nowNs() + static_cast<uint64_t>(timeoutMs) * 1'000'000ULL;
    for (;;) {
        auto parsed = parseHelper({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
        if (parsed.status == Parsed<HelperMessage>::Status::message) {
            in.erase(0, parsed.consumed);
            return parsed.message;
        }
        if (parsed.status == Parsed<HelperMessage>::Status::error) return std::nullopt;
        uint64_t now = nowNs();
        if (now >= until) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((until - now) / 1'000'000ULL) + 1) <= 0) continue;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        in.append(buf, static_cast<size_t>(n));
    }
}

// One sample: ms to the answer wanted, or nothing.
std::optional<double> sample(const char* path, bool lock) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint64_t t0 = nowNs();
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return std::nullopt;
    }
    std::string out, in;
    if (lock) {
        Lock body;
        body.lengthMs = 60'000;
        encode(out, Kind::lock, body);
    } else {
        encode(out, Kind::query, Query{});
    }
    (void)send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    // The first activation under emulation takes seconds.
    std::optional<HelperMessage> m = next(fd, in, 30'000);
    double ms = static_cast<double>(nowNs() - t0) / 1e6;
    bool ok = m && m->kind == (lock ? Kind::locked : Kind::allowed);
    if (ok && lock) {
        out.clear();
        encode(out, Kind::stop, Stop{});
        (void)send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        while (std::optional<HelperMessage> r = next(fd, in, 5000))
            if (r->kind == Kind::released) break;
    }
    close(fd);
    if (!ok) return std::nullopt;
    return ms;
}

}  // namespace

int keyboard(int seconds) {
    libevdev* dev = libevdev_new();
    libevdev_set_name(dev, "kivora bench keyboard");
    libevdev_set_id_bustype(dev, BUS_USB);
    for (unsigned key = KEY_ESC; key <= KEY_SLASH; ++key) libevdev_enable_event_code(dev, EV_KEY, key, nullptr);
    libevdev_uinput* ui = nullptr;
    if (libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &ui) != 0) return 1;
    sleep(static_cast<unsigned>(seconds));
    libevdev_uinput_destroy(ui);
    libevdev_free(dev);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "keyboard") == 0) return keyboard(std::atoi(argv[2]));
    if (argc < 3 || (std::strcmp(argv[1], "query") != 0 && std::strcmp(argv[1], "lock") != 0)) {
        std::fprintf(stderr, "usage: %s query|lock SOCKET [SAMPLES]\n", argv[0]);
        return 2;
    }
    bool lock = std::strcmp(argv[1], "lock") == 0;
    int samples = argc > 3 ? std::atoi(argv[3]) : 1;
    for (int i = 0; i < samples; ++i) {
        if (lock && i > 0) usleep((relockPauseMs + 100) * 1000);
        std::optional<double> ms = sample(argv[2], lock);
        if (ms) std::printf("%.3f\n", *ms);
        else std::printf("-\n");
        std::fflush(stdout);
    }
    return 0;
}
