#pragma once
// The clock the device identity tasks keep their limits and ages on: the
// machine's, unless a test manages its own.

#include "app/shell/app_handle.hpp"
#include "app/state/state_manager.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::app::account {

struct DeviceClock {
  core::runtime::Clock* clock = nullptr;
};

inline core::runtime::Clock& device_clock(const shell::AppHandle& app) {
  if (app.states) {
    if (auto c = app.states->try_get<DeviceClock>(); c && c->clock) return *c->clock;
  }
  return core::runtime::system_clock();
}

}  // namespace kestrune::app::account

namespace kestrune::app::state {
template <>
struct ManagedName<account::DeviceClock> {
  static constexpr std::string_view value = "kestrune_app::account::DeviceClock";
};
}  // namespace kestrune::app::state
