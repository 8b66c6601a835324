#pragma once
// Command answers built from the work a session command waits for.

#include <string>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::session_cmds {

// Free coroutines: nothing they use lives in a lambda that may go before the call ends.
template <class Row>
core::runtime::Task<commands::Answer<Row>> null_after(core::runtime::Task<void> work) {
  co_await std::move(work);
  co_return commands::Reply::null();
}

template <class Row>
core::runtime::Task<commands::Answer<Row>> null_or_error(core::runtime::Task<Result<void, std::string>> work) {
  auto done = co_await std::move(work);
  if (!done) co_return kestrune::err(std::move(done).error());
  co_return commands::Reply::null();
}

}  // namespace kestrune::app::session_cmds
