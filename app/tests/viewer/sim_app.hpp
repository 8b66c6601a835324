/*
 * Listens on the simulated shell for the event names given to the constructor and appends each
 * emission to one log under a mutex, waking waiters. A test hands handle() to the code it runs,
 * blocks in wait_for if the emission comes from another thread, and compares the copy from
 * events(). Handles point into this object, so it must outlive them.
 */
#pragma once
// An application handle over the simulated shell, with every event emitted
// to the pages recorded in order.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app::testing {

struct SimApp {
  explicit SimApp(std::initializer_list<const char*> events) {
    for (const char* e : events) {
      sim.listen(e, [this, name = std::string(e)](const std::string& payload) {
        std::scoped_lock hold(mu);
        log.emplace_back(name, payload);
        cv.notify_all();
      });
    }
  }
  shell::AppHandle handle() {
    shell::AppHandle h;
    h.shell = &sim;
    h.bridge = &bridge;
    return h;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::scoped_lock hold(mu);
    return log;
  }
  // Until `n` events were emitted, at most `limit`.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock hold(mu);
    // The condition is tested before any wait, so events logged earlier count; clear() sets the
    // count back to zero.
    return cv.wait_for(hold, limit, [&] { return log.size() >= n; });
  }
  void clear() {
    std::scoped_lock hold(mu);
    log.clear();
  }

  platform::sim::SimShell sim;
  shell::Bridge bridge{sim, shell::command_authority(), "0123456789abcdef0123456789abcdef"};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> log;  // guarded by mu
};

inline std::string json_text(const core::json::Value& v) { return v.to_text(); }

}  // namespace kestrune::app::testing
