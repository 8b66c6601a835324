#include "kestrune-core/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/lane.hpp"
#include "kestrune-core/runtime/wait_slot.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"

namespace kestrune::core::runtime {
namespace {

constexpr std::string_view kLogTarget = "kestrune_core::runtime";
constexpr std::string_view kTaskFailed = "task ended with an exception";
constexpr std::string_view kWorkerThreadName = "kestrune-worker";
constexpr std::string_view kBlockingThreadName = "kestrune-blocking";
constexpr std::string_view kLaneThreadName = "kestrune-lane";
constexpr std::size_t kDefaultBlockingThreads = 32;

namespace asio = boost::asio;

// An io_context whose queues can be emptied while it still stands.
class PoolContext : public asio::io_context {
 public:
  explicit PoolContext(int concurrency) : asio::io_context(concurrency) {}
  using asio::io_context::shutdown;
};

class Pool {
 public:
  // `one_thread`: the context is told that only its one thread runs it, so
  // a completion queued from that thread stays in its own queue and wakes nobody.
  Pool(std::size_t threads, std::string_view name, bool one_thread = false)
      : ctx_(std::make_unique<PoolContext>(one_thread ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)),
        guard_(asio::make_work_guard(*ctx_)) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, n = std::string(name)] {
        platform::set_current_thread_name(n);
        ctx_->run();
      });
    }
  }
  ~Pool() {
    stop();
    drain();
    ctx_.reset();
  }
  // No thread of this pool runs a handler once this returns.
  void stop() {
    guard_.reset();
    ctx_->stop();
    for (auto& t : threads_)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
  }
  // Destroys every handler still queued (strands, timers and sockets
  // included), on this thread, with no wake-up from their clean-ups. The
  // context itself stays, so a handler of the other pool that holds work
  // counted here can still be destroyed safely.
  void drain() {
    detail::TeardownScope teardown;
    ctx_->shutdown();
  }
  Executor executor() { return ctx_->get_executor(); }

 private:
  std::unique_ptr<PoolContext> ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::jthread> threads_;
};

}  // namespace

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking)
      : work(workers, kWorkerThreadName), blocking_pool(blocking, kBlockingThreadName), lane(1, kLaneThreadName, true) {}
  // The pools stop before any is emptied, and all are emptied before any
  // is freed: a handler of one pool may hold an executor of the other
  // (a hop to the blocking pool and back), and destroying it touches that
  // pool's context. A destroyed handler may post to another pool's queue,
  // which a later round empties. The lane is a third pool, treated alike.
  void shut() {
    work.stop();
    blocking_pool.stop();
    lane.stop();
    for (int round = 0; round < 3; ++round) {
      work.drain();
      blocking_pool.drain();
      lane.drain();
    }
  }
  Pool work;
  Pool blocking_pool;
  Pool lane;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) {
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  if (blocking_threads == 0) blocking_threads = kDefaultBlockingThreads;
  impl_ = std::make_unique<Impl>(workers, blocking_threads);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  stopping_.store(true, std::memory_order_release);
  impl_->shut();
}

Runtime& process_runtime() {
  // Never destroyed: tasks may still run while static objects go away.
  static Runtime* rt = new Runtime();
  return *rt;
}

void ignore_sigpipe() { platform::ignore_sigpipe(); }

Executor executor(Runtime& rt) { return rt.impl().work.executor(); }
Executor blocking_executor(Runtime& rt) { return rt.impl().blocking_pool.executor(); }
Executor lane_executor(Runtime& rt) { return rt.impl().lane.executor(); }

namespace detail {

void report_task_end(std::exception_ptr e, std::string_view name) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return;
    log::error(kLogTarget, kTaskFailed, {{"task", name}, {"error", se.what()}});
  } catch (const std::exception& ex) {
    log::error(kLogTarget, kTaskFailed, {{"task", name}, {"error", ex.what()}});
  } catch (...) {
    log::error(kLogTarget, kTaskFailed, {{"task", name}});
  }
}

}  // namespace detail

}  // namespace kestrune::core::runtime
