// SPDX-License-Identifier: MIT
#include "platform/RunLoop.hpp"

#include <glib.h>

namespace platform {

void runMainLoopFor(double seconds) {
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    // A timeout source wakes the blocking iteration at the end even when no
    // other source has anything to say.
    GSource* timer = g_timeout_source_new(static_cast<guint>(seconds > 0 ? seconds * 1000 : 0) + 1);
    g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
                          nullptr);
    g_source_attach(timer, nullptr);
    while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
}

}  // namespace platform
