#pragma once
// The thread the generated application context is built on: its tables are
// large enough to need a bigger stack than the main thread's default.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace kestrune::app {

inline constexpr std::size_t kContextStackBytes = 8'388'608;
inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextPanicked = "the generated application context panicked during creation";
inline constexpr int kContextPanicExitCode = 101;

// Runs `generate` on a new thread with an 8 MiB stack and waits for it. A
// thread that cannot be made is fatal; an exception escaping `generate`
// writes one line to standard error and ends the process with code 101.
void run_on_context_thread(const std::function<void()>& generate);

template <class F>
auto generate_on_context_thread(F&& generate) -> decltype(generate()) {
  std::optional<decltype(generate())> out;
  run_on_context_thread([&] { out.emplace(std::forward<F>(generate)()); });
  return std::move(*out);
}

}  // namespace kestrune::app
