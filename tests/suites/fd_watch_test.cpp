// SPDX-License-Identifier: MIT
// A tap's connection as a main-loop source, on a pipe and the real default
// main loop: what is on the descriptor and what was read before the poll
// are both handed on, and nothing after the watch went.
#include <gtest/gtest.h>

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/glib/FdWatch.hpp"

namespace {

using platform::glib::FdWatch;

// Reads the pipe as a connection reads its socket: everything there is,
// into what waits to be handed on, which a dispatch takes.
class PipeReader final : public FdWatch::Reader {
public:
    explicit PipeReader(int fd) : fd_(fd) {}

    bool readyBeforePoll() override { return !waiting.empty(); }
    bool readyAfterPoll(bool signalled, bool) override { return signalled || !waiting.empty(); }
    void dispatchReady() override {
        char buffer[64];
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) waiting.append(buffer, size_t(n));
        handedOn += waiting;
        waiting.clear();
        ++dispatches;
    }

    std::string waiting;   // read outside a dispatch, not yet handed on
    std::string handedOn;
    int dispatches = 0;

private:
    int fd_;
};

class FdWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        // A dispatch reads what there is and never blocks.
        ASSERT_TRUE(g_unix_set_fd_nonblocking(fds_[0], TRUE, nullptr));
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    void send(const char* text) { ASSERT_EQ(write(fds_[1], text, strlen(text)), ssize_t(strlen(text))); }
    // Every source ready now dispatched, without waiting for any.
    static void drain() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    int readEnd() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
};

TEST_F(FdWatchTest, WhatArrivesOnTheDescriptorIsHandedOnOnceAttached) {
    PipeReader reader(readEnd());
    FdWatch watch;
    watch.make(readEnd(), reader);
    send("made");
    drain();
    EXPECT_EQ(reader.dispatches, 0) << "a watch made but not attached dispatches nothing";
    watch.attach();
    watch.attach();  // a second attach leaves it as it is
    drain();
    EXPECT_EQ(reader.handedOn, "made");
    send("more");
    drain();
    EXPECT_EQ(reader.handedOn, "mademore");
    drain();
    EXPECT_EQ(reader.dispatches, 2) << "an empty pipe dispatches nothing";
}

TEST_F(FdWatchTest, WhatWasReadBeforeThePollIsHandedOnWithNothingOnTheDescriptor) {
    PipeReader reader(readEnd());
    FdWatch watch;
    watch.make(readEnd(), reader);
    watch.attach();
    // As a post waiting for its answer reads the button posted before it.
    reader.waiting = "early";
    watch.wakeUp();
    // A blocking iteration: were the watch to wait for the descriptor, only
    // the guard would end it.
    bool timedOut = false;
    guint guard = g_timeout_add_seconds(30, [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
    }, &timedOut);
    g_main_context_iteration(nullptr, TRUE);
    if (!timedOut) g_source_remove(guard);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(reader.handedOn, "early");
}

TEST_F(FdWatchTest, NothingIsDispatchedAfterTheWatchWent) {
    PipeReader reader(readEnd());
    {
        FdWatch watch;
        watch.make(readEnd(), reader);
        watch.attach();
        unsigned made = watch.generation();
        watch.drop();
        EXPECT_FALSE(watch.made());
        EXPECT_NE(watch.generation(), made) << "a dispatch must see that its watch went";
        send("dropped");
        drain();
        EXPECT_EQ(reader.dispatches, 0);
        // Made again for the same descriptor, as for a fresh connection.
        watch.make(readEnd(), reader);
        EXPECT_NE(watch.generation(), made);
        watch.attach();
        drain();
        EXPECT_EQ(reader.handedOn, "dropped");
    }
    send("gone");
    drain();
    EXPECT_EQ(reader.handedOn, "dropped") << "the watch went with its owner";
}

}  // namespace
