// SPDX-License-Identifier: MIT
// A stand-in for kivora-inputd, for tests only: it speaks the helper's
// protocol (the codec of protocol/Wire.hpp, the helper's own) on a socket of
// the test's own and holds no device at all, so that Kivora can clean under
// a compositor on a machine with no input devices. What a test cannot make
// there, a button held on a grabbed device, it tells Kivora when told to.
// Never installed, never linked into Kivora.
//
//   inputd_standin SOCKET [ANSWER...]
//
// The ANSWERs say how the locks asked of it are answered, one after
// another, the last one repeating: a refusal by its name (busy, tooSoon,
// grabFailed, noDevices, notAuthorized) or "locked"; without any, every
// lock is given. "locked:HEX" gives the lock and, at its first heartbeat
// (Kivora is watching the connection by then), sends the bytes HEX as they
// are: what a helper gone wrong might say. "locked+HEX" sends them at once,
// in the same write as the lock's answer.
//
// What it answers, on every connection:
//   query     → allowed
//   lock      → the next answer; a lock it gives is locked (the length
//               plus the helper's grace as its deadline, nothing to post
//               into), or refused(busy) while another connection holds one
//   heartbeat → nothing
//   stop      → released(stopped), no relock
//   relock    → refused(badRequest): it never lets go by itself
//   post      → posted(ok 0)
// A malformed message, or one out of turn, ends that connection, as the
// helper does.
//
// Standard input, one command a line (once it ends, only the socket is
// served; the test ends the stand-in by its process id):
//   down N | up N   the lock's holder is told of button N pressed or let go
//                   (with counts of nothing kept back)
// Standard output, one line each:
//   listening                       the socket takes connections
//   query
//   locked MS                       the length Kivora asked for
//   released stopped heartbeats N gap MS
//                                   at Kivora's stop: the heartbeats of that
//                                   lock and the longest silence in it
//   closed while locked
//   hung up WHY
//   sent down N | sent up N | no lock
//   sent bytes                      a lock's HEX
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/Protocol.hpp"
#include "protocol/Wire.hpp"

namespace {

using namespace kivora::inputd;

uint64_t bootNs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Client {
    int fd = -1;
    std::string in;
    bool locked = false;
    bool released = false;  // after its lock's stop
    int heartbeats = 0;
    uint64_t lastHeard = 0, longestGap = 0;
    std::string atFirstHeartbeat;  // bytes of a "locked:HEX" answer
};

// The bytes of a "locked:HEX" or "locked+HEX" answer; none when it is
// neither.
std::optional<std::string> bytesOf(const std::string& answer) {
    const std::string prefix = "locked";
    if (answer.size() <= prefix.size() || answer.rfind(prefix, 0) != 0 ||
        (answer[prefix.size()] != ':' && answer[prefix.size()] != '+'))
        return std::nullopt;
    std::string hex = answer.substr(prefix.size() + 1);
    if (hex.empty() || hex.size() % 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

const std::map<std::string, Refusal> refusalsByName = {
    {"busy", Refusal::busy},           {"tooSoon", Refusal::tooSoon},
    {"grabFailed", Refusal::grabFailed}, {"noDevices", Refusal::noDevices},
    {"notAuthorized", Refusal::notAuthorized},
};

class Standin {
public:
    Standin(int listener, std::vector<std::string> answers) : listener_(listener), answers_(std::move(answers)) {}

    void run() {
        for (;;) {
            // A negative descriptor is left out by poll: standard input, once over.
            std::vector<pollfd> fds{{listener_, POLLIN, 0}, {stdinOpen_ ? STDIN_FILENO : -1, POLLIN, 0}};
            for (auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents & POLLIN) accept();
            if (fds[1].revents & (POLLIN | POLLHUP)) stdinOpen_ = command();
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents) read(fds[i].fd);
            }
            clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](auto& c) { return c->fd < 0; }),
                           clients_.end());
        }
    }

