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
#include "kestrune-core/runtime/wait_slot.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"

namespace kestrune::core::runtime {
namespace {

constexpr std::string_view kLogTarget = "kestrune_core::runtime";
constexpr std::string_view kTaskFailed = "task ended with an exception";
constexpr std::string_view kWorkerThreadName = "kestrune-worker";
constexpr std::string_view kBlockingThreadName = "kestrune-blocking";
constexpr std::size_t kDefaultBlockingThreads = 32;

namespace asio = boost::asio;

class Pool {
 public:
  Pool(std::size_t threads, std::string_view name)
      : ctx_(std::make_unique<asio::io_context>()), guard_(asio::make_work_guard(*ctx_)) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, n = std::string(name)] {
        platform::set_current_thread_name(n);
        ctx_->run();
      });
    }
  }
  ~Pool() {
    stop();
    // The tasks still queued are destroyed here, on this thread, with no
    // wake-up from their clean-ups.
    detail::TeardownScope teardown;
    ctx_.reset();
  }
  void stop() {
    guard_.reset();
    ctx_->stop();
    for (auto& t : threads_)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
  }
  Executor executor() { return ctx_->get_executor(); }

 private:
  std::unique_ptr<asio::io_context> ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::jthread> threads_;
};

}  // namespace

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking)
      : work(workers, kWorkerThreadName), blocking_pool(blocking, kBlockingThreadName) {}
  Pool work;
  Pool blocking_pool;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) {
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  if (blocking_threads == 0) blocking_threads = kDefaultBlockingThreads;
  impl_ = std::make_unique<Impl>(workers, blocking_threads);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  stopping_.store(true, std::memory_order_release);
  impl_->work.stop();
  impl_->blocking_pool.stop();
}

Runtime& process_runtime() {
  // Never destroyed: tasks may still run while static objects go away.
  static Runtime* rt = new Runtime();
  return *rt;
}

void ignore_sigpipe() { platform::ignore_sigpipe(); }

Executor executor(Runtime& rt) { return rt.impl().work.executor(); }
Executor blocking_executor(Runtime& rt) { return rt.impl().blocking_pool.executor(); }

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
