#pragma once
// Files that are not here yet, handed to a drop target: while the user drags
// the target sees where they will be; once the button is released over
// another program, the first request fetches them, once, and every request
// waits for that fetch while the main loop goes on.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/dragdrop/fetch_files.hpp"
#include "common/result.hpp"

namespace kestrune::app::dragdrop::win {

inline constexpr std::string_view kDataLogTarget = "kestrune_app::dragdrop::win::data";
inline constexpr std::string_view kFetchDidNotEnd = "the fetch did not end";

// Fetches item `index` into `planned`.
using FileProvider = std::function<Result<void, std::string>(std::uint64_t index, const std::filesystem::path& planned)>;

struct FetchNotStarted {};
struct FetchRunning {
  std::shared_ptr<FetchJob> job;
  std::shared_ptr<OneShotEvent> done;
};
// The fetch could not even begin.
struct FetchNotBegun {
  std::string error;
};
// Done and failed are the running job's outcome.
using FetchState = std::variant<FetchNotStarted, FetchRunning, FetchNotBegun>;

struct LazyFiles {
  std::vector<std::filesystem::path> planned;
  FileProvider provider;
  // Set once the button went up over another program's window; never cleared.
  std::atomic<bool> released{false};

  // Guards `state`; held only to read or change it, never while waiting.
  std::mutex mu;
  FetchState state;
};

struct NoData {};
struct DataFailed {
  std::string error;
};
using DataAnswer = std::variant<std::vector<std::filesystem::path>, NoData, DataFailed>;

// Runs `body` on a thread of its own named "kestrune-drag-fetch"; the error
// text when the thread cannot start.
using ThreadStart = std::function<Result<void, std::string>(std::function<void()> body)>;
Result<void, std::string> start_fetch_thread(std::function<void()> body);

// One request of a drop target for the files. `pointer_over_own` says
// whether the pointer is over one of our windows now; `pump` runs the main
// loop for a moment while a fetch is waited for (it may call this again).
DataAnswer request_data(const std::shared_ptr<LazyFiles>& files, bool pointer_over_own,
                        const std::function<void()>& pump, const ThreadStart& start = start_fetch_thread);

}  // namespace kestrune::app::dragdrop::win