private:
    void accept() {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto c = std::make_unique<Client>();
        c->fd = fd;
        clients_.push_back(std::move(c));
    }

    Client* holder() {
        for (auto& c : clients_)
            if (c->fd >= 0 && c->locked) return c.get();
        return nullptr;
    }

    // A send that would block means the client stopped reading: as the
    // helper, it lets go rather than wait. A client that went away after its
    // last word (a stop, then its end) is no news.
    template <typename Body>
    void send(Client& c, Kind kind, const Body& body) {
        std::string bytes;
        encode(bytes, kind, body);
        sendBytes(c, bytes);
    }

    void sendBytes(Client& c, const std::string& bytes) {
        if (::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size()))
            return;
        hangUp(c, errno == EAGAIN || errno == EWOULDBLOCK ? "a send would block" : "");
    }

    void hangUp(Client& c, const std::string& why) {
        if (c.fd < 0) return;
        if (!why.empty()) say("hung up " + why);
        else if (c.locked) say("closed while locked");
        close(c.fd);
        c.fd = -1;
        c.locked = false;
    }

    void read(int fd) {
        Client* c = nullptr;
        for (auto& each : clients_)
            if (each->fd == fd) c = each.get();
        if (!c) return;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return hangUp(*c, "");
        c->in.append(buf, static_cast<size_t>(n));
        while (c->fd >= 0) {
            auto bytes = std::span(reinterpret_cast<const uint8_t*>(c->in.data()), c->in.size());
            Parsed<ClientMessage> parsed = parseClient(bytes);
            if (parsed.status == Parsed<ClientMessage>::Status::incomplete) return;
            if (parsed.status == Parsed<ClientMessage>::Status::error) return hangUp(*c, describe(parsed.error));
            c->in.erase(0, parsed.consumed);
            handle(*c, parsed.message);
        }
    }

    void handle(Client& c, const ClientMessage& m) {
        uint64_t now = bootNs();
        switch (m.kind) {
            case Kind::query:
                if (c.locked || c.released) break;
                say("query");
                send(c, Kind::allowed, Allowed{});
                return;
            case Kind::lock: {
                if (c.locked || c.released) break;
                std::string answer = answers_.empty() ? "locked" : answers_[std::min(nextAnswer_, answers_.size() - 1)];
                ++nextAnswer_;
                if (auto refusal = refusalsByName.find(answer); refusal != refusalsByName.end()) {
                    Refused r;
                    r.why = refusal->second;
                    say("refused " + answer);
                    send(c, Kind::refused, r);
                    return;
                }
                if (holder()) {
                    Refused r;
                    r.why = Refusal::busy;
                    send(c, Kind::refused, r);
                    return;
                }
                c.locked = true;
                std::string bytes = bytesOf(answer).value_or("");
                bool atOnce = !bytes.empty() && answer.rfind("locked+", 0) == 0;
                c.atFirstHeartbeat = atOnce ? "" : bytes;
                c.heartbeats = 0;
                c.lastHeard = now;
                c.longestGap = 0;
                Locked l;
                l.deadlineNs = now + (uint64_t{m.lock.lengthMs} + graceMs) * 1'000'000u;
                say("locked " + std::to_string(m.lock.lengthMs));
                if (atOnce) {
                    std::string both;
                    encode(both, Kind::locked, l);
                    sendBytes(c, both + bytes);
                    if (c.fd >= 0) say("sent bytes");
                    return;
                }
                send(c, Kind::locked, l);
                return;
            }
            case Kind::heartbeat:
                if (!c.locked && !c.released) break;
                if (c.locked) {
                    ++c.heartbeats;
                    c.longestGap = std::max(c.longestGap, now - c.lastHeard);
                    c.lastHeard = now;
                }
                if (!c.atFirstHeartbeat.empty()) {
                    std::string bytes;
                    std::swap(bytes, c.atFirstHeartbeat);
                    sendBytes(c, bytes);
                    if (c.fd >= 0) say("sent bytes");
                }
                return;
            case Kind::stop: {
                if (!c.locked && !c.released) break;
                if (!c.locked) return;
                c.longestGap = std::max(c.longestGap, now - c.lastHeard);
                c.locked = false;
                c.released = true;
                Released r;
                r.why = Release::stopped;
                say("released stopped heartbeats " + std::to_string(c.heartbeats) + " gap " +
                    std::to_string(c.longestGap / 1'000'000u));
                send(c, Kind::released, r);
                return;
            }
            case Kind::relock: {
                if (!c.released) break;
                Refused r;
                r.why = Refusal::badRequest;
                send(c, Kind::refused, r);
                return;
            }
            case Kind::post: {
                if (!c.locked && !c.released) break;
                send(c, Kind::posted, Posted{});
                return;
            }
            default: break;
        }
        hangUp(c, "a message out of turn");
    }

    // False once standard input is over.
    bool command() {
        char line[128];
        if (!std::fgets(line, sizeof line, stdin)) return false;
        char what[8] = {};
        unsigned number = 0;
        if (std::sscanf(line, "%7s %u", what, &number) != 2 || number > 255 ||
            (std::strcmp(what, "down") != 0 && std::strcmp(what, "up") != 0)) {
            say("bad command");
            return true;
        }
        Client* c = holder();
        if (!c) {
            say("no lock");
            return true;
        }
        Button b;
        b.timeNs = bootNs();
        b.number = static_cast<uint8_t>(number);
        b.down = std::strcmp(what, "down") == 0;
        send(*c, Kind::button, b);
        say(std::string("sent ") + what + " " + std::to_string(number));
        return true;
    }

    int listener_;
    std::vector<std::string> answers_;
    size_t nextAnswer_ = 0;
    bool stdinOpen_ = true;
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SOCKET [ANSWER...]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> answers(argv + 2, argv + argc);
    for (const std::string& a : answers) {
        if (a != "locked" && !refusalsByName.count(a) && !bytesOf(a)) {
            std::fprintf(stderr, "%s: no such answer: %s\n", argv[0], a.c_str());
            return 2;
        }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "%s: socket path too long\n", argv[0]);
        return 2;
    }
    std::strcpy(addr.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        std::perror("inputd_standin");
        return 1;
    }
    say("listening");
    Standin(fd, std::move(answers)).run();
    unlink(argv[1]);
    return 0;
}
