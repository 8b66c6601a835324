// The pipeline start: the run's cells and thread, and the wait for its
// first build, which the host's stream start and the desktop helper's
// worker both use.

#include <system_error>

#include "kestrune-capture/capture/pipeline.hpp"
#include "platform/thread.hpp"

namespace kestrune::capture::handlers {

Result<CaptureHandle, std::string> capture_init_timeout(const CaptureConfig& config, PipelineDeps deps) {
  CaptureCells cells = initial_cells(config);
  auto [sender, receiver] = make_init_report();
  std::thread thread;
  try {
    thread = std::thread([config, cells, sender = std::move(sender), deps = std::move(deps)]() mutable {
      platform::set_current_thread_name(kCaptureThreadName);
      CapturePipeline::run(std::move(config), std::move(cells), std::move(sender), std::move(deps));
    });
  } catch (const std::system_error& e) {
    return err(std::string("spawn ") + std::string(kCaptureThreadName) + ": " + e.what());
  }
  auto report = receiver.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kInitTimeout));
  if (report && std::holds_alternative<InitOk>(*report)) {
    return CaptureHandle(std::move(cells), std::move(thread), std::move(receiver));
  }
  cells.stop->store(true);
  thread.join();
  if (report) return err(std::get<InitFailed>(*report).text);
  return err(std::string(kInitTimedOut));
}

}  // namespace kestrune::capture::handlers
