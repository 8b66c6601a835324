/*
 * Keeps a drop's fetch and the side waiting for it apart: the two meet only in the job's stored
 * outcome and in the event's flag, each guarded by a mutex of its own.
 */
#include "app/dragdrop/fetch_files.hpp"

#include <utility>

#include "kestrune-core/log/log.hpp"

namespace kestrune::app::dragdrop {

void OneShotEvent::signal() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool OneShotEvent::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a signal sent earlier is not lost, and a spurious
  // wake-up goes back to waiting.
  return cv_.wait_for(lock, timeout, [this] { return set_; });
}

bool OneShotEvent::signalled() const {
  std::lock_guard lock(mu_);
  return set_;
}

std::optional<FetchResult> FetchJob::outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

void FetchJob::set_outcome(FetchResult result) {
  std::lock_guard lock(mu_);
  outcome_ = std::move(result);
}

void fetch_files_thread(std::shared_ptr<FetchJob> job, std::shared_ptr<OneShotEvent> wake) {
  FetchResult result;
  for (std::size_t i = 0; i < job->items.size(); ++i) {
    // An empty list never gets here, so a missing callback is an error only when there is an item.
    result = job->fetch ? job->fetch(i, job->items[i].name) : FetchResult(err(std::string("no fetch callback")));
    if (!result.ok()) break;
  }
  if (!result.ok()) core::log::info(kDragLogTarget, kFetchFailedLog, {{"e", result.error()}});
  // Written before the wake-up, so the waiting side sees the final outcome.
  job->set_outcome(std::move(result));
  if (wake) wake->signal();
  job.reset();
  wake.reset();
}

}  // namespace kestrune::app::dragdrop
