// The viewer program's restart for a codec switch, measured from the call
// to the new program installed in the session (old one stopped, SDP file
// written, new one started into a window on a private Xvfb, its status
// reader started, the view state told again), beside the plain work it
// stands on: killing and reaping the previous program and starting the same
// kestrune-render with the same arguments, directly, in the same run. The
// rounds alternate so a busy machine slows both alike; figures from a
// shared machine are indicative only. Target: ours at 0.50x the raw speed
// or better, and its p95 under 400 ms (display switches may come that often).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/play/play_session.hpp"
#include "app/process/media_job.hpp"
#include "app/process/owned_child.hpp"
#include "app/session_cmds/renderer_restart.hpp"
#include "app/state/app_state.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/runtime.hpp"

// Last: its macros (Bool, Status) would rename words in the headers above.
#include <X11/Xlib.h>

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr int kRounds = 30;
constexpr std::uint64_t kId = 1;
constexpr double kTarget = 0.50;
constexpr double kP95LimitMs = 400;

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

core::fs::EnvLookup env_of(std::string home) {
  return [home](std::string_view name) -> std::optional<std::string> {
    if (name == "KESTRUNE_HOME") return home;
    if (name == "KESTRUNE_PACE") return std::string("off");
    return std::nullopt;
  };
}

}  // namespace

int main() {
  core::runtime::ignore_sigpipe();
  const std::string program = KESTRUNE_RENDER_PROGRAM;
  auto server = testing::Xvfb::start({});
  if (!server) {
    std::printf("ratio: viewer program restart: not measured (%s)\n", server.error().c_str());
    return 0;
  }
  ::setenv("DISPLAY", (*server)->display_name().c_str(), 1);
  ::Display* display = ::XOpenDisplay((*server)->display_name().c_str());
  if (!display) {
    std::printf("ratio: viewer program restart: not measured (no X display)\n");
    return 0;
  }
  const ::Window parent = ::XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1280, 720, 0, 0, 0);
  ::XMapWindow(display, parent);
  ::XSync(display, False);

  const stdfs::path root = stdfs::temp_directory_path() / ("kestrune-restart-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(root / "home");
  app::private_tmp::Folder folder(env_of((root / "home").string()));
  core::runtime::Runtime rt{2, 2};

  auto state = app::state::AppState::create(env_of((root / "home").string()));
  auto session = std::make_shared<app::play::PlaySession>();
  session->video_port = 41999;
  session->video_parent = parent;
  {
    std::scoped_lock hold(session->renderer_codec->mu);
    session->renderer_codec->codec = "h264";
  }
  {
    std::scoped_lock hold(session->view_state->mu);
    session->view_state->pace = true;
    session->view_state->view_rect = app::play::ViewRect{0, 40, 1280, 680};
  }
  state->sessions->with([&](app::state::ViewerSessions& s) { s[kId] = session; });

  app::session_cmds::RestartEnvironment env;
  env.launch.tool_path = [program](std::string_view) { return program; };
  env.launch.folder = &folder;
  env.launch.env = env_of((root / "home").string());

  auto sdp = app::play::write_sdp(41998, "h264", {}, folder);
  if (!sdp) {
    std::printf("ratio: viewer program restart: not measured (no SDP file)\n");
    return 0;
  }
  // The raw side's own previous program.
  auto raw_start = [&] {
    platform::SpawnSpec spec;
    spec.program = program;
    spec.args = app::play::renderer_command_line(*sdp, parent, false, false);
    spec.input = platform::Stdio::Pipe;
    spec.output = platform::Stdio::Null;
    spec.error = platform::Stdio::Null;
    spec.no_window = true;
    auto child = platform::os_child_processes().spawn(spec);
    if (!child) std::abort();
    return std::move(child).value();
  };
  auto raw = raw_start();
  const char* codecs[] = {"h264", "h265"};

  std::vector<double> ours_ms, raw_ms;
  for (int round = 0; round < kRounds + 2; ++round) {
    const auto t0 = Clock::now();
    auto done = boost::asio::co_spawn(
        core::runtime::executor(rt),
        app::session_cmds::respawn_renderer({}, state, kId, codecs[round % 2], env), boost::asio::use_future);
    done.get();
    const auto t1 = Clock::now();
    if (!session->viewer_program) {
      std::printf("ratio: viewer program restart: not measured (the restart did not install a program)\n");
      return 1;
    }
    const auto t2 = Clock::now();
    app::process::kill_and_reap(raw);
    raw = raw_start();
    const auto t3 = Clock::now();
    // The first rounds warm the page cache and the pools.
    if (round < 2) continue;
    ours_ms.push_back(ms_of(t1 - t0));
    raw_ms.push_back(ms_of(t3 - t2));
  }
  app::process::kill_and_reap(raw);
  if (session->viewer_program) app::process::kill_and_reap(*session->viewer_program);

  const double ours50 = percentile(ours_ms, 0.5), raw50 = percentile(raw_ms, 0.5);
  const double ours95 = percentile(ours_ms, 0.95);
  const double ratio = raw50 / ours50;
  std::printf("viewer program restart: ours p50 %.2f ms p95 %.2f ms; raw kill and start p50 %.2f ms p95 %.2f ms (%d rounds)\n",
              ours50, ours95, raw50, percentile(raw_ms, 0.95), kRounds);
  std::printf("ratio: viewer program restart: %.2fx as fast (target %.2fx) %s\n", ratio, kTarget,
              ratio >= kTarget ? "met" : "NOT met");
  std::printf("viewer program restart p95: %.2f ms (limit %.0f ms) %s\n", ours95, kP95LimitMs,
              ours95 < kP95LimitMs ? "met" : "NOT met");
  ::XCloseDisplay(display);
  std::error_code ignored;
  stdfs::remove_all(root, ignored);
  return 0;
}
