// SPDX-License-Identifier: MIT
// A small client and device tool for the systemd guest's checks of
// kivora-inputd as installed (tests/suites/inputd_systemd_guest.sh): built on the
// host, run in the guest, where every exec counts. Each command prints one
// line that the script compares.
//
//   inputd_probe query SOCKET          allowed | refused N | error ...
//   inputd_probe lock SOCKET MS        locked, heartbeats for MS ms, stop:
//                                      "locked released N" | refused N | error ...
//   inputd_probe keyboard SECONDS      a uinput keyboard that types a key
//                                      every 50 ms for SECONDS, then goes
//   inputd_probe count NODE MS         key events another reader gets on
//                                      NODE in MS ms: "keys N"
//   inputd_probe vt N                  switches to virtual terminal N (a
//                                      user switch, as logind sees it)
//   inputd_probe device NAME KIND S    a uinput keyboard or mouse (KIND) of
//                                      that name, for S seconds
//   inputd_probe grabbed NODE          "grabbed" | "free"
//
// Attacks, by a caller that may not lock (each writes the boot-time
// nanoseconds of its start into GO once it is under way, for the person's
// lock to begin, and reports what it did):
//   inputd_probe flood SOCKET N GO     N connect/close pairs at once
//   inputd_probe hold SOCKET N MODE S GO
//                                      N connections at once for S seconds,
//                                      silent or chattering (MODE: a query
//                                      every 100 ms), each made again at
//                                      once when the helper closes it
// And the person's side:
//   inputd_probe lock-after GO SOCKET MS
//                                      makes GO.waiting, waits for GO, then
//                                      locks as "lock" does: "locked T
//                                      released N", T the ms from the
//                                      attack's start
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/Wire.hpp"

