#pragma once
// The capture supervisor: the body of the thread "kestrune-capture" that
// carries out one run. It builds a pipeline (a capture source and the
// encoder), reports the first build, runs the source's frame loop, builds
// again on another output or a changed source, falls back to the last good
// output when a switch fails, and restores its thread's settings at the end.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-capture/capture/build_error.hpp"
#include "kestrune-capture/capture/capture_config.hpp"
#include "kestrune-capture/capture/capture_handle.hpp"
#include "kestrune-capture/capture/init_report.hpp"
#include "kestrune-capture/dxgi/dxgi_capture.hpp"
#include "kestrune-capture/encode/nvenc_encoder.hpp"
#include "kestrune-capture/encode/nvenc_probe.hpp"
#include "kestrune-capture/window/window_capture.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/capture_window.hpp"

namespace kestrune::capture {

inline constexpr std::string_view kCaptureThreadName = "kestrune-capture";
inline constexpr std::string_view kMmcssEnv = "KESTRUNE_MMCSS";
inline constexpr std::string_view kCap1080Env = "KESTRUNE_CAP_1080";
inline constexpr std::string_view kSchedulerTask = "Capture";
inline constexpr std::uint32_t kCapHeight = 1080;

// What a run takes from the system; tests swap any of it.
struct PipelineDeps {
  dxgi::CaptureDeps capture;
  window::WindowDeps windows;
  encode::EncoderDeps encoder;
  // The device capture images live on, for the encoder.
  std::function<platform::encoder::DevicePair()> capture_device = platform::encoder::host_memory_device;
  platform::capture::CaptureThreadSystem* thread = &platform::capture::os_capture_thread_system();
  core::fs::EnvLookup env = core::fs::process_env;
  // Called on the run's thread after each successful build and before its
  // frame loop (tests steer the run from here).
  std::function<void()> after_build;
};

// The encode size and the source size a build hands to the encoder.
struct BuildSizes {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  friend bool operator==(const BuildSizes&, const BuildSizes&) = default;
};

// For a window of w × h (each at least 1) and the requested size.
BuildSizes window_sizes(std::uint32_t w, std::uint32_t h, std::uint32_t want_w, std::uint32_t want_h);
// For a display mode of w × h, the requested size and the 1080 cap.
BuildSizes display_sizes(std::uint32_t w, std::uint32_t h, std::uint32_t want_w, std::uint32_t want_h, bool cap_1080);

// One built pipeline: exactly one source and its encoder.
struct Pipeline {
  std::unique_ptr<dxgi::DxgiCapture> display;
  std::unique_ptr<window::WindowCapture> window;
  std::unique_ptr<encode::NvencEncoder> encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate_kbps = 0;  // in effect
};

class CapturePipeline {
 public:
  // The thread's body; its results are the init report and the cells.
  static void run(CaptureConfig config, CaptureCells cells, InitReportSender report, PipelineDeps deps = {});

  static Result<Pipeline, BuildError> build(const CaptureConfig& config, std::uint32_t output, SharedCell<bool> stop,
                                            bool rebuild, CaptureControl& control, const PipelineDeps& deps);
};

// Joins the scheduler task "Capture" unless KESTRUNE_MMCSS is exactly "0".
std::optional<std::uint64_t> set_mmcss_capture(platform::capture::CaptureThreadSystem& thread,
                                               const core::fs::EnvLookup& env);

inline constexpr std::string_view kCodecsLog = "nvenc_codecs: ";
inline constexpr std::string_view kCodecsUnsupportedLog = "nvenc_codecs: unsupported (";

// The codecs the encoder offers here, probed once per process; concurrent
// first callers wait for the one probe.
std::vector<VideoCodec> nvenc_codecs(const encode::nvenc::ProbeDeps& deps = {});
// "nvenc_codecs: [H264, H265, Av1]" or "nvenc_codecs: unsupported (why)".
std::string codecs_log_line(const Result<std::vector<VideoCodec>, std::string>& probed);

namespace handlers {

inline constexpr std::string_view kInitTimedOut = "capture init timed out";
inline constexpr auto kInitTimeout = std::chrono::seconds(3);

// The pipeline start: the cells, the thread "kestrune-capture" running the
// supervisor, and up to 3 s of waiting for its first build.
Result<CaptureHandle, std::string> capture_init_timeout(const CaptureConfig& config, PipelineDeps deps = {});

}  // namespace handlers
}  // namespace kestrune::capture
