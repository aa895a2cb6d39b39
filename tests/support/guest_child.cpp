// SPDX-License-Identifier: MIT
#include "guest_child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace guest {

// Runs child processes for tests and bounds every wait for them. spawn forks, points the child's
// output at a file and execs; reap and waitFor then poll every 10 ms against a deadline taken from
// this clock, which a change of the wall clock does not move. A program that cannot be run shows
// up only later, as exit status 127 from reap.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output,
            const std::vector<std::string>& env, const As& as) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // Descriptors 1 and 2 already hold the output, so 3 can be replaced even if open gave it
        // above. Files are opened before the user changes, with the test's own rights.
        if (!as.fd3.empty()) dup2(open(as.fd3.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 3);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        // Groups first and uid last: once the uid is dropped, the process may no longer change its
        // groups.
        if (as.uid != 0 &&
            (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0)) {
            _exit(126);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int reap(pid_t pid, double seconds) {
    double until = now() + seconds;
    for (;;) {
        int status = 0;
        // A child killed by SIGKILL (9) gives 137. The status can be collected once only.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
    reap(pid, 5);
    pid = 0;
}

bool waitFor(const std::function<bool()>& done, double seconds) {
    double until = now() + seconds;
    // done is asked before the clock, so it runs at least once even with a bound of 0.
    while (!done()) {
        if (now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace guest