namespace {

using namespace kivora::inputd;

uint64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

uint64_t bootNs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

int connectTo(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        std::printf("error connect %s\n", std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The send of a helper that has hung up fails; what it said before is
// still there to read.
bool sendMaybe(int fd, const std::string& bytes) { return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0; }

// The helper's next message, waiting at most timeoutMs.
bool receive(int fd, std::string& buffer, HelperMessage& out, int timeoutMs) {
    uint64_t until = nowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        auto parsed = parseHelper({reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size()});
        if (parsed.status == Parsed<HelperMessage>::Status::message) {
            out = parsed.message;
            buffer.erase(0, parsed.consumed);
            return true;
        }
        if (parsed.status == Parsed<HelperMessage>::Status::error) return false;
        uint64_t now = nowMs();
        if (now >= until) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(until - now)) <= 0) continue;
        char chunk[512];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

int query(const char* path) {
    int fd = connectTo(path);
    std::string out;
    encode(out, Kind::query, Query{});
    std::string buffer;
    HelperMessage m;
    sendMaybe(fd, out);
    if (!receive(fd, buffer, m, 20000)) {
        std::printf("error no answer\n");
        return 1;
    }
    if (m.kind == Kind::allowed) std::printf("allowed\n");
    else if (m.kind == Kind::refused) std::printf("refused %d\n", static_cast<int>(m.refused.why));
    else std::printf("error kind %d\n", static_cast<int>(m.kind));
    return 0;
}

// The lock, heartbeats for ms, then a stop. With since (boot ns), the
// time of the lock's answer is told, in ms from since.
int lock(const char* path, int ms, uint64_t since = 0) {
    int fd = connectTo(path);
    std::string out;
    Lock body;
    body.lengthMs = static_cast<uint32_t>(ms) + 5000;
    encode(out, Kind::lock, body);
    std::string buffer;
    HelperMessage m;
    sendMaybe(fd, out);
    if (!receive(fd, buffer, m, 20000)) {
        std::printf("error no answer\n");
        return 1;
    }
    if (m.kind == Kind::refused) {
        std::printf("refused %d\n", static_cast<int>(m.refused.why));
        return 0;
    }
    if (m.kind != Kind::locked) {
        std::printf("error kind %d\n", static_cast<int>(m.kind));
        return 1;
    }
    if (since) std::printf("locked %.0f", static_cast<double>(bootNs() - since) / 1e6);
    else std::printf("locked");
    std::fflush(stdout);
    uint64_t until = nowMs() + static_cast<uint64_t>(ms);
    while (nowMs() < until) {
        std::string beat;
        encode(beat, Kind::heartbeat, Heartbeat{});
        if (!sendAll(fd, beat)) break;
        // Anything the helper says meanwhile (a button, or its own
        // release) is read and, for a release, reported.
        if (receive(fd, buffer, m, static_cast<int>(heartbeatIntervalMs)) && m.kind == Kind::released) {
            std::printf(" released %d\n", static_cast<int>(m.released.why));
            return 0;
        }
    }
    std::string stop;
    encode(stop, Kind::stop, Stop{});
    sendAll(fd, stop);
    while (receive(fd, buffer, m, 5000)) {
        if (m.kind == Kind::released) {
            std::printf(" released %d\n", static_cast<int>(m.released.why));
            return 0;
        }
    }
    std::printf(" error no release\n");
    return 1;
}

void go(const char* file, uint64_t start) {
    std::string tmp = std::string(file) + ".new";
    FILE* f = std::fopen(tmp.c_str(), "we");
    if (!f) return;
    std::fprintf(f, "%llu\n", static_cast<unsigned long long>(start));
    std::fclose(f);
    std::rename(tmp.c_str(), file);
}

int connectOrNot(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The person is told at the burst's start: their lock goes in among the
// burst's connections, as it would on a machine under attack, and is timed
// by the helper's work, not by how fast this loop runs (seconds under
// emulation).
int flood(const char* path, int n, const char* goFile) {
    uint64_t start = bootNs();
    go(goFile, start);
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        int fd = connectOrNot(path);
        if (fd < 0) ++failed;
        else close(fd);
    }
    double took = static_cast<double>(bootNs() - start) / 1e6;
    std::printf("flood %d in %.0f ms, %d failed to connect\n", n, took, failed);
    return 0;
}

int hold(const char* path, int n, bool chatter, int seconds, const char* goFile) {
    uint64_t start = bootNs();
    std::vector<int> fds(static_cast<size_t>(n), -1);
    std::vector<uint64_t> lastSaid(static_cast<size_t>(n), 0);
    long connects = 0, closedByHelper = 0, failed = 0;
    std::string question;
    encode(question, Kind::query, Query{});
    bool told = false;
    for (uint64_t until = start + static_cast<uint64_t>(seconds) * 1'000'000'000ULL; bootNs() < until;) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0) {
                fds[i] = connectOrNot(path);
                if (fds[i] < 0) ++failed;
                else ++connects;
                lastSaid[i] = 0;
            }
            if (fds[i] >= 0 && chatter && bootNs() - lastSaid[i] >= 100'000'000ULL) {
                sendMaybe(fds[i], question);
                lastSaid[i] = bootNs();
            }
        }
        if (!told) {
            go(goFile, start);
            told = true;
        }
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        poll(p.data(), p.size(), chatter ? 100 : 1000);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[256];
            ssize_t got;
            while ((got = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {}
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                close(fds[i]);
                fds[i] = -1;
                ++closedByHelper;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    std::printf("hold %d %s for %d s: %ld connections, %ld closed by the helper, %ld failed to connect\n", n,
                chatter ? "chattering" : "silent", seconds, connects, closedByHelper, failed);
    return 0;
}

int lockAfter(const char* goFile, const char* path, int ms) {
    // Said once it waits, so that the attack begins only then.
    if (FILE* f = std::fopen((std::string(goFile) + ".waiting").c_str(), "we")) std::fclose(f);
    unsigned long long start = 0;
    for (;;) {
        FILE* f = std::fopen(goFile, "re");
        if (f) {
            bool read = std::fscanf(f, "%llu", &start) == 1;
            std::fclose(f);
            if (read) break;
        }
        usleep(5000);
    }
    return lock(path, ms, start);
}

int device(const char* name, const std::string& kind, int seconds) {
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("error uinput %s\n", std::strerror(errno));
        return 1;
    }
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    if (kind == "mouse") {
        ioctl(fd, UI_SET_EVBIT, EV_REL);
        ioctl(fd, UI_SET_RELBIT, REL_X);
        ioctl(fd, UI_SET_RELBIT, REL_Y);
        ioctl(fd, UI_SET_KEYBIT, BTN_LEFT);
        ioctl(fd, UI_SET_KEYBIT, BTN_RIGHT);
    } else {
        for (int key = KEY_ESC; key <= KEY_SLASH; ++key) ioctl(fd, UI_SET_KEYBIT, key);
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = 0x4b49;
    setup.id.product = 0x0002;
    std::snprintf(setup.name, UINPUT_MAX_NAME_SIZE, "%s", name);
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
        std::printf("error create %s\n", std::strerror(errno));
        return 1;
    }
    sleep(static_cast<unsigned>(seconds));
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    return 0;
}

int grabbed(const char* node) {
    int fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("error open %s\n", std::strerror(errno));
        return 1;
    }
    // A grab of its own fails while another holds one.
    bool other = ioctl(fd, EVIOCGRAB, 1) < 0 && errno == EBUSY;
    close(fd);
    std::printf("%s\n", other ? "grabbed" : "free");
    return 0;
}

int keyboard(int seconds) {
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("error uinput %s\n", std::strerror(errno));
        return 1;
    }
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    for (int key = KEY_ESC; key <= KEY_SLASH; ++key) ioctl(fd, UI_SET_KEYBIT, key);
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = 0x4b49;
    setup.id.product = 0x0001;
    std::snprintf(setup.name, UINPUT_MAX_NAME_SIZE, "kivora probe keyboard");
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
        std::printf("error create %s\n", std::strerror(errno));
        return 1;
    }
    uint64_t until = nowMs() + static_cast<uint64_t>(seconds) * 1000;
    bool down = false;
    while (nowMs() < until) {
        down = !down;
        input_event ev[2] = {};
        ev[0].type = EV_KEY;
        ev[0].code = KEY_A;
        ev[0].value = down ? 1 : 0;
        ev[1].type = EV_SYN;
        ev[1].code = SYN_REPORT;
        if (write(fd, ev, sizeof ev) < 0 && errno != EAGAIN) break;
        usleep(50'000);
    }
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    return 0;
}

