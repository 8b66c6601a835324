#pragma once
// The thread that brings dragged host files over when the drop target takes
// them asynchronously: the items are fetched one after the other, the first
// failure ends the fetch, and the outcome is written once before the drop
// side is woken.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::app::dragdrop {

inline constexpr std::string_view kDragLogTarget = "kestrune_app::dragdrop";
inline constexpr std::string_view kFetchFailedLog = "drag: the files from the host did not come";

// A wake-up that is signalled once and stays signalled; waits end at once
// after that. Shared by the waiting side and the thread that signals.
class OneShotEvent {
 public:
  void signal();
  // True when signalled before the time-out.
  bool wait_for(std::chrono::milliseconds timeout);
  bool signalled() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct FetchItem {
  std::string name;
};

using FetchResult = Result<void, std::string>;
// Brings item `index` (named `name`) from the host.
using FetchCallback = std::function<FetchResult(std::size_t index, const std::string& name)>;

struct FetchJob {
  std::vector<FetchItem> items;
  FetchCallback fetch;

  // Nothing until the thread is done; then success or the first error.
  std::optional<FetchResult> outcome() const;
  void set_outcome(FetchResult result);

 private:
  mutable std::mutex mu_;
  std::optional<FetchResult> outcome_;
};

// The thread body; it holds the job and the event until it returns.
void fetch_files_thread(std::shared_ptr<FetchJob> job, std::shared_ptr<OneShotEvent> wake);

}  // namespace kestrune::app::dragdrop
