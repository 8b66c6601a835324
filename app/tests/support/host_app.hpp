#pragma once

// A host application on the simulated shell, as the tests of the host's
// connection task need it: its state in a fresh home, the bridge, a runtime
// and a manual clock, and a relay socket that never answers.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/auth/approval.hpp"
#include "app/auth/membership.hpp"
#include "app/auth/throttle.hpp"
#include "app/host/serve_connection.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/sim/webview.hpp"
#include "support/env.hpp"
#include "support/node_tasks.hpp"

namespace kestrune::app::host::testing {

using app::testing::as_optional;

class HostAppFixture : public ::testing::Test {
 protected:
  HostAppFixture(std::size_t workers, std::size_t blocking, std::chrono::milliseconds wait_limit)
      : rt_(workers, blocking), relay_(io_), wait_limit_(wait_limit) {
    relay_.open(boost::asio::ip::udp::v4());
    relay_.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    dir_ = app::testing::test_dir();
    app_.env = app::testing::env_of({{"KESTRUNE_HOME", (dir_ / "home").string()},
                                     {"XDG_CONFIG_HOME", (dir_ / "config").string()}});
    states_.manage(state::AppState::create(app_.env));
    app_.shell = &sim_;
    app_.bridge = &bridge_;
    app_.states = &states_;
    reset_counts();
    auth_waiting().store(0);
  }
  // A fixture's own destructor ends its tasks and then the runtime, before
  // its nodes and sessions go.
  ~HostAppFixture() override = default;

  // The process-wide counts a test leaves behind.
  static void reset_counts() {
    auth::auth_throttle().reset();
    auth::open_approval_windows().store(0);
  }

  state::AppState& st() { return states_.get<state::AppState>(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(boost::asio::make_strand(core::runtime::executor(rt_)), as_optional(std::move(task)),
                                   boost::asio::use_future);
    if (f.wait_for(wait_limit_) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return std::move(*f.get());
  }
  bool wait_until(const std::function<bool()>& done) const {
    const auto until = std::chrono::steady_clock::now() + wait_limit_;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The connection task's dependencies on this fixture, with the test's trust check.
  ConnectionDeps deps_with(decltype(ConnectionDeps::check_peer) check_peer) {
    ConnectionDeps d;
    d.clock = &clock_;
    d.runtime = &rt_;
    d.check_peer = std::move(check_peer);
    d.is_guest = [](const shell::AppHandle&) { return false; };
    d.membership = membership_;
    d.display_sizes = [](std::uint32_t) -> std::optional<mode_watch::DisplaySize> { return std::nullopt; };
    return d;
  }

  core::runtime::ManualClock clock_;
  core::runtime::Runtime rt_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket relay_;
  std::filesystem::path dir_;
  platform::sim::SimShell sim_;
  shell::Bridge bridge_{sim_, shell::command_authority(), "k"};
  state::StateManager states_;
  shell::AppHandle app_;
  std::shared_ptr<auth::DeviceMembership> membership_ = std::make_shared<auth::DeviceMembership>(clock_);
  std::atomic<int> trust_checks_{0};

 private:
  const std::chrono::milliseconds wait_limit_;
};

}  // namespace kestrune::app::host::testing
