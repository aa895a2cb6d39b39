#include "platform/Dispatch.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Item {
    Clock::time_point due;
    uint64_t order;  // keeps blocks with one deadline in submission order
    std::function<void()> block;
    bool operator>(const Item& other) const {
        return due != other.due ? due > other.due : order > other.order;
    }
};

// One worker for all deadlines. The queue is never destroyed and its thread
// is detached: a watchdog may fire while the process is already exiting, and
// a joinable thread destroyed at exit would abort it.
class DeadlineQueue {
public:
    DeadlineQueue() { std::thread([this] { work(); }).detach(); }

    void submit(Clock::time_point due, std::function<void()> block) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            items_.push(Item{due, next_++, std::move(block)});
        }
        changed_.notify_one();
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (items_.empty()) {
                changed_.wait(lock);
                continue;
            }
            Clock::time_point due = items_.top().due;
            if (Clock::now() < due) {
                changed_.wait_until(lock, due);
                continue;
            }
            std::function<void()> block = std::move(const_cast<Item&>(items_.top()).block);
            items_.pop();
            lock.unlock();
            block();
            block = nullptr;  // what it captured goes before the next wait
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> items_;
    uint64_t next_ = 0;
};

DeadlineQueue& queue() {
    static DeadlineQueue* q = new DeadlineQueue();
    return *q;
}

}  // namespace

void dispatchAfter(double seconds, std::function<void()> block) {
    auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    queue().submit(Clock::now() + delay, std::move(block));
}

}  // namespace platform
