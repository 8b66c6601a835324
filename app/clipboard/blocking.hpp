#pragma once
// Blocking work of the host's pastes and drops, run on the blocking pool with
// any failure turned into its text.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::clipboard {

inline constexpr std::string_view kBlockingJobFailed = "a blocking job of the paste failed";

inline core::runtime::Runtime& paste_runtime(core::runtime::Runtime* rt) {
  return rt ? *rt : core::runtime::process_runtime();
}

template <class T, class F>
core::runtime::Task<Result<T, std::string>> on_blocking_pool(core::runtime::Runtime& rt, F work) {
  // Wrapped: the pool's hand-back needs a default value.
  auto guarded = [w = std::move(work)]() mutable -> std::optional<Result<T, std::string>> {
    try {
      return w();
    } catch (const std::exception& e) {
      return Result<T, std::string>(err(std::string(e.what())));
    } catch (...) {
      return Result<T, std::string>(err(std::string(kBlockingJobFailed)));
    }
  };
  auto done = co_await core::runtime::run_blocking(std::move(guarded), rt);
  co_return std::move(*done);
}

}  // namespace kestrune::app::clipboard
