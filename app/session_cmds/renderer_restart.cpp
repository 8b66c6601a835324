/*
 * Replaces the viewer program of a running play session while the session itself goes on.
 * respawn_renderer holds the session's renderer lock from start to end, copies what it needs out
 * of the session table, and does the slow work (SDP file, stopping the old process, starting the
 * new one) between table lookups. The session may end or change in those gaps, so it is looked up
 * again before the install, which is given up when it no longer matches. Until then the child
 * process and the file sit in holders that clean up on an early return. Last come the new status
 * reader and the replay of the remembered view.
 */
#include "app/session_cmds/renderer_restart.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "app/play/owned_resource.hpp"
#include "app/play/stop.hpp"
#include "app/process/media_job.hpp"
#include "app/process/tool_path.hpp"
#include "app/session_cmds/stream_controls.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::session_cmds {

namespace log = core::log;
namespace change = play::stream_settings::change;
using core::runtime::Task;
using play::OwnedResource;
using platform::ChildRecord;

namespace {

// Whatever child is still held when the holder goes away is reaped detached, so leaving the
// coroutine early does not wait for the process to end. Taking the child out, as the install does,
// cancels that.
OwnedResource<ChildRecord> program_holder(ChildRecord child) {
  return OwnedResource<ChildRecord>(std::move(child), [](ChildRecord c) { play::reap_child_detached(std::move(c)); });
}

// Removes the file unless its path was taken out first. The error code overload keeps a failed
// removal from throwing during cleanup.
OwnedResource<std::filesystem::path> file_holder(std::filesystem::path path) {
  return OwnedResource<std::filesystem::path>(std::move(path), [](std::filesystem::path p) {
    std::error_code ignored;
    std::filesystem::remove(p, ignored);
  });
}

}  // namespace

// With pace on and a rectangle at 0,0 of 1280 by 720 the result is "pace 1" and "viewrect 0 0 1280
// 720". Pace set to false still gives "pace 0"; only an unset pace gives no line. The caller must
// hold the view state's mutex, since the members are read here without locking.
std::vector<std::string> view_state_lines(const play::ViewState& copy) {
  std::vector<std::string> lines;
  if (copy.pace) lines.push_back(std::string("pace ") + (*copy.pace ? "1" : "0") + "\n");
  if (copy.view_rect) {
    const auto& r = *copy.view_rect;
    lines.push_back("viewrect " + std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.w) + " " +
                    std::to_string(r.h) + "\n");
  }
  return lines;
}

