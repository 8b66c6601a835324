#pragma once
// What the host tells about a stream: the status line and its pieces, the
// display's rotation, the bitrate notice, the "session" event of kind
// "stream", the announcements of a session's first stream, and the thread
// that refreshes the status line with the encode time while a capture handle
// runs. Every message is offered to the session's outbound queue without
// waiting; a full or closed queue drops it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/process/encoder_fallback.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"
#include "platform/display_modes.hpp"

namespace kestrune::app::host {

inline constexpr std::string_view kHandlersTarget = "kestrune_app::host::handlers";
inline constexpr std::string_view kFpsRequestedKey = "stream.fpsRequested";
inline constexpr std::string_view kHostRotateEnv = "KESTRUNE_HOST_ROTATE";
inline constexpr std::chrono::milliseconds kStatsPeriod{500};

using core::pipeline::EncoderBackend;
using core::pipeline::VideoCodec;

// "H.264", "H.265", "AV1".
std::string_view codec_display_name(VideoCodec codec);

struct StreamStats {
  process::HostLinePieces pieces;  // codec, resolution, rate, Mbit/s
  std::string text;
};

StreamStats compose_stream_stats(VideoCodec codec, EncoderBackend family, std::uint32_t height,
                                 std::uint32_t requested_height, std::uint32_t fps, std::uint32_t wanted_fps,
                                 std::uint32_t bitrate_kbps);

// A decimal number that fits 32 bits, with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The settings of a monitor by name (the primary one without a name).
using MonitorSettingsLookup =
    std::function<std::optional<platform::capture::MonitorSettings>(std::optional<std::string_view>)>;
MonitorSettingsLookup os_monitor_settings();

// KESTRUNE_HOST_ROTATE modulo 360 when it parses, else the display's own
// orientation (0 when it cannot be read).
std::uint32_t display_rotation(std::optional<std::string_view> device, const core::fs::EnvLookup& env,
                               const MonitorSettingsLookup& settings);

// Nothing for a bitrate of 0.
void send_host_rate(OutboundSender& outbound, std::uint32_t kbps, bool restart);

// The "session" event {kind "stream", peer, sid, detail}.
void emit_stream_event(process::UiEvents* events, std::string_view peer, std::uint64_t sid, std::string_view detail);

// What a session's first stream start announces with.
struct FirstStreamParts {
  SessionRegistry* registry = nullptr;
  SenderTable* outbox = nullptr;
  OutboundSender* outbound = nullptr;
  std::uint64_t sid = 0;
  std::string peer;
  std::uint64_t started_ms = 0;
  // Taken out; empty afterwards.
  std::string* host_name = nullptr;
  // The avatar job, when its feature is there.
  std::function<void()> avatar_job;
};

void announce_first_stream(FirstStreamParts& parts, const core::service::wire::StreamReq& request);

// A reader of one of a capture handle's cells.
using CellReader = std::function<std::uint32_t()>;

// The session's statistics thread: a new one stops the one before.
class StatsThread {
 public:
  StatsThread() = default;
  ~StatsThread();
  StatsThread(const StatsThread&) = delete;
  StatsThread& operator=(const StatsThread&) = delete;

  // Every period: ends when told or when the queue is closed, skips while
  // the encode time is 0, else sends the line with the time.
  // `tick` blocks for one period (500 ms when empty).
  using Tick = std::function<void()>;
  void spawn(CellReader encode_us, std::string line, OutboundSender outbound, Tick tick = {});
  // Tells the running thread to end (it is not waited for).
  void stop();
  bool active() const { return token_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> token_;
};

}  // namespace kestrune::app::host
