// Grabs that outlive their tap until the keys and buttons still down are let
// go (bounded): the process waits for them before it ends.
#pragma once

#include <memory>
#include <set>

#include "platform/EventTap.hpp"

namespace platform::x11 {

std::set<std::shared_ptr<EventTap::Backend>>& releasing();

// Runs the main loop until every such grab has let go.
void awaitReleasedInput();

}  // namespace platform::x11
