/*
 * Answers a drop target's request for files that may still have to be fetched. Until the button
 * goes up over another program, a request gets only the planned paths and no fetch starts. After
 * that, the first request moves the shared state from not started to running and starts the
 * thread, and later ones pick up the same job and event. Each of them then waits in short steps,
 * pumping the main loop in between.
 */
#include "app/dragdrop/win/data.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/thread.hpp"

namespace kestrune::app::dragdrop::win {
namespace {

using namespace std::chrono_literals;

// Short, so the windows repaint and commands are answered during the wait.
constexpr auto kWaitStep = 10ms;

}  // namespace

Result<void, std::string> start_fetch_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      platform::set_current_thread_name("kestrune-drag-fetch");
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  return {};
}

DataAnswer request_data(const std::shared_ptr<LazyFiles>& files, bool pointer_over_own,
                        const std::function<void()>& pump, const ThreadStart& start) {
  if (!files->released.load()) {
    // None of our own windows sees files that do not exist yet.
    if (pointer_over_own) return NoData{};
    return files->planned;
  }

  FetchRunning running;
  {
    std::unique_lock lock(files->mu);
    if (auto* failed = std::get_if<FetchNotBegun>(&files->state)) return DataFailed{failed->error};
    if (std::holds_alternative<FetchNotStarted>(files->state)) {
      running.job = std::make_shared<FetchJob>();
      for (const auto& p : files->planned) running.job->items.push_back({p.string()});
      FileProvider provider = files->provider;
      running.job->fetch = [provider](std::size_t index, const std::string& planned) -> FetchResult {
        if (!provider) return err(std::string("no file provider"));
        return provider(index, std::filesystem::path(planned));
      };
      running.done = std::make_shared<OneShotEvent>();
      // Stored before the lock is let go, so a second request finds the running fetch and joins it
      // instead of starting another.
      files->state = running;
      // The failure path below locks the same mutex again, which would deadlock if it were still
      // held here.
      lock.unlock();
      auto job = running.job;
      auto done = running.done;
      auto started = start([job, done] { fetch_files_thread(job, done); });
      if (!started) {
        {
          std::scoped_lock relock(files->mu);
          files->state = FetchNotBegun{started.error()};
        }
        // Requests already waiting on this fetch must not wait forever.
        done->signal();
        return DataFailed{started.error()};
      }
    } else {
      running = std::get<FetchRunning>(files->state);
    }
  }

  while (!running.done->wait_for(kWaitStep)) {
    if (pump) pump();
  }
  {
    // The event is also signalled when the thread could not start. A request that joined the fetch
    // learns that only from the state, so it looks there before asking the job for its outcome.
    std::scoped_lock lock(files->mu);
    if (auto* failed = std::get_if<FetchNotBegun>(&files->state)) return DataFailed{failed->error};
  }
  const auto outcome = running.job->outcome();
  if (!outcome) return DataFailed{std::string(kFetchDidNotEnd)};
  if (!outcome->ok()) return DataFailed{outcome->error()};
  return files->planned;
}

}  // namespace kestrune::app::dragdrop::win
