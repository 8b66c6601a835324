#pragma once
// Executors of the process runtime, spawning tasks, and running blocking
// work from a task. Include only from async code (this pulls in Asio).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestrune-core/runtime/hop.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::core::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

Executor executor(Runtime& rt = process_runtime());
Executor blocking_executor(Runtime& rt = process_runtime());

namespace detail {
// How a detached task ended: cancellation is quiet, anything else is logged.
void report_task_end(std::exception_ptr e, std::string_view name);
}  // namespace detail

// Runs a task detached on a strand of its own over `ex`, so the branches of
// any race inside it never run at the same time.
inline void spawn(const Executor& ex, Task<> task, std::string_view name = "task") {
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task), [n = std::string(name)](std::exception_ptr e) { detail::report_task_end(e, n); });
}
inline void spawn(Task<> task, std::string_view name = "task") { spawn(executor(), std::move(task), name); }

// Same, from a function object returning Task<>; it is kept alive for the
// whole task, so a capturing coroutine lambda is safe here.
template <class F>
  requires std::is_invocable_r_v<Task<>, F&>
void spawn(const Executor& ex, F f, std::string_view name = "task") {
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(f),
                        [n = std::string(name)](std::exception_ptr e) { detail::report_task_end(e, n); });
}
template <class F>
  requires std::is_invocable_r_v<Task<>, F&>
void spawn(F f, std::string_view name = "task") {
  spawn(executor(), std::move(f), name);
}

// Fire and forget on the blocking pool.
template <class F>
void spawn_blocking(F work, Runtime& rt = process_runtime()) {
  boost::asio::post(blocking_executor(rt), std::move(work));
}

// Runs `work` on the blocking pool and resumes the caller with its result
// (through the runtime's hop: a cancellation of the caller is handed over
// safely, though the work itself runs to its end).
// GCC 12 destroys a closure or aggregate temporary inside a co_await
// expression twice (captures and members with it): callers pass `work` as a
// named local moved in, and the body here is a named local too.
template <class F>
auto run_blocking(F work, Runtime& rt = process_runtime()) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto body = [w = std::move(work)]() mutable -> Task<R> { co_return w(); };
  Task<R> running = body();
  if constexpr (std::is_void_v<R>) {
    co_await run_on(blocking_executor(rt), std::move(running));
  } else {
    co_return co_await run_on(blocking_executor(rt), std::move(running));
  }
}

}  // namespace kestrune::core::runtime
