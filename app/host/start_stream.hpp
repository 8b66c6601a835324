#pragma once
// What the host does when a session asks for a stream: the session's rights
// applied to the request, the display mode adapted to the viewer's pane, a
// live change of a running capture handle when that suffices, and otherwise
// a full start: the media route, the first-stream announcements, the rate
// and size, the encoder family and codec, the producer (the desktop helper,
// the in-process capture or ffmpeg children) and the reports. It runs on the
// session's serve task and returns when the stream is started or has failed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/caps/family_choice.hpp"
#include "app/caps/records.hpp"
#include "app/host/capture_control.hpp"
#include "app/host/host_stats.hpp"
#include "app/host/mode_watch.hpp"
#include "app/host/serve.hpp"
#include "app/host/session_cleanup.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/host/session_tasks.hpp"
#include "app/host/stream_reports.hpp"
#include "app/process/child_group.hpp"
#include "app/process/encoder_fallback.hpp"
#include "app/state/locked.hpp"
#include "app/state/stream_settings.hpp"
#include "kestrune-capture/dxgi/outputs.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "platform/address.hpp"
#include "platform/window_tree.hpp"

namespace kestrune::app::host {

inline constexpr std::string_view kLiveRestreamLog = "native live restream (fast path)";
inline constexpr std::string_view kFpsResolvedLog = "host stream fps resolved";
inline constexpr std::string_view kHelperRunningLog = "Windows display capture is running in the SYSTEM desktop helper";
inline constexpr std::string_view kHelperUnavailableLog = "desktop service unavailable; secure-desktop capture is unavailable";
inline constexpr std::string_view kNativeFailedLog = "native DXGI+NVENC capture failed \u2014 falling back to ffmpeg";
inline constexpr std::string_view kPrivacyShowsBlackLog =
    "privacy mode: the stream shows the black windows (in-process capture failed: {error})";
inline constexpr std::string_view kMaxFpsEnv = "KESTRUNE_MAX_FPS";
inline constexpr std::string_view kHostHzEnv = "KESTRUNE_HOST_HZ";
inline constexpr std::string_view kFfmpegCaptureEnv = "KESTRUNE_FFMPEG_CAPTURE";
inline constexpr std::uint32_t kRtpPacketSize = 1200;
inline constexpr std::uint32_t kMaxPictureSide = 8192;
// What a stream is sent at when neither the viewer nor the host names a bitrate.
inline constexpr std::uint32_t kDefaultBitrateKbps = state::kDefaultBitrateKbps;

// The host's stream settings, shared with the host's context.
struct HostStreamDefaults {
  std::string encoder;
  std::string capture;
  std::string capture_source;
  std::string hw_device;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool keep_awake = false;  // not read by the stream start
};

// What a controlling request last asked to capture.
struct RememberedTarget {
  std::uint32_t display_idx = 0;
  std::optional<std::int64_t> window;
};

// Switching the host's display mode (display_mode::switch_host_mode and
// revert_host_mode for a real session); a switch left empty answers none.
struct DisplayModeSwitch {
  std::function<std::optional<SavedDisplayMode>(std::uint32_t display, std::uint32_t width, std::uint32_t height)>
      switch_mode;
  std::function<void(const SavedDisplayMode&)> revert_mode;
};

// The retransmission channel's sending end, emptied at every full start.
using MediaNackSender = core::runtime::Sender<std::vector<std::uint16_t>>;
using MediaNackCell = state::Locked<std::optional<MediaNackSender>>;

struct MediaRoute {
  platform::SocketAddress video;
  std::uint16_t audio_port = 0;
};
struct IntakePorts {
  std::uint16_t video = 0;
  std::uint16_t audio = 0;
};

// The rate and size a full start settles on.
struct RateAndSize {
  std::uint32_t wanted_fps = 0;
  std::uint32_t panel_hz = 0;  // 0: none
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate_kbps = 0;
};
// `panel_refresh`: the primary display's current refresh rate, when known.
// A bitrate of 0 in both the request and the defaults is the settings'
// default, never 0.
RateAndSize resolve_rate_and_size(const wire::StreamReq& request, const HostStreamDefaults& defaults,
                                  const core::fs::EnvLookup& env,
                                  const std::function<std::optional<std::uint32_t>()>& panel_refresh);

// The picture is never larger than the captured display (when its size is
// known; a size cut to it stays even, as 4:2:0 encoders need) nor than
// kMaxPictureSide on either side: a viewer cannot make the encoder reserve
// memory for a picture the screen does not have.
void cap_picture_size(RateAndSize& rs, std::optional<std::pair<std::uint32_t, std::uint32_t>> display);

// The stream start's defaults from the host's stream settings.
HostStreamDefaults host_stream_defaults(const state::StreamSettings& settings);

// What a start reads of the machine and how it starts producers; tests
// replace any of it.
struct StreamSystem {
  core::fs::EnvLookup env = core::fs::process_env;
  std::function<std::vector<capture::dxgi::OutputInfo>()> list_displays = [] { return capture::dxgi::list_outputs(); };
  std::function<std::optional<capture::dxgi::ScreenRect>(std::uint32_t)> display_rect = [](std::uint32_t i) {
    return caps::display_rect(i);
  };
  MonitorSettingsLookup monitor_settings = os_monitor_settings();
  std::function<std::string()> ffmpeg_path;  // tool_path("ffmpeg") when empty
  // The host's stream settings, read anew at every full start into the
  // session's defaults; the defaults cell as it stands when empty or none.
  std::function<std::optional<state::StreamSettings>()> stream_settings;
  process::NvencCodecs nvenc_codecs;         // caps::local_nvenc_codecs when empty
  process::ProbeCache* probe_cache = nullptr;
  std::function<std::optional<caps::LocalCaps>()> startup_record;  // none when empty
  std::function<bool(std::string_view ffmpeg)> probe_ddagrab_cuda;  // the process's once-only probe when empty
  std::function<Result<CaptureHandle, std::string>(const VideoPipelineSpec&)> start_helper = [](const VideoPipelineSpec& s) {
    return start_helper_capture(s);
  };
  std::function<Result<CaptureHandle, std::string>(const NativeCaptureConfig&)> start_native =
      [](const NativeCaptureConfig& c) { return start_native_capture(c); };
  // Whether privacy mode is in force (a host session sets privacy::in_force;
  // never when empty): then the in-process capture, which leaves the black
  // windows out, is the producer.
  std::function<bool()> privacy_in_force;
  // Runs the encoder supervisor (a thread of its own when empty).
  std::function<void(process::FallbackJob)> spawn_encoder_supervisor;
  // The video intake of media over the session; not started when empty.
  std::function<std::optional<IntakePorts>(const wire::StreamReq&)> start_video_intake;
  // Host audio, with the stream's children, the ffmpeg found, the route, the
  // request and the process of a captured window when known; no audio is
  // sent when empty.
  std::function<void(const process::ChildScope& children, const std::string& ffmpeg, const MediaRoute& route,
                     const wire::StreamReq& request, std::uint64_t sid, std::optional<std::uint32_t> target_process)>
      start_host_audio;
  // The process of a window (its _NET_WM_PID); none when it cannot be read.
  std::function<std::optional<std::uint32_t>(std::uint64_t window)> window_process = [](std::uint64_t w) {
    return platform::window_tree::os_window_tree().window_process(w);
  };
  // The host recording at every start of media over the session, once its
  // codec is chosen; the avatar job of the first stream.
  std::function<void(std::uint64_t sid, const std::string& peer, OutboundSender outbound, std::string_view codec)>
      offer_recording;
  std::function<void(OutboundSender)> avatar_job;
  StatsThread::Tick stats_tick;
};

// The parts of a host session the stream start reads and writes.
struct StreamSession {
  std::uint64_t sid = 0;
  std::string peer;
  std::string host_name;  // announced once, then empty
  std::uint64_t started_ms = 0;
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  std::shared_ptr<SenderTable> outbox = std::make_shared<SenderTable>();
  OutboundSender outbound;
  std::shared_ptr<process::UiEvents> events;
  RememberedTarget target;
  CaptureControl capture;
  StatsThread stats;
  std::shared_ptr<state::Locked<HostStreamDefaults>> defaults = std::make_shared<state::Locked<HostStreamDefaults>>();
  // Shared with the session's clean-up, which puts back what is left saved.
  std::shared_ptr<DisplayModeSlot> adaptation = std::make_shared<DisplayModeSlot>();
  DisplayModeSwitch display_mode;
  std::shared_ptr<TaskList> stream_tasks = std::make_shared<TaskList>();
  std::shared_ptr<MediaNackCell> media_nack_sender = std::make_shared<MediaNackCell>();
  process::ChildGroup encoders;
  std::shared_ptr<mode_watch::LastRequestCell> last_ffmpeg_request = std::make_shared<mode_watch::LastRequestCell>();
  bool first_stream_done = false;
  StreamSystem system;
};

namespace handlers {

// Runs to its end on the calling thread (the session's serve task).
void start_stream(StreamSession& session, wire::StreamReq request, const platform::SocketAddress& peer);

}  // namespace handlers

// The serve loop's stream start over these parts: a request without a known
// peer address is dropped.
StreamSteps stream_steps(std::shared_ptr<StreamSession> session);

}  // namespace kestrune::app::host
