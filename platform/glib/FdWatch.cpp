// SPDX-License-Identifier: MIT
#include "platform/glib/FdWatch.hpp"

#include <glib.h>

namespace platform::glib {
namespace {

struct WatchSource {
    GSource base;
    GPollFD fd;
    FdWatch::Reader* reader;
};

WatchSource* watch(GSource* s) { return reinterpret_cast<WatchSource*>(s); }

gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return watch(s)->reader->readyBeforePoll();
}

gboolean check(GSource* s) {
    WatchSource* w = watch(s);
    return w->reader->readyAfterPoll((w->fd.revents & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0,
                                     (w->fd.revents & G_IO_NVAL) != 0);
}

gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    watch(s)->reader->dispatchReady();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

}  // namespace

void FdWatch::make(int fd, Reader& reader) {
    if (source_) return;
    GSource* s = g_source_new(&funcs, sizeof(WatchSource));
    WatchSource* w = watch(s);
    w->reader = &reader;
    w->fd.fd = fd;
    w->fd.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
    g_source_add_poll(s, &w->fd);
    // A callback that runs the loop from inside a dispatch must not have
    // the connection read from under the dispatch.
    g_source_set_can_recurse(s, FALSE);
    source_ = s;
    ++generation_;
}

void FdWatch::attach() {
    if (source_ && !g_source_get_context(source_)) g_source_attach(source_, nullptr);
}

void FdWatch::drop() {
    if (!source_) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
    ++generation_;
}

void FdWatch::wakeUp() {
    if (source_) g_main_context_wakeup(g_source_get_context(source_));
}

}  // namespace platform::glib
