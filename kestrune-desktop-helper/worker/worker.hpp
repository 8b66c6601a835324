#pragma once
// A worker: this executable started by the service for one application. It
// serves exactly one connection from exactly that application on its own
// pipe, capturing (in process or through ffmpeg) or injecting input, and
// ends when the connection ends or misbehaves, when the application ends or
// when the service sets its cancel event.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "kestrune-capture/capture/capture_handle.hpp"
#include "kestrune-desktop-helper/error.hpp"
#include "kestrune-desktop-helper/reply.hpp"
#include "kestrune-desktop-helper/request.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"
#include "kestrune-desktop-helper/worker/ffmpeg_capture.hpp"
#include "platform/input.hpp"
#include "platform/pipe.hpp"

namespace kestrune::desktop_helper::worker {

inline constexpr std::string_view kInvalidWorkerPipe = "invalid worker pipe";
inline constexpr std::string_view kWrongSession = "worker is in the wrong session";
inline constexpr std::size_t kEndpointMin = 26;
inline constexpr std::size_t kEndpointMax = 96;
inline constexpr auto kConnectWait = std::chrono::seconds(10);
inline constexpr auto kConnectPoll = std::chrono::milliseconds(10);
inline constexpr auto kRequestWait = std::chrono::seconds(5);

// The event file of a cancel event name ("Global\" dropped) in the service folder.
std::filesystem::path event_path(const std::filesystem::path& service_folder, std::string_view event_name);

struct Deps {
  security::System system;
  platform::PipeSystem& pipes;
  std::filesystem::path service_folder;
  platform::input::InputSystem& input;
  platform::capture::Desktops* desktops = &platform::capture::os_desktops();
  // The in-process pipeline's start; empty: the capture library's.
  std::function<Result<capture::CaptureHandle>(const capture::CaptureConfig&)> start_pipeline;
  FfmpegDeps ffmpeg;
};

using CaptureSession = std::variant<std::monostate, capture::CaptureHandle, std::unique_ptr<FfmpegCapture>>;

Result<CaptureSession> start_capture(const CaptureStart& request, Deps& deps);
Reply state_reply(const CaptureSession& session);

Result<void> run(std::string_view endpoint, std::uint32_t app_pid, std::uint32_t session, Deps& deps);

}  // namespace kestrune::desktop_helper::worker
