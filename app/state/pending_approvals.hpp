#pragma once
// Connection requests waiting for the user's answer in an approval window:
// approval number → the answer the host task waits on.

#include <cstdint>
#include <unordered_map>

#include "app/state/locked.hpp"
#include "kestrune-core/runtime/oneshot.hpp"

namespace kestrune::app::state {

// view_only is only ever true together with allow.
struct ApprovalAnswer {
  bool allow = false;
  bool view_only = false;
  bool operator==(const ApprovalAnswer&) const = default;
};

using ApprovalSenders = std::unordered_map<std::uint64_t, core::runtime::OneshotSender<ApprovalAnswer>>;

struct PendingApprovals : Locked<ApprovalSenders> {};

}  // namespace kestrune::app::state
