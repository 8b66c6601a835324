#pragma once
// Starting the local player of a play session: a free UDP port, the SDP
// file, kestrune-render in a child window of the main window (its status
// reader on its output, its input kept for line commands), else an ffplay
// window. Whatever starts goes into the start-up guard; no failure here
// fails the play start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/process/media_job.hpp"
#include "app/shell/app_handle.hpp"
#include "app/process/private_tmp.hpp"
#include "app/viewer/startup_guard.hpp"
#include "app/viewer/status_reader.hpp"
#include "app/viewer/viewer_program.hpp"
#include "common/result.hpp"
#include "kestrune-core/log/rate_limit.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::app::session_windows {

// The X11 id of the window "main"; nothing while it is not open.
std::optional<std::uint64_t> main_window_hwnd(const shell::AppHandle& app);

}  // namespace kestrune::app::session_windows

namespace kestrune::app::play {

inline constexpr std::string_view kRendererSpawned = "native renderer (kestrune-render) spawned";
inline constexpr std::string_view kNoMainWindow = "native render skipped: main window HWND unavailable";
inline constexpr std::string_view kFallbackStarted = "kestrune-render failed → ffplay fallback window";
inline constexpr std::string_view kNoRenderer = "both kestrune-render and ffplay failed to spawn — no video renderer";

inline constexpr std::string_view kRendererInputFull = "viewer program input full: line dropped";
// Repeats of that warning for one session.
inline constexpr std::chrono::seconds kRendererInputFullInterval{10};

// The viewer program's standard input, shared by every writer of line
// commands. The pipe does not block: a program that stops reading must not
// stall the writers (some hold the main thread), so a text goes whole when
// the pipe has room for all of it and is dropped otherwise.
struct RendererStdin {
  std::mutex mu;
  platform::OwnedFd pipe;  // guarded by mu

  // One whole line (its line feed added) under the lock; an exited program or a full pipe is an ordinary error.
  Result<void, std::error_code> write_line(std::string_view line);
  // `text` as it is, whole or not at all, under the lock.
  Result<void, std::error_code> write_text(std::string_view text);
  // The same with `mu` already held by the caller, for several lines that must stay together.
  Result<void, std::error_code> write_held(std::string_view text);
  void replace(platform::OwnedFd next);

 private:
  core::log::RateLimit dropped_{kRendererInputFullInterval, 1};
};

struct RendererCodec {
  std::mutex mu;
  std::string codec;  // guarded by mu
};

// A UDP port the system hands out on that address, free again on return.
std::optional<std::uint16_t> pick_udp_port(const MediaSource& source = {});

struct LaunchRequest {
  std::uint64_t session_id = 0;
  std::string codec;
  bool game_mode = false;
  MediaSource source;
  // Set when the viewer program says it needs a key picture; none: not heard.
  std::shared_ptr<std::atomic<bool>> key_wanted;
};

struct LaunchOutcome {
  std::optional<std::uint16_t> video_port;   // when a player was started
  std::optional<std::uint64_t> video_parent;  // the main window, when it was found
  std::optional<std::filesystem::path> sdp_path;  // the file the player was started with
};

// What the launch reaches outside itself (replaceable in tests).
struct LaunchEnvironment {
  std::function<std::string(std::string_view)> tool_path;  // process::tool_path when empty
  std::function<std::optional<std::uint64_t>(const shell::AppHandle&)> main_window;  // main_window_hwnd when empty
  process::MediaJob* job = nullptr;                          // the process's when null
  private_tmp::Folder* folder = nullptr;                     // the process's when null
  core::fs::EnvLookup env = core::fs::process_env;
  render_stats::Engage engage;
};

LaunchOutcome launch_viewer(const shell::AppHandle& app, const LaunchRequest& request, startup::StartupGuard& guard,
                            RendererStdin& renderer_stdin, RendererCodec& renderer_codec,
                            const LaunchEnvironment& environment = {});

}  // namespace kestrune::app::play
