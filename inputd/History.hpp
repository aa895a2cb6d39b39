// SPDX-License-Identifier: MIT
// What outlives one lock: when each user's last lock ended (a new one comes
// at least relockPauseMs later), and which lock holds the devices. In one
// process (--listen) it is kept in memory; socket-activated instances are
// processes of their own and share it through a folder: one file per user
// with the end's CLOCK_BOOTTIME, and a lock file held while devices are
// grabbed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kivora::inputd {

class History {
public:
    // dir empty: in memory only.
    explicit History(std::string dir) : dir_(std::move(dir)) {}
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Takes the devices for one lock; false while another lock has them.
    bool acquire();
    void release();

    std::optional<uint64_t> lastEnded(uid_t uid) const;
    void ended(uid_t uid, uint64_t bootNs);

private:
    std::string dir_;
    bool held_ = false;
    int lockFd_ = -1;
    std::map<uid_t, uint64_t> ended_;
};

}  // namespace kivora::inputd
