#pragma once
// The clipboard's tables are shared by every session of the process; a
// failure while one of their locks is held would leave a table half changed,
// so it ends the process instead of letting others go on with it.

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/fatal.hpp"

namespace kestrune::app::clipboard {

// Runs `f` with `mu` held; any exception that escapes it is fatal.
template <class Mutex, class F>
decltype(auto) with_lock(Mutex& mu, std::string_view what, F&& f) {
  std::lock_guard lock(mu);
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    fatal(std::string(what) + ": a failure while its lock was held: " + e.what());
  } catch (...) {
    fatal(std::string(what) + ": a failure while its lock was held");
  }
}

}  // namespace kestrune::app::clipboard
