// SPDX-License-Identifier: MIT
#include "inputd/History.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kivora::inputd {

// Keeps one holder at a time and each uid's last end time, in memory or, given a folder, in files
// that other processes can share.
History::~History() { release(); }

// Never waits: a second call before release() gets false, and so does one that finds the lock
// file's flock held through another open of it.
bool History::acquire() {
    if (held_) return false;
    if (!dir_.empty()) {
        int fd = open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // No folder to share: this instance cannot know of another, and the
        // grab's EBUSY still keeps two locks apart device by device.
        if (fd >= 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
                close(fd);
                return false;
            }
            lockFd_ = fd;
        }
    }
    held_ = true;
    return true;
}

void History::release() {
    // Closing the descriptor also drops its flock; the lock file itself stays in the folder.
    if (lockFd_ >= 0) close(lockFd_);
    lockFd_ = -1;
    held_ = false;
}

std::optional<uint64_t> History::lastEnded(uid_t uid) const {
    if (dir_.empty()) {
        auto it = ended_.find(uid);
        if (it == ended_.end()) return std::nullopt;
        return it->second;
    }
    std::string path = dir_ + "/ended-" + std::to_string(uid);
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return std::nullopt;
    char buf[32] = {};
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(buf, &end, 10);
    // No number at the start, as in an empty file, counts as no recorded end; "123\n" gives 123.
    if (end == buf) return std::nullopt;
    return v;
}

void History::ended(uid_t uid, uint64_t bootNs) {
    if (dir_.empty()) {
        ended_[uid] = bootNs;
        return;
    }
    std::string path = dir_ + "/ended-" + std::to_string(uid);
    std::string tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "we");
    if (!f) return;
    std::fprintf(f, "%llu\n", static_cast<unsigned long long>(bootNs));
    // The rename swaps the file in one step, so lastEnded() reads the old value or the new one,
    // not a half-written number.
    if (std::fclose(f) == 0) std::rename(tmp.c_str(), path.c_str());
}

}  // namespace kivora::inputd
