// SPDX-License-Identifier: MIT
#include "platform/x11/Guard.hpp"

#include <glib.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/x11/guard/Channel.hpp"

extern char** environ;

namespace platform::x11 {
namespace {

// How long a start waits for its guard to say it can act. systemd-run asks
// the user's service manager for a scope first, which takes a few tens of
// milliseconds on a quiet machine.
constexpr int readyTimeoutMillis = 2000;

// Installed, the guard sits in libexec beside bin; in a build tree, beside
// the program, or one folder up for the test and benchmark programs. None of
// these is a folder other users can write to unless the person's own prefix is.
std::string guardProgram() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    for (const std::string& candidate :
         {dir + "/../libexec/kivora/kivora-guard", dir + "/kivora-guard", dir + "/../kivora-guard"}) {
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// A frozen cgroup freezes every process in it: where the person's systemd
// runs, the guard gets a scope of its own so that freezing Kivora's leaves
// it running.
bool userManagerReachable() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    std::string socket = std::string(runtime) + "/systemd/private";
    return access(socket.c_str(), F_OK) == 0 && access("/usr/bin/systemd-run", X_OK) == 0;
}

bool sendMessage(int fd, const guard::Message& m) {
    return send(fd, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
}

void reap(pid_t pid) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    // Not gone yet: it is about to be, and the main loop collects it.
    g_child_watch_add(pid, [](GPid, gint, gpointer) {}, nullptr);
}

}  // namespace

bool Guard::spawn(bool inScope, double deadline, const std::vector<unsigned long>& resources) {
    std::string program = guardProgram();
    if (program.empty()) {
        std::fprintf(stderr, "kivora: cannot find kivora-guard beside the program\n");
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], guard::channelFd);
    // Nothing else of ours: no X connection, no grab, no inhibitor.
    posix_spawn_file_actions_addclosefrom_np(&actions, guard::channelFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A session of its own: a terminal's job control and a stop of Kivora's
    // process group never reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words;
    if (inScope) words = {"/usr/bin/systemd-run", "--user", "--scope", "--quiet", "--collect", "--"};
    words.push_back(program);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(pair[1]);
    if (spawned != 0) {
        close(pair[0]);
        return false;
    }

    pollfd ready{pair[0], POLLIN, 0};
    char said = 0;
    int polled;
    while ((polled = poll(&ready, 1, readyTimeoutMillis)) < 0 && errno == EINTR) {
    }
    bool ok = polled == 1 && recv(pair[0], &said, 1, 0) == 1 && said == guard::ready;
    ok = ok && sendMessage(pair[0], {guard::Kind::deadline, 0, deadline, 0});
    for (unsigned long r : resources) ok = ok && sendMessage(pair[0], {guard::Kind::client, 0, 0, r});
    if (!ok) {
        close(pair[0]);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
    channel_ = pair[0];
    pid_ = pid;
    return true;
}

bool Guard::start(double deadline, const std::vector<unsigned long>& resources) {
    end();
    if (userManagerReachable() && spawn(true, deadline, resources)) return true;
    return spawn(false, deadline, resources);
}

void Guard::end() {
    if (channel_ >= 0) {
        sendMessage(channel_, {guard::Kind::end, 0, 0, 0});
        close(channel_);
        channel_ = -1;
    }
    if (pid_ > 0) {
        reap(pid_);
        pid_ = -1;
    }
}

}  // namespace platform::x11