// One holding of the lock spans all lines, so another writer that takes it cannot put a line
// between them. Without a valid pipe nothing is written.
void replay_view_state(play::RendererStdin& input, const std::vector<std::string>& lines) {
  std::scoped_lock hold(input.mu);
  if (!input.pipe.valid()) return;
  for (const auto& line : lines) (void)input.write_held(line);
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<void> respawn_renderer(shell::AppHandle app, std::shared_ptr<state::AppState> state, std::uint64_t id,
                            std::string codec, RestartEnvironment env) {
  // 1, 2. One restart of a session at a time, held to the end.
  auto lock = play::with_session(*state, id, [](play::PlaySession& s) { return s.renderer_lock; });
  // The outer test is for a missing session, the inner one for a session without a renderer lock.
  if (!lock || !*lock) co_return;
  auto held = co_await (*lock)->acquire();

  // 3 to 6. Under the table's lock: the old program out, what the new one needs copied.
  struct Taken {
    bool restart = false;
    std::optional<ChildRecord> old;
    std::uint16_t port = 0;
    std::optional<std::uint64_t> parent;
    bool game_mode = false;
    play::MediaSource source;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<std::atomic<std::uint64_t>> cell;
  };
  auto looked = play::with_session(*state, id, [&](play::PlaySession& s) -> std::optional<Taken> {
    if (!s.running || !s.running->load()) return std::nullopt;
    Taken t;
    // A new cell joins the session only at the install.
    t.cell = s.id_cell ? s.id_cell : std::make_shared<std::atomic<std::uint64_t>>(id);
    t.cell->store(id);
    t.restart = s.viewer_program.has_value();
    // A session with no program still restarts when a codec is on record. With neither, the record
    // goes back with restart false and the session is left as it was, apart from the id stored in
    // an existing cell.
    if (!t.restart) {
      std::scoped_lock hold(s.renderer_codec->mu);
      t.restart = !s.renderer_codec->codec.empty();
    }
    if (!t.restart) return t;
    // Moving the program out leaves the session's slot empty, and the install later relies on
    // that: a filled slot then means somebody else put a program there.
    t.old = std::exchange(s.viewer_program, std::nullopt);
    t.port = s.video_port;
    t.parent = s.video_parent;
    t.game_mode = s.game_mode;
    t.source = s.media_source;
    t.running = s.running;
    return t;
  });
  // The outer optional is empty when the session is missing, the inner one when it is no longer
  // running.
  if (!looked || !*looked) co_return;
  Taken taken = std::move(**looked);
  // 7.
  if (!taken.restart) co_return;

  // 8.
  OwnedResource<ChildRecord> old;
  if (taken.old) old = program_holder(std::move(*taken.old));

  // 9. No SDP file: the old program goes back when nothing changed meanwhile.
  auto& folder = env.launch.folder ? *env.launch.folder : private_tmp::process_folder();
  // Written before the old program is stopped, so a failure here can still leave the old one
  // playing.
  auto written = play::write_sdp(taken.port, codec, taken.source, folder);
  if (!written) {
    play::with_session(*state, id, [&](play::PlaySession& s) {
      // Comparing the running pointers tells the same session from a later one under the same id,
      // which a test of the id alone could not. If any condition fails, the holder keeps the old
      // program and reaps it on return.
      if (s.running == taken.running && s.running->load() && !s.viewer_program && old.holds())
        s.viewer_program = old.take();
      return true;
    });
    co_return;
  }
  // 10.
  auto sdp = file_holder(*written);

  // 11. Killing and waiting blocks: the blocking pool does it, this task waits.
  if (old.holds()) {
    // The job shares ownership of the record, so the record stays alive for the blocking thread
    // even if this coroutine's frame goes first.
    auto child = std::make_shared<ChildRecord>(std::move(*old.take()));
    auto stop = [child] {
      process::kill_and_reap(*child);
      *child = ChildRecord{};
    };
    try {
      co_await core::runtime::run_blocking(std::move(stop));
    } catch (const std::exception&) {
      co_return;
    }
  }
  // Runs also when there was no old program to stop, and before the running flag is read again, so
  // a session ended inside it stops the restart there.
  if (env.after_stop) env.after_stop();

  // 12.
  if (!taken.running->load()) co_return;

  // 13.
  const bool pace = play::pace_from_env(env.launch.env);
  const std::string program =
      env.launch.tool_path ? env.launch.tool_path("kestrune-render") : process::tool_path("kestrune-render");

  // 14.
  auto parent = taken.parent;
  // The parent recorded in the session wins over the main window. With neither, no new program is
  // started, though the old one is already gone.
  if (!parent) parent = env.launch.main_window ? env.launch.main_window(app) : session_windows::main_window_hwnd(app);
  if (!parent) {
    log::warn(kSessionCmdsTarget, kRespawnFailed, {{"id", id}, {"codec", codec}});
    co_return;
  }

  // 15.
  auto& job = env.launch.job ? *env.launch.job : process::media_job();
  auto started = play::renderer_args(program, sdp.get(), *parent, taken.game_mode, pace, job);
  if (!started) {
    log::warn(kSessionCmdsTarget, kRespawnFailed, {{"id", id}, {"codec", codec}});
    co_return;
  }

  // 16.
  platform::OwnedFd input = std::move(started->input);
  platform::OwnedFd output = std::move(started->output);
  auto fresh = program_holder(std::move(*started));

  // 17, 18. Installed only into the same session, still running, with no other program.
  struct Installed {
    std::shared_ptr<play::RendererStdin> input;
    std::shared_ptr<play::ViewState> view;
    std::shared_ptr<std::atomic<bool>> key_wanted;
  };
  auto installed = play::with_session(*state, id, [&](play::PlaySession& s) -> std::optional<Installed> {
    if (s.running != taken.running || !s.running->load() || s.viewer_program) return std::nullopt;
    s.viewer_program = fresh.take();
    // The pipe is swapped inside the existing input object, so code that already shares that
    // object reaches the new program without another lookup.
    s.renderer_stdin->replace(std::move(input));
    // The path must be copied to the temp file list before take() empties the holder on the next
    // line.
    s.temp_files->push(sdp.get());
    s.sdp_path = sdp.take();
    s.id_cell = taken.cell;
    {
      std::scoped_lock hold(s.renderer_codec->mu);
      s.renderer_codec->codec = codec;
    }
    return Installed{s.renderer_stdin, s.view_state, s.key_wanted};
  });
  if (!installed || !*installed) {
    // The holders kill the new program and delete its file.
    input.reset();
    output.reset();
    co_return;
  }
  const auto& in = **installed;

  // 19.
  if (output.valid()) {
    render_stats::NeedKey need_key;
    // The callback keeps its own share of the flag, so it can outlive the session. Without a flag
    // it stays empty.
    if (in.key_wanted) need_key = [wanted = in.key_wanted] { wanted->store(true); };
    render_stats::spawn_reader(app, id, std::move(output), taken.cell, env.launch.engage, std::move(need_key));
  }

  // 20. The view state, then the input, one lock after the other.
  std::vector<std::string> lines;
  {
    std::scoped_lock hold(in.view->mu);
    lines = view_state_lines(*in.view);
  }
  replay_view_state(*in.input, lines);

  // 21.
  log::info(kSessionCmdsTarget, kRendererRespawned, {{"id", id}, {"codec", codec}, {"respawned", true}});
}

Task<Result<void, std::string>> set_play_codec(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                               std::uint64_t id, std::string codec, RestartEnvironment env) {
  // Named first: GCC 12 mishandles a braced temporary inside co_await.
  StreamSettingsChange switched = change::Codec{codec};
  // The change carries its own copy of the codec, since the string is moved into the restart
  // afterwards. If queuing fails, the running program is not touched.
  auto queued = co_await send_stream_change(state, id, std::move(switched));
  if (!queued) co_return kestrune::err(std::move(queued).error());
  co_await respawn_renderer(std::move(app), std::move(state), id, std::move(codec), std::move(env));
  co_return Result<void, std::string>{};
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::session_cmds
