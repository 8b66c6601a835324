#pragma once
// The account stand-in on 127.0.0.1 for one test, a runtime to run the
// account layer's tasks on, and a way to wait for one task's result.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"
#include "tools/account_standin/account_standin.hpp"

namespace kestrune::app::account::testing {

namespace standin = tools::account_standin;
using namespace std::chrono_literals;

inline constexpr auto kTestLimit = 10s;

class StandinFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = app::testing::test_dir();
    start_standin({});
  }
  void TearDown() override {
    if (standin_) standin_->stop();
    rt_.shutdown();
  }

  void start_standin(standin::Options options) {
    if (standin_) standin_->stop();
    options.pki_dir = dir_ / ("pki" + std::to_string(++starts_));
    auto made = standin::AccountStandin::create(std::move(options));
    ASSERT_TRUE(made.ok()) << made.error();
    standin_ = std::move(made).value();
    standin_->start();
  }

  // Runs a task on the test's runtime and waits for its result (bounded).
  template <class T>
  T run(core::runtime::Task<T> task) {
    auto f = launch(std::move(task));
    if (f.wait_for(kTestLimit) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    return f.get();
  }
  // The result through a promise: results need not be default-constructible.
  template <class T>
  std::future<T> launch(core::runtime::Task<T> task) {
    return launch_on(rt_, std::move(task));
  }
  template <class T>
  static std::future<T> launch_on(core::runtime::Runtime& rt, core::runtime::Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto f = done->get_future();
    boost::asio::co_spawn(
        core::runtime::executor(rt),
        [done, t = std::move(task)]() mutable -> core::runtime::Task<void> { done->set_value(co_await std::move(t)); },
        boost::asio::detached);
    return f;
  }

  // Polls a condition of this process (the stand-in's wait_until re-checks
  // only when the stand-in itself sees something happen).
  static bool wait_for(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kTestLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::filesystem::path dir_;
  core::runtime::Runtime rt_{2, 1};
  std::unique_ptr<standin::AccountStandin> standin_;
  int starts_ = 0;
};

}  // namespace kestrune::app::account::testing