int count(const char* node, int ms) {
    int fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("error open %s\n", std::strerror(errno));
        return 1;
    }
    int keys = 0;
    uint64_t until = nowMs() + static_cast<uint64_t>(ms);
    for (uint64_t now = nowMs(); now < until; now = nowMs()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(until - now)) <= 0) continue;
        input_event ev[16];
        ssize_t n = read(fd, ev, sizeof ev);
        if (n < 0) {
            if (errno == EAGAIN) continue;
            break;
        }
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof ev[0]; ++i) keys += ev[i].type == EV_KEY;
    }
    std::printf("keys %d\n", keys);
    return 0;
}

int switchVt(int n) {
    int fd = open("/dev/tty0", O_RDWR | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, VT_ACTIVATE, n) < 0 || ioctl(fd, VT_WAITACTIVE, n) < 0) {
        std::printf("error vt %s\n", std::strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "query" && argc == 3) return query(argv[2]);
    if (what == "lock" && argc == 4) return lock(argv[2], std::atoi(argv[3]));
    if (what == "keyboard" && argc == 3) return keyboard(std::atoi(argv[2]));
    if (what == "count" && argc == 4) return count(argv[2], std::atoi(argv[3]));
    if (what == "vt" && argc == 3) return switchVt(std::atoi(argv[2]));
    if (what == "device" && argc == 5) return device(argv[2], argv[3], std::atoi(argv[4]));
    if (what == "grabbed" && argc == 3) return grabbed(argv[2]);
    if (what == "flood" && argc == 5) return flood(argv[2], std::atoi(argv[3]), argv[4]);
    if (what == "hold" && argc == 7)
        return hold(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "chattering", std::atoi(argv[5]), argv[6]);
    if (what == "lock-after" && argc == 5) return lockAfter(argv[2], argv[3], std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: inputd_probe query SOCKET | lock SOCKET MS | keyboard SECONDS | count NODE MS | vt N |\n"
                 "       device NAME keyboard|mouse SECONDS | grabbed NODE | flood SOCKET N GO |\n"
                 "       hold SOCKET N silent|chattering SECONDS GO | lock-after GO SOCKET MS\n");
    return 2;
}
