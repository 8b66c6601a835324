#pragma once
// Tasks owned by a holder: every task spawned into the set is cancelled when
// the set is aborted or dropped. A task runs on exactly the executor given
// (a strand that its socket also uses keeps the two in step).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/watch.hpp"

namespace kestrune::app::viewer {

class TaskSet {
 public:
  TaskSet() : stop_(std::make_shared<Stop>()) {}
  ~TaskSet() { abort(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(const core::runtime::Executor& ex, core::runtime::Task<> task, std::string_view name = "task") {
    std::optional<core::runtime::WatchReceiver<bool>> stop;
    {
      std::scoped_lock hold(stop_->mu);
      if (!stop_->sender) return;  // aborted: nothing new starts
      stop = stop_->sender->subscribe();
    }
    boost::asio::co_spawn(ex, run(std::move(task), std::move(*stop)),
                          [n = std::string(name)](std::exception_ptr e) {
                            core::runtime::detail::report_task_end(e, n);
                          });
  }

  // Cancels every task of the set; later spawns do nothing.
  void abort() {
    std::optional<core::runtime::WatchSender<bool>> gone;
    std::scoped_lock hold(stop_->mu);
    gone = std::move(stop_->sender);
    stop_->sender.reset();
  }

 private:
  struct Stop {
    std::mutex mu;
    std::optional<core::runtime::WatchSender<bool>> sender = core::runtime::make_watch(false).first;
  };

  static core::runtime::Task<> run(core::runtime::Task<> task, core::runtime::WatchReceiver<bool> stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (std::move(task) || until_stopped(std::move(stop)));
  }
  static core::runtime::Task<> until_stopped(core::runtime::WatchReceiver<bool> stop) {
    // Only the drop of the sender ever changes it.
    for (;;) {
      const bool more = co_await stop.changed();
      if (!more) co_return;
    }
  }

  std::shared_ptr<Stop> stop_;
};

}  // namespace kestrune::app::viewer
