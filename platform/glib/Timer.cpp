// SPDX-License-Identifier: MIT
#include "platform/Timer.hpp"

#include <glib.h>

struct platform::Timer::Backend {
    guint source = 0;
    bool repeats = false;
    std::function<void(Timer&)> block;
};

namespace platform {

Timer Timer::scheduled(double interval, bool repeats, std::function<void(Timer&)> block) {
    auto b = std::make_shared<Backend>();
    b->repeats = repeats;
    b->block = std::move(block);
    guint ms = interval > 0 ? static_cast<guint>(interval * 1000 + 0.5) : 0;
    // The source holds the backend until it is removed.
    auto* held = new std::shared_ptr<Backend>(b);
    b->source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            std::shared_ptr<Backend> self = *static_cast<std::shared_ptr<Backend>*>(data);
            Timer timer(self);
            if (!self->repeats) self->source = 0;
            self->block(timer);
            return self->repeats && self->source ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<Backend>*>(data); });
    return Timer(b);
}

void Timer::invalidate() {
    if (backend_->source) {
        guint id = backend_->source;
        backend_->source = 0;
        g_source_remove(id);
    }
}

bool Timer::isValid() const { return backend_->source != 0; }

}  // namespace platform
