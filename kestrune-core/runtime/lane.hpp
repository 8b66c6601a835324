#pragma once
// The runtime's lane: one thread of its own for a chain of socket work that
// should not pass between threads. Each completion runs on the thread that
// read the event, so a read, what it makes and the next write wake nobody.
// Work on the lane must not block: everything on it waits behind it.

#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::core::runtime {

Executor lane_executor(Runtime& rt = process_runtime());

}  // namespace kestrune::core::runtime
