#pragma once
// Connection requests waiting for the user's answer in an approval window:
// approval number → the reply (true to accept) the host task waits on.

#include <cstdint>
#include <unordered_map>

#include "app/state/locked.hpp"
#include "kestrune-core/runtime/oneshot.hpp"

namespace kestrune::app::state {

struct PendingApprovals : Locked<std::unordered_map<std::uint64_t, core::runtime::OneshotSender<bool>>> {};

}  // namespace kestrune::app::state
