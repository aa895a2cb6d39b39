// SPDX-License-Identifier: MIT
// A connection's file descriptor as a source of the default main loop, as
// GDK watches its own display connection: what a tap reads its input from.
// Private to the platform layer.
#pragma once

typedef struct _GSource GSource;

namespace platform::glib {

class FdWatch {
public:
    // What the watch asks of the connection it watches.
    class Reader {
    public:
        // Before the loop polls: whether something already read waits to be
        // handed on, so that the poll must not block (the loop's timeout is
        // then zero).
        virtual bool readyBeforePoll() = 0;
        // After the poll. `signalled`: the descriptor showed input, a
        // hang-up or an error; `invalid`: it is no open descriptor.
        virtual bool readyAfterPoll(bool signalled, bool invalid) = 0;
        // Hands on what is ready. The watch stays on the loop until dropped.
        virtual void dispatchReady() = 0;

    protected:
        ~Reader() = default;
    };

    FdWatch() = default;
    FdWatch(const FdWatch&) = delete;
    FdWatch& operator=(const FdWatch&) = delete;
    ~FdWatch() { drop(); }

    // Made for `fd`, not yet on the loop. A watch already made stays as it
    // is.
    void make(int fd, Reader& reader);
    // Onto the default main loop, unless it is on one already.
    void attach();
    // Off the loop and gone; nothing is dispatched after this.
    void drop();

    bool made() const { return source_ != nullptr; }
    // Changes at every make and drop: a dispatch whose callbacks dropped
    // the watch, or made a fresh one, can tell.
    unsigned generation() const { return generation_; }
    // Has the loop it is on look at it again without waiting for the
    // descriptor: for what was read meanwhile, outside a dispatch.
    void wakeUp();

private:
    GSource* source_ = nullptr;
    unsigned generation_ = 0;
};

}  // namespace platform::glib
