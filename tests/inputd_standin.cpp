// A stand-in for kivora-inputd, for tests only: it allows every question
// and answers the locks asked of it, one after another, as its arguments
// say (a refusal by name, or "locked"; the last answer repeats). A lock it
// gives holds nothing: it answers a stop with the release and nothing else.
// Speaks the helper's own codec (inputd/Wire).
//
// Usage: inputd_standin SOCKET ANSWER...   e.g. busy noDevices locked
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "inputd/Wire.hpp"

namespace {

using namespace kivora::inputd;

// Names missing from this map are not rejected: the lock case answers them with "locked", as it
// does the word itself.
const std::map<std::string, Refusal> refusals = {
    {"busy", Refusal::busy}, {"tooSoon", Refusal::tooSoon}, {"grabFailed", Refusal::grabFailed},
    {"noDevices", Refusal::noDevices}, {"notAuthorized", Refusal::notAuthorized},
};

// One connected client. "in" keeps bytes received but not yet parsed, and an fd of -1 marks a
// closed client until the end of the round.
struct Peer {
    int fd;
    std::string in;
};

void send(int fd, Kind kind, const void* body, size_t size) {
    std::string out;
    encode(out, kind, body, size);
    // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a SIGPIPE that
    // would end the process.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) std::perror("standin: send");
}

}  // namespace

int main(int argc, char** argv) {
    // Requires at least one answer, since the lock case relies on answers.size() - 1 being a valid
    // index.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOCKET ANSWER...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> answers(argv + 2, argv + argc);
    size_t next = 0;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    // A socket file left by an earlier run would make bind fail.
    unlink(argv[1]);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0) {
        std::perror("standin: listen");
        return 1;
    }
    std::vector<Peer> peers;
    for (;;) {
        // Rebuilt every round so that fds[0] is the listener and fds[i] belongs to peers[i - 1]. A
        // client accepted below goes at the end of peers, which keeps that pairing, and is first
        // polled in the next round.
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) peers.push_back({fd, {}});
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Peer& p = peers[i - 1];
            char buffer[512];
            ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(p.fd);
                // Only marked here: erasing now would shift the later peers against fds. The
                // erase_if at the end of the round removes it.
                p.fd = -1;
                continue;
            }
            p.in.append(buffer, static_cast<size_t>(n));
            // One recv may bring several messages or part of one, so whole messages are taken
            // until none is left and the remainder waits in p.in.
            for (;;) {
                auto parsed = parseClient(std::span(reinterpret_cast<const uint8_t*>(p.in.data()), p.in.size()));
                if (parsed.status != Parsed<ClientMessage>::Status::message) break;
                p.in.erase(0, parsed.consumed);
                switch (parsed.message.kind) {
                    case Kind::query: send(p.fd, Kind::allowed, nullptr, 0); break;
                    case Kind::lock: {
                        // The counter is shared by all clients. With "busy noDevices locked" the
                        // indexes run 0, 1, 2, 2 and so on, so the last answer repeats.
                        const std::string& answer = answers[std::min(next++, answers.size() - 1)];
                        std::printf("standin: lock %s\n", answer.c_str());
                        // Output to a pipe or file is buffered, and the main loop has no normal
                        // exit that would flush it.
                        std::fflush(stdout);
                        if (auto it = refusals.find(answer); it != refusals.end()) {
                            Refused r;
                            r.why = it->second;
                            send(p.fd, Kind::refused, &r, sizeof r);
                        } else {
                            Locked l;
                            send(p.fd, Kind::locked, &l, sizeof l);
                        }
                        break;
                    }
                    case Kind::stop: {
                        Released r;
                        r.why = Release::stopped;
                        send(p.fd, Kind::released, &r, sizeof r);
                        break;
                    }
                    default: break;  // heartbeats
                }
            }
        }
        std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
    }
}
