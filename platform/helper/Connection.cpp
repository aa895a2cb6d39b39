// SPDX-License-Identifier: MIT
#include "platform/helper/Connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace platform::helper {

namespace {

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// Waits for the socket to be ready within what is left of the bound.
bool waitFor(int fd, short events, int64_t until) {
    for (;;) {
        int64_t left = until - nowMs();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::string socketPath() {
    const char* override = std::getenv("KIVORA_INPUTD_SOCKET");
    return override && *override ? override : inputd::defaultSocketPath;
}

bool Connection::open(const std::string& path, int timeoutMs) {
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::copy(path.begin(), path.end(), addr.sun_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A full backlog answers EAGAIN on a Unix socket: wait for room.
        if ((errno != EAGAIN && errno != EINPROGRESS) || !waitFor(fd, POLLOUT, nowMs() + timeoutMs)) {
            ::close(fd);
            return false;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            ::close(fd);
            return false;
        }
    }
    fd_ = fd;
    reader_ = Reader();
    pending.clear();
    return true;
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Connection::send(const std::string& bytes) {
    if (fd_ < 0) return false;
    // Messages are a few bytes and the socket's buffer far larger: a send
    // that does not take the whole message means the helper stopped reading.
    ssize_t n;
    do {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) {
        // A helper that turned the connection away as it was made has
        // hung up: what it said first is read before the end.
        pump();
        close();
        return false;
    }
    return static_cast<size_t>(n) == bytes.size();
}

bool Connection::pump() {
    if (fd_ < 0) return false;
    uint8_t buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            bool whole = reader_.feed(buffer, static_cast<size_t>(n));
            while (std::optional<Message> m = reader_.next()) pending.push_back(*m);
            if (!whole) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        break;  // hung up, an error, or a message the codec refused
    }
    close();
    return false;
}

std::optional<Message> Connection::await(std::initializer_list<inputd::Kind> kinds, int timeoutMs) {
    int64_t until = nowMs() + timeoutMs;
    for (;;) {
        auto wanted = std::find_if(pending.begin(), pending.end(), [&](const Message& m) {
            return std::find(kinds.begin(), kinds.end(), m.kind) != kinds.end();
        });
        if (wanted != pending.end()) {
            Message m = *wanted;
            pending.erase(wanted);
            return m;
        }
        if (fd_ < 0 || !waitFor(fd_, POLLIN, until)) return std::nullopt;
        pump();
    }
}

}  // namespace platform::helper
