// SPDX-License-Identifier: MIT
// Processes a guest test starts, waits for and ends: the programs it
// drives in the guest (the helper, Kivora, an X server, a compositor).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace guest {

// CLOCK_MONOTONIC in seconds.
double now();

// The whole content of a file, or empty.
std::string slurp(const std::filesystem::path& path);

struct As {
    uid_t uid = 0;              // when not 0: as uid and gid, no groups (as setpriv would)
    gid_t gid = 0;
    std::filesystem::path fd3;  // when given: the child's fd 3 writes there (an X server's -displayfd)
};

// argv run with its output (both streams) to a file, env (NAME=value) added
// to the test's own.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output,
            const std::vector<std::string>& env = {}, const As& as = {});

// The status once it ended (128 + the signal when killed), or -1 when it
// did not within the bound.
int reap(pid_t pid, double seconds);

// Kills it (stopped or not) and reaps it; pid becomes 0.
void end(pid_t& pid);

// Polls until done or the bound passes.
bool waitFor(const std::function<bool()>& done, double seconds);

}  // namespace guest
