// SPDX-License-Identifier: MIT
// The reference for kivora-inputd's socket figures: a service that speaks
// the helper's protocol and does nothing else (no judgement, no device),
// started by its own socket unit the same way (Accept=no, the same
// sandbox), answering at once: allowed to a query, locked to a lock,
// released to a stop. It exits once idle, as the helper does. A
// benchmark's reference only: never installed.
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "protocol/Wire.hpp"

using namespace kivora::inputd;

namespace {

uint64_t bootNs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// As long as the helper's idle spell.
constexpr int idleExitMs = 30'000;

}  // namespace

int main() {
    if (sd_listen_fds(1) != 1) {
        std::fprintf(stderr, "bare_inputd: expected one listening socket\n");
        return 1;
    }
    int listening = SD_LISTEN_FDS_START;
    std::map<int, std::string> clients;
    // The same unit's watchdog, fed as the helper feeds it.
    uint64_t watchdogUs = 0;
    int pingMs = sd_watchdog_enabled(0, &watchdogUs) > 0 ? static_cast<int>(watchdogUs / 2000) : -1;
    uint64_t idleSince = bootNs();
    sd_notify(0, "READY=1");
    for (;;) {
        std::vector<pollfd> fds{{listening, POLLIN, 0}};
        for (const auto& [fd, in] : clients) fds.push_back({fd, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), pingMs >= 0 ? pingMs : clients.empty() ? idleExitMs : -1);
        if (pingMs >= 0) sd_notify(0, "WATCHDOG=1");
        if (!clients.empty()) idleSince = bootNs();
        if (clients.empty() && bootNs() >= idleSince + idleExitMs * 1'000'000ULL) return 0;
        if (n <= 0) continue;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) clients[fd];
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            std::string& in = clients[fd];
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            bool gone = n <= 0;
            if (n > 0) in.append(buf, static_cast<size_t>(n));
            for (;;) {
                auto parsed = parseClient({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
                if (parsed.status != Parsed<ClientMessage>::Status::message) {
                    gone |= parsed.status == Parsed<ClientMessage>::Status::error;
                    break;
                }
                in.erase(0, parsed.consumed);
                std::string out;
                if (parsed.message.kind == Kind::query) {
                    encode(out, Kind::allowed, nullptr, 0);
                } else if (parsed.message.kind == Kind::lock) {
                    Locked l;
                    l.deadlineNs = bootNs() + (static_cast<uint64_t>(parsed.message.lock.lengthMs) + graceMs) * 1'000'000ULL;
                    encode(out, Kind::locked, l);
                } else if (parsed.message.kind == Kind::stop) {
                    Released r;
                    r.why = Release::stopped;
                    encode(out, Kind::released, r);
                }
                if (!out.empty()) send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            if (gone) {
                close(fd);
                clients.erase(fd);
            }
        }
    }
}
