#pragma once
// The capture handle a session keeps for the in-process capture and for the
// desktop helper's worker, the record around it, the two starts that make
// one, and the live restream: a request that differs from the running one
// only in bitrate, display or loss recovery is applied to the running
// producer instead of restarting the stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/stream_reports.hpp"
#include "common/result.hpp"
#include "kestrune-capture/capture/capture_config.hpp"
#include "kestrune-capture/capture/pipeline.hpp"
#include "kestrune-core/pipeline/types.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"
#include "kestrune-desktop-helper/client/capture_target.hpp"
#include "kestrune-desktop-helper/request.hpp"

namespace kestrune::app::host {

namespace wire = core::service::wire;
using CaptureHandle = desktop_helper::CaptureTarget;

inline constexpr std::string_view kUnsupportedHelperEncoder = "unsupported Windows service encoder";

// What one video pipeline is, for the desktop helper and the encoder supervisor.
struct VideoPipelineSpec {
  std::string capture_source;
  std::string hw_device;
  std::string rtp_url;
  std::optional<core::pipeline::CaptureRegion> region;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t display_idx = 0;
  bool low_latency = false;
  bool cuda_zero_copy = false;
  bool hdr = false;
  bool yuv444 = false;
  core::pipeline::VideoCodec codec = core::pipeline::VideoCodec::H264;
  core::pipeline::GopMode loss_recovery = core::pipeline::GopMode::normal;
  core::pipeline::CaptureKind capture = core::pipeline::CaptureKind::X11grab;
  core::pipeline::EncoderBackend encoder = core::pipeline::EncoderBackend::Software;
};

template <class T>
struct LockedCell {
  mutable std::mutex mu;  // guards value; held for one read or write
  T value{};
  T get() const {
    std::scoped_lock hold(mu);
    return value;
  }
  void set(T v) {
    std::scoped_lock hold(mu);
    value = std::move(v);
  }
};

struct HandleCell {
  std::mutex mu;  // guards handle; the live restream holds it while it steers the handle
  std::optional<CaptureHandle> handle;
};

struct CaptureControl {
  std::optional<wire::StreamReq> live_request;
  std::shared_ptr<HandleCell> handle = std::make_shared<HandleCell>();
  std::shared_ptr<std::atomic<std::uint32_t>> current_display = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<LockedCell<std::optional<CellReader>>> output_cell =
      std::make_shared<LockedCell<std::optional<CellReader>>>();
  std::shared_ptr<LockedCell<std::optional<CellReader>>> build_cell =
      std::make_shared<LockedCell<std::optional<CellReader>>>();
  std::shared_ptr<LockedCell<std::optional<std::int64_t>>> captured_window =
      std::make_shared<LockedCell<std::optional<std::int64_t>>>();
};

struct RequestDiff {
  std::uint32_t old_bitrate = 0;
  std::uint32_t new_bitrate = 0;
  bool display_differs = false;
  bool loss_recovery_differs = false;
  bool others_equal = false;
};
RequestDiff request_diff(const wire::StreamReq& stored, const wire::StreamReq& next);

struct Restreamed {
  bool bitrate_changed = false;
  std::uint32_t bitrate_kbps = 0;
  bool display_switched = false;
};
// Restreamed, or the request handed back untouched.
struct LiveRestream {
  std::optional<Restreamed> restreamed;
  wire::StreamReq request;
};
LiveRestream try_live_restream(CaptureControl& control, wire::StreamReq request);

// Takes the handle out of its cell and stops it.
void stop_capture(CaptureControl& control);
void clear_capture_cells(CaptureControl& control);
// Publishes the handle's cells, stores it (a handle before it is stopped
// outside the lock) and answers its encode-time reader.
CellReader store_capture_handle(CaptureControl& control, CaptureHandle handle);
void record_live_request(CaptureControl& control, const wire::StreamReq& request, bool handle_runs,
                         std::uint32_t display_idx);

struct NativeCaptureConfig {
  std::optional<std::int64_t> window;
  std::string dest;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t output_idx = 0;
  bool low_latency = false;
  bool intra_refresh = false;
  bool draw_mouse = true;
  core::pipeline::VideoCodec codec = core::pipeline::VideoCodec::H264;
};

// The in-process start: the capture thread and up to 3 s for its first build.
Result<CaptureHandle, std::string> start_native_capture(const NativeCaptureConfig& config,
                                                         capture::PipelineDeps deps = {});

// The helper's capture request for a pipeline; the encoder text error for a
// family the helper does not run.
Result<desktop_helper::CaptureStart, std::string> helper_capture_start(const VideoPipelineSpec& spec);

// How the helper start reaches the service (tests replace it).
struct HelperConnect {
  std::function<desktop_helper::Result<desktop_helper::pipe::Pipe>()> open_worker;
  std::function<desktop_helper::Result<desktop_helper::DesktopHelperClient>(desktop_helper::pipe::Pipe,
                                                                            desktop_helper::CaptureStart)>
      start_capture;
};
HelperConnect os_helper_connect();

Result<CaptureHandle, std::string> start_helper_capture(const VideoPipelineSpec& spec,
                                                         const HelperConnect& connect = os_helper_connect());

// Stores max(1, kbps) in the control cell; the capture thread applies it.
void set_native_bitrate(desktop_helper::CaptureTarget::Local& handle, std::uint32_t kbps);

}  // namespace kestrune::app::host
