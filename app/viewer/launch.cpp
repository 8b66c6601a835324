/*
 * Starts the local player of a play session by picking a UDP port, having an SDP file written for
 * it, and trying kestrune-render inside the main window before ffplay in a window of its own. The
 * steps depend on one another: the port goes into the SDP file, and the file's path goes to
 * whichever player is tried. A started child ends up in the start-up guard, while the renderer's
 * input pipe moves into RendererStdin, whose mutex serialises writers with the replacement of the
 * pipe. A step that fails ends the launch with the outcome filled in as far as it got.
 */
#include "app/viewer/launch.hpp"

#include "app/kbdhook/engage.hpp"
#include "app/process/tool_path.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/rate_limit.hpp"
#include "platform/clock.hpp"
#include "platform/udp.hpp"

namespace kestrune::app::session_windows {

// A handle of 0 counts as no window, so a caller that gets a value can rely on it being nonzero.
std::optional<std::uint64_t> main_window_hwnd(const shell::AppHandle& app) {
  if (!app.shell) return std::nullopt;
  auto window = app.shell->window("main");
  if (!window) return std::nullopt;
  auto handle = window->native_handle();
  if (!handle || *handle == 0) return std::nullopt;
  return *handle;
}

}  // namespace kestrune::app::session_windows

namespace kestrune::app::play {

namespace log = core::log;

// The line feed is joined to the text first so that both go out in one all-or-nothing write:
// "stop" is sent as the five bytes "stop\n" and cannot lose its ending.
Result<void, std::error_code> RendererStdin::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  return write_text(text);
}

// Takes mu, which is not recursive; a caller that already holds it must use write_held instead.
Result<void, std::error_code> RendererStdin::write_text(std::string_view text) {
  std::scoped_lock hold(mu);
  return write_held(text);
}

Result<void, std::error_code> RendererStdin::write_held(std::string_view text) {
  // This is also the answer before the first replace, when no program has been attached yet.
  if (!pipe.valid()) return err(std::make_error_code(std::errc::broken_pipe));
  // A short finish only: the room was there when the write began.
  auto wrote = platform::write_whole_or_nothing(pipe, as_bytes(text), std::chrono::milliseconds(20));
  // An error from the write is passed on as it is; a false result without an error means the text
  // was dropped, which the caller sees as "try again".
  if (!wrote) return err(wrote.error());
  if (*wrote) return {};
  // The record carries the size and not the text. dropped_ is used under mu here, as write_held
  // requires the caller to hold it.
  log::warn_limited(dropped_, kPlayTarget, kRendererInputFull, {{"bytes", text.size()}},
                    platform::system_clock().now());
  return err(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void RendererStdin::replace(platform::OwnedFd next) {
  // Set before the pipe is published below, so no writer can meet it in blocking mode. An invalid
  // descriptor is accepted too and makes later writes answer broken_pipe.
  if (next.valid()) (void)platform::set_nonblocking(next);
  // Declared outside the locked block so that the old descriptor is destroyed after mu is
  // released, and writers do not wait for that.
  platform::OwnedFd previous;
  {
    std::scoped_lock hold(mu);
    previous = std::exchange(pipe, std::move(next));
  }
}

// Binding to port 0 lets the system choose, and the choice is then read back from the socket. A
// source with a direct host is probed on all IPv4 addresses, others on loopback alone, because a
// port can be free on one and taken on the other.
std::optional<std::uint16_t> pick_udp_port(const MediaSource& source) {
  auto socket = platform::open_udp(platform::IpFamily::V4);
  if (!socket) return std::nullopt;
  const auto address = source.direct_host ? platform::IpAddress::any_v4() : platform::IpAddress::loopback_v4();
  if (!(*socket)->bind({address, 0})) return std::nullopt;
  auto local = (*socket)->local_endpoint();
  if (!local || local->port == 0) return std::nullopt;
  return local->port;
}

LaunchOutcome launch_viewer(const shell::AppHandle& app, const LaunchRequest& request, startup::StartupGuard& guard,
                            RendererStdin& renderer_stdin, RendererCodec& renderer_codec,
                            const LaunchEnvironment& environment) {
  LaunchOutcome outcome;
  // A null pointer or empty function in the environment selects the process-wide default, so a
  // test can replace one piece and keep the rest.
  auto& job = environment.job ? *environment.job : process::media_job();
  auto& folder = environment.folder ? *environment.folder : private_tmp::process_folder();
  auto find = [&](std::string_view name) {
    return environment.tool_path ? environment.tool_path(name) : process::tool_path(name);
  };

  const auto port = pick_udp_port(request.source);
  if (!port) return outcome;
  auto sdp = write_sdp(*port, request.codec, request.source, folder);
  if (!sdp) return outcome;
  // Handed to the guard before any player is tried, so a shutdown after a failure further down
  // still deletes the file.
  guard.temp_files()->push(*sdp);
  outcome.sdp_path = *sdp;

  outcome.video_parent = environment.main_window ? environment.main_window(app)
                                                 : session_windows::main_window_hwnd(app);
  const bool pace = pace_from_env(environment.env);

  if (outcome.video_parent) {
    auto child = renderer_args(find("kestrune-render"), *sdp, *outcome.video_parent, request.game_mode, pace, job);
    if (child) {
      if (child->output.valid()) {
        render_stats::NeedKey need_key;
        // The lambda owns a share of the flag, because the reader thread can go on calling it
        // after the request is gone.
        if (request.key_wanted) need_key = [wanted = request.key_wanted] { wanted->store(true); };
        // A click into the video engages the keyboard capture.
        render_stats::Engage engage = environment.engage;
        if (!engage) engage = [](const shell::AppHandle& a) { kbdhook::engage(a); };
        // The output pipe moves to the reader here and the input pipe to renderer_stdin below;
        // both must be taken before the child itself is moved into the guard.
        render_stats::spawn_reader(app, request.session_id, std::move(child->output), nullptr, std::move(engage),
                                   std::move(need_key));
      }
      if (child->input.valid()) renderer_stdin.replace(std::move(child->input));
      // Logged before the move on the next step, which leaves child without its process.
      log::info(kPlayTarget, kRendererSpawned, {{"pid", child->process->id()}, {"port", *port}});
      guard.put_child(startup::kRendererSlot, std::move(*child));
      outcome.video_port = *port;
      // The codec is recorded only once the renderer is running; the ffplay path leaves the
      // previous value alone.
      std::scoped_lock hold(renderer_codec.mu);
      renderer_codec.codec = request.codec;
      return outcome;
    }
  } else {
    log::warn(kPlayTarget, kNoMainWindow);
  }

  // Reached both without a main window and when the renderer did not start. In the second case
  // video_parent stays set, so it alone does not tell which player is running.
  auto fallback = spawn_fallback_player(find("ffplay"), *sdp, job);
  if (!fallback) {
    log::error(kPlayTarget, kNoRenderer);
    // The outcome has an sdp_path but no video_port here, which tells the caller that no player
    // was started.
    return outcome;
  }
  log::warn(kPlayTarget, kFallbackStarted, {{"pid", fallback->process->id()}, {"port", *port}});
  guard.put_child(startup::kFallbackSlot, std::move(*fallback));
  outcome.video_port = *port;
  return outcome;
}

}  // namespace kestrune::app::play
