// SPDX-License-Identifier: MIT
// kivora-inputd: grabs the input devices of the caller's seat for one
// cleaning at a time per seat, and gives them back on its own.
//
//   kivora-inputd              socket-activated: the listening socket on
//                              descriptor 3 (Accept=no); exits once idle
//   kivora-inputd --listen P   its own socket at P, for tests and init
//                              systems without socket activation
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "inputd/Service.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: kivora-inputd [--listen PATH]\n");
    return 2;
}

int listenOn(const char* path) {
    // Bound and listening under a name of its own first, then moved into
    // place: a client that sees the path can connect at once.
    std::string staging = std::string(path) + ".new";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (staging.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "kivora-inputd: socket path too long: %s\n", path);
        return -1;
    }
    std::strcpy(addr.sun_path, staging.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st{};
    // A socket left by an earlier run; anything else at the path is kept.
    if (lstat(staging.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(staging.c_str());
    if (lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "kivora-inputd: %s exists and is not a socket\n", path);
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || chmod(staging.c_str(), 0666) < 0 ||
        listen(fd, SOMAXCONN) < 0 || rename(staging.c_str(), path) < 0) {
        std::fprintf(stderr, "kivora-inputd: cannot listen on %s: %s\n", path, std::strerror(errno));
        unlink(staging.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    // No core dump and no ptrace by the caller's user: the process sees
    // every key of the seat while it locks.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    kivora::inputd::ServiceOptions options;
    const char* listenPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) listenPath = argv[++i];
        else return usage();
    }
    if (listenPath) {
        options.socketFd = listenOn(listenPath);
        if (options.socketFd < 0) return 1;
        return kivora::inputd::runService(options);
    }
    int n = sd_listen_fds(1);
    if (n != 1) {
        std::fprintf(stderr, "kivora-inputd: expected one socket from the service manager, got %d\n", n);
        return usage();
    }
    int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, -1, nullptr, 0) <= 0) {
        std::fprintf(stderr, "kivora-inputd: descriptor 3 is not a stream socket\n");
        return 1;
    }
    // One process takes every connection and keeps what a lock leaves
    // behind: a unit that starts one per connection (Accept=yes, as older
    // versions shipped) is a mistake of the installation.
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        std::fprintf(stderr, "kivora-inputd: descriptor 3 is a connection, not the listening socket: "
                             "its socket unit must say Accept=no\n");
        return 1;
    }
    options.socketFd = fd;
    options.activated = true;
    return kivora::inputd::runService(options);
}
