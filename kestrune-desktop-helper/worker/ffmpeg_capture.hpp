#pragma once
// The capture fallback through the ffmpeg installed with the application: a
// supervising thread keeps one ffmpeg sending RTP to the requested port and
// starts it again when the input desktop, the bitrate or the output changes,
// when a key frame is asked for, and when it ends. The worker's main thread
// talks to it only through the cells.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrune-capture/dxgi/outputs.hpp"
#include "kestrune-core/pipeline/types.hpp"
#include "kestrune-desktop-helper/error.hpp"
#include "kestrune-desktop-helper/request.hpp"
#include "platform/capture.hpp"
#include "platform/process_identity.hpp"
#include "platform/service_host.hpp"

namespace kestrune::desktop_helper::worker {

inline constexpr std::string_view kFfmpegMissing = "bundled ffmpeg is missing";
inline constexpr std::string_view kFfmpegTimedOut = "SYSTEM ffmpeg capture timed out";
inline constexpr std::string_view kFfmpegCouldNotStart = "SYSTEM ffmpeg capture could not start";
inline constexpr std::string_view kFfmpegNoStream =
    "SYSTEM ffmpeg capture could not start: ffmpeg opened no stream within 4 s";
inline constexpr std::string_view kMonitorUnavailable = "capture monitor is unavailable";
inline constexpr std::string_view kFfmpegRelative = "resources/ffmpeg";
inline constexpr std::string_view kDesktopPrefix = "winsta0\\";

inline constexpr auto kFirstReportWait = std::chrono::seconds(10);
inline constexpr auto kStartedAfter = std::chrono::milliseconds(200);
// For the stream description of a running ffmpeg; two sources tried in turn
// still answer within the first report's wait.
inline constexpr auto kStreamWait = std::chrono::seconds(4);
inline constexpr auto kRestartNotBefore = std::chrono::milliseconds(500);
inline constexpr auto kSuperviseWait = std::chrono::milliseconds(100);
inline constexpr auto kKillWait = std::chrono::milliseconds(1000);
inline constexpr auto kRestartPause = std::chrono::milliseconds(50);
inline constexpr auto kDesktopRetry = std::chrono::milliseconds(100);

// The screen rectangle of a display output, or none.
using OutputRect = std::function<std::optional<capture::dxgi::ScreenRect>(std::uint32_t index)>;

// What the fallback takes from the system; tests swap any of it.
struct FfmpegDeps {
  platform::capture::Desktops* desktops = &platform::capture::os_desktops();
  OutputRect output_rect;  // empty: the capture library's output geometry
  // The environment ffmpeg gets (the worker's own when empty).
  std::vector<std::string> env;
  // The capture sources tried in turn; the last is kept for good. X11 has one.
  std::vector<core::pipeline::CaptureKind> sources = {core::pipeline::CaptureKind::X11grab};
  // Who owns the program and its folders: it runs as root.
  platform::ProcessInspector* files = &platform::os_processes();
};

// "winsta0\" and the name of the current input desktop.
Result<std::string> input_desktop_name(platform::capture::Desktops& desktops);

class FfmpegCapture {
 public:
  struct Cells {
    std::atomic<bool> stop{false};
    std::atomic<bool> restart{false};
    std::atomic<bool> alive{true};
    std::atomic<std::uint32_t> bitrate{0};
    std::atomic<std::uint32_t> requested_output{0};
    std::atomic<std::uint32_t> current_output{0};
    std::atomic<std::uint32_t> start_count{0};
  };

  // Starts the supervisor and waits for its first report.
  static Result<std::unique_ptr<FfmpegCapture>> start(const CaptureStart& request, core::pipeline::EncoderBackend family,
                                                      core::pipeline::VideoCodec codec,
                                                      const std::filesystem::path& install_dir, FfmpegDeps deps = {});
  ~FfmpegCapture();

  // Sets stop and joins the supervisor; ffmpeg has gone when it returns.
  void stop();

  void set_bitrate(std::uint32_t kbps) { cells_->bitrate.store(kbps); }
  void switch_output(std::uint32_t idx) { cells_->requested_output.store(idx); }
  void request_idr() { cells_->restart.store(true); }
  std::uint32_t output() const { return cells_->current_output.load(); }
  std::uint32_t build_gen() const { return cells_->start_count.load(); }
  bool alive() const { return cells_->alive.load(); }

 private:
  explicit FfmpegCapture(std::shared_ptr<Cells> cells) : cells_(std::move(cells)) {}
  std::shared_ptr<Cells> cells_;
  std::thread thread_;
};

}  // namespace kestrune::desktop_helper::worker
