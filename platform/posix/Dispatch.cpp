// SPDX-License-Identifier: MIT
#include "platform/Dispatch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Deadlines are kept on the boot-time clock: a step of the wall clock cannot
// move them, and a suspended stretch counts as time passed, so a watchdog
// armed before a suspend fires on time after it.
int64_t bootNanos() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Item {
    int64_t due;     // boot-time nanoseconds
    uint64_t order;  // keeps blocks with one deadline in submission order
    std::function<void()> block;
    bool operator>(const Item& other) const {
        return due != other.due ? due > other.due : order > other.order;
    }
};

// One worker for all deadlines, sleeping on a boot-time timer and woken by
// an event counter when a block is submitted. The queue is never destroyed
// and its thread is detached: a watchdog may fire while the process is
// already exiting, and a joinable thread destroyed at exit would abort it.
class DeadlineQueue {
public:
    DeadlineQueue()
        : timer_(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] { work(); }).detach();
    }

    void submit(int64_t due, std::function<void()> block) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            items_.push(Item{due, next_++, std::move(block)});
        }
        uint64_t one = 1;
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

private:
    void work() {
        for (;;) {
            std::function<void()> block;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (!items_.empty() && items_.top().due <= bootNanos()) {
                    block = std::move(const_cast<Item&>(items_.top()).block);
                    items_.pop();
                } else {
                    arm(items_.empty() ? 0 : items_.top().due);
                }
            }
            if (block) {
                block();
                continue;  // what it captured is gone before the next wait
            }
            pollfd fds[2] = {{timer_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            uint64_t drained;
            if (fds[0].revents & POLLIN) (void)!::read(timer_, &drained, sizeof drained);
            if (fds[1].revents & POLLIN) (void)!::read(wake_, &drained, sizeof drained);
        }
    }

    // An absolute expiry on the boot-time clock; 0 disarms.
    void arm(int64_t due) {
        itimerspec spec{};
        spec.it_value.tv_sec = due / 1000000000;
        spec.it_value.tv_nsec = due % 1000000000;
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    int timer_;
    int wake_;
    std::mutex mutex_;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> items_;
    uint64_t next_ = 0;
};

DeadlineQueue& queue() {
    static DeadlineQueue* q = new DeadlineQueue();
    return *q;
}

}  // namespace

void dispatchAfter(double seconds, std::function<void()> block) {
    // Beyond a century is never; the bound keeps the sum within 64 bits.
    constexpr double longest = 100.0 * 365 * 24 * 3600;
    int64_t delay = seconds > 0 ? static_cast<int64_t>((seconds < longest ? seconds : longest) * 1e9) : 0;
    queue().submit(bootNanos() + delay, std::move(block));
}

}  // namespace platform
