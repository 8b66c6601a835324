// The play start's launch of its local player with fake programs where the
// tool search finds them (a fake viewer program that records its command
// line, answers its input and writes status lines; a fake ffplay), and with
// Debian's own ffplay on a private X server.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/process/owned_child.hpp"
#include "app/process/tool_path.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "app/viewer/launch.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/proc.hpp"
#include "common/testing/stdin_pipe.hpp"
#include "common/testing/child.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/env.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::play {
namespace {

namespace stdfs = std::filesystem;
namespace log = core::log;
using namespace std::chrono_literals;

// The execute permission is needed as well as the #! line, or the launch could not start the file
// as a program.
void script(const stdfs::path& p, const std::string& body) {
  testing::put(p, "#!/bin/sh\n" + body);
  stdfs::permissions(p, stdfs::perms::owner_all);
}

// The condition is tested before the clock, so it runs at least once and once more after the last
// sleep. Use it for results of other processes or threads, which come at no fixed moment.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One launch's surroundings: a private folder with fake tools, and the guard, input and codec
// objects that launch_viewer fills. The members depend on their order, as tools and folder are
// both derived from root.
struct Fixture {
  stdfs::path root = testing::test_dir();
  stdfs::path tools = root / "tools";
  private_tmp::Folder folder{testing::env_of({{"KESTRUNE_HOME", (root / "home").string()}})};
  testing::SimApp app{{"play-dims", "play-decoder"}};
  startup::StartupGuard guard{{}, std::nullopt};
  RendererStdin renderer_stdin;
  RendererCodec renderer_codec;

  Fixture() {
    // The fake viewer program: its command line into a file, one status
    // line at once, and one for every input line it gets.
    script(tools / "kestrune-render",
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (root / "argv").string() + "'\n"
           "echo 'kestrune-render(win): started' >&2\n"
           "echo 'vidsink-dims 640x480'\n"
           "while read line; do printf '%s\\n' \"$line\" >> '" + (root / "stdin").string() + "'; "
           "echo \"vidsink-dec $line\"; done\n");
    // The version probe exits at once and leaves no files. The streams file is written before the
    // argv file, so a complete argv means the streams can be read too. The links are read through
    // $$, the shell's own process, because readlink's own output is a pipe here. exec keeps the
    // same process id for the sleep.
    script(tools / "ffplay", "case \"$*\" in *-version*) exit 0;; esac\n"
           "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" > '" +
               (root / "ffplay-streams").string() + "'\n"
           "printf '%s\\n' \"$@\" > '" + (root / "ffplay-argv").string() + "'\nexec sleep 1000\n");
    // Without this, writing to the input of a program that has ended would kill the test by signal
    // instead of giving an error.
    core::runtime::ignore_sigpipe();
    // The tool folder is a setting of the whole process, so the destructor takes it back before
    // the next test.
    process::register_resource_dir(tools);
  }
  ~Fixture() { process::register_resource_dir(std::nullopt); }

  // An empty window stands for a shell without a main window, which leads to the ffplay path. The
  // lambda copies the value, as it is called after this function has returned. The folder is
  // passed by pointer and must outlive the launch.
  LaunchEnvironment environment(std::optional<std::uint64_t> window, std::string pace = "off") {
    LaunchEnvironment e;
    e.main_window = [window](const shell::AppHandle&) { return window; };
    e.folder = &folder;
    e.env = testing::env_of({{std::string(kPaceEnv), pace}});
    return e;
  }
  // The session id 5 set here is the first number in the event payloads checked later.
  LaunchOutcome launch(LaunchEnvironment e, std::string codec = "h264") {
    LaunchRequest request;
    request.session_id = 5;
    request.codec = std::move(codec);
    return launch_viewer(app.handle(), request, guard, renderer_stdin, renderer_codec, e);
  }
  std::vector<std::string> lines(const stdfs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Looking at the list means taking it, so the files are pushed back afterwards. Otherwise the
  // guard would no longer delete the SDP file at the end.
  std::string sdp_path() {
    auto files = guard.temp_files()->take();
    EXPECT_EQ(files.size(), 1u);
    auto p = files.empty() ? std::string() : files[0].string();
    for (auto& f : files) guard.temp_files()->push(f);
    return p;
  }
};

TEST(LaunchTest, WithTheMainWindowTheViewerProgramStartsWithItsCommandLineAndChannels) {
  Fixture f;
  log::CaptureSink cap;
  auto outcome = f.launch(f.environment(6699), "hevc");
  ASSERT_TRUE(outcome.video_port.has_value()) << cap.dump();
  EXPECT_EQ(outcome.video_parent, std::optional<std::uint64_t>(6699));
  ASSERT_TRUE(f.guard.holds_child(startup::kRendererSlot));
  EXPECT_FALSE(f.guard.holds_child(startup::kFallbackSlot));
  const auto sdp = f.sdp_path();
  // The file must name the very port the launch reports, since that is how the player learns where
  // to listen.
  EXPECT_EQ(testing::slurp(sdp), sdp_text(*outcome.video_port, "hevc"));
  {
    // The codec is shared state with its own mutex, so it is read under the lock.
    std::scoped_lock hold(f.renderer_codec.mu);
    EXPECT_EQ(f.renderer_codec.codec, "hevc");
  }
  const auto* rec = &cap;
  ASSERT_TRUE(rec->contains(log::Level::Info, kPlayTarget, kRendererSpawned,
                            {{"port", std::to_string(*outcome.video_port)}}))
      << cap.dump();

  // The status reader reads its output; a line written to its input comes back.
  ASSERT_TRUE(f.app.wait_for(1));
  // The fake answers each input line with "vidsink-dec" and that line, so "probe" comes back as
  // the second event and proves both channels at once.
  ASSERT_TRUE(f.renderer_stdin.write_line("probe").ok());
  ASSERT_TRUE(f.app.wait_for(2));
  const auto events = f.app.events();
  EXPECT_EQ(events[0].first, "play-dims");
  EXPECT_EQ(events[0].second, "[5,640,480]");
  EXPECT_EQ(events[1].first, "play-decoder");
  EXPECT_EQ(events[1].second, "[5,\"probe\",\"na\"]");
  // 0x1a2b is 6699, the window handle, written in hex. The file is complete by now, because the
  // fake writes it before the status line behind the first event.
  EXPECT_EQ(f.lines(f.root / "argv"),
            (std::vector<std::string>{sdp, "--wid", "0x1a2b", "--mode", "remote", "--pace", "off"}));
  // The fake stores the line before it echoes it, so after the second event no waiting is needed
  // here.
  EXPECT_EQ(f.lines(f.root / "stdin"), (std::vector<std::string>{"probe"}));
  // Its error output reaches the log.
  EXPECT_TRUE(eventually([&] { return cap.contains(log::Level::Warn, "kestrune_render", "kestrune-render(win): started"); }));

  // The guard ends it; then its input is an ordinary error.
  auto cleanup = f.guard.shutdown();
  ASSERT_TRUE(cleanup.has_value());
  // The program ends in its own time after the shutdown, so the first writes may still succeed;
  // the check waits for the one that fails.
  EXPECT_TRUE(eventually([&] { return !f.renderer_stdin.write_line("after").ok(); }));
  EXPECT_TRUE(eventually([&] { return !stdfs::exists(sdp); }));
}

// ffplay leads a process group of its own: neither the program's input (a
// terminal would stop it) nor its output is ffplay's.
TEST(LaunchTest, WithoutTheMainWindowFfplayStartsWithTheWarning) {
  Fixture f;
  log::CaptureSink cap;
  kestrune::testing::StdinPipe input;  // what a player that inherits would show
  ASSERT_TRUE(input.ok());
  auto outcome = f.launch(f.environment(std::nullopt));
  ASSERT_TRUE(outcome.video_port.has_value());
  EXPECT_FALSE(outcome.video_parent.has_value());
  EXPECT_TRUE(f.guard.holds_child(startup::kFallbackSlot));
  EXPECT_FALSE(f.guard.holds_child(startup::kRendererSlot));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kPlayTarget, kNoMainWindow));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kPlayTarget, kFallbackStarted,
                           {{"port", std::to_string(*outcome.video_port)}}))
      << cap.dump();
  const auto sdp = f.sdp_path();
  // The file exists as soon as the shell opens it, before its lines are written. So this waits for
  // some content, and the check below waits for the full number of lines.
  ASSERT_TRUE(eventually([&] { return stdfs::exists(f.root / "ffplay-argv") && !f.lines(f.root / "ffplay-argv").empty(); }));
  auto argv = f.lines(f.root / "ffplay-argv");
  // The fake ffplay takes any option, so the probe found "-hwaccel".
  auto want = fallback_command_line(sdp, true);
  EXPECT_TRUE(eventually([&] { argv = f.lines(f.root / "ffplay-argv"); return argv.size() == want.size(); }));
  EXPECT_EQ(argv, want);
  EXPECT_EQ(testing::slurp(f.root / "ffplay-streams"), "/dev/null /dev/null\n");
  // No viewer program was started, so there is no input to write to and the call gives an error.
  EXPECT_FALSE(f.renderer_stdin.write_line("nobody").ok());
}

TEST(LaunchTest, BothProgramsFailingIsOneErrorAndTheStartGoesOn) {
  Fixture f;
  stdfs::remove(f.tools / "kestrune-render");
  stdfs::remove(f.tools / "ffplay");
  log::CaptureSink cap;
  auto e = f.environment(6699);
  // Names the removed files directly, so that an ffplay installed on the machine cannot be found
  // in their place.
  e.tool_path = [&](std::string_view name) { return (f.tools / std::string(name)).string(); };
  auto outcome = f.launch(e);
  EXPECT_FALSE(outcome.video_port.has_value());
  // The parent window is still reported although nothing plays in it; a missing port is what marks
  // the failure.
  EXPECT_EQ(outcome.video_parent, std::optional<std::uint64_t>(6699));
  EXPECT_EQ(cap.count(log::Level::Error, kPlayTarget, kNoRenderer), 1u);
  // One line in total under this target, so the two failed programs do not each add their own.
  EXPECT_EQ(cap.of_target(kPlayTarget).size(), 1u) << cap.dump();
  EXPECT_FALSE(f.guard.holds_child(startup::kRendererSlot));
  EXPECT_FALSE(f.guard.holds_child(startup::kFallbackSlot));
  // The SDP file is still the guard's to delete.
  EXPECT_EQ(f.guard.temp_files()->take().size(), 1u);
}

TEST(LaunchTest, WithoutAnSdpFileNothingStartsAndNothingIsLogged) {
  Fixture f;
  // The runtime folder cannot be made under a file.
  testing::put(f.root / "blocked", "a file");
  private_tmp::Folder blocked(testing::env_of({{"KESTRUNE_HOME", (f.root / "blocked").string()}}));
  log::CaptureSink cap;
  auto e = f.environment(6699);
  e.folder = &blocked;
  auto outcome = f.launch(e);
  EXPECT_FALSE(outcome.video_port.has_value());
  // Unlike the case where both programs fail, the parent is not reported either: without the SDP
  // file the launch ends before that.
  EXPECT_FALSE(outcome.video_parent.has_value());
  EXPECT_TRUE(cap.of_target(kPlayTarget).empty()) << cap.dump();
  EXPECT_FALSE(stdfs::exists(f.root / "argv"));
  EXPECT_FALSE(stdfs::exists(f.root / "ffplay-argv"));
  EXPECT_TRUE(f.guard.temp_files()->take().empty());
}

TEST(LaunchTest, TheMainWindowHandleIsTheShellsOwn) {
  testing::SimApp app({});
  // Before a window labelled "main" is open there is no handle at all, rather than a zero that
  // could be passed on as a window.
  EXPECT_FALSE(session_windows::main_window_hwnd(app.handle()).has_value());
  platform::webview::WindowConfig c;
  c.label = "main";
  ASSERT_TRUE(app.sim.open_window(c));
  auto handle = session_windows::main_window_hwnd(app.handle());
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(*handle, app.sim.window("main")->native_handle().value());
}

TEST(LaunchTest, DebiansFfplayKeepsRunningOnTheSdpFile) {
  if (std::system("command -v ffplay >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffplay is not installed";
  auto server = kestrune::testing::Xvfb::start();
  if (!server) GTEST_SKIP() << server.error();
  const char* old = std::getenv("DISPLAY");
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", (*server)->display_name().c_str(), 1);
  Fixture f;
  // With the fake gone from the resource folder, the tool search goes on to the installed ffplay.
  stdfs::remove(f.tools / "ffplay");
  log::CaptureSink cap;
  auto outcome = f.launch(f.environment(std::nullopt));
  ASSERT_TRUE(outcome.video_port.has_value()) << cap.dump();
  ASSERT_TRUE(f.guard.holds_child(startup::kFallbackSlot));
  // It listens on the SDP file's port and is still there.
  EXPECT_TRUE(eventually([&] { return kestrune::testing::udp_port_bound(*outcome.video_port); }, 15000ms))
      << cap.dump();
  // Takes the child out of the guard to look at its process, so from here the test is responsible
  // for ending it.
  auto child = f.guard.take_child(startup::kFallbackSlot);
  // If the process cannot be asked, value_or(true) counts it as ended, so the check fails rather
  // than passing without an answer.
  EXPECT_FALSE(child->process->has_exited().value_or(true)) << cap.dump();
  // The log line about the missing option is expected just when the installed ffplay lacks it, so
  // the test holds for either build.
  if (!ffplay_offers_hwaccel("ffplay")) {
    EXPECT_EQ(cap.count(log::Level::Info, kPlayTarget, kNoHwaccel), 1u);
  }
  process::OwnedChild end(std::move(*child));
  if (old) ::setenv("DISPLAY", saved.c_str(), 1); else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace kestrune::app::play

namespace kestrune::app::play {
namespace {

// The real viewer program, started by the launch in a window of a private X
// server, fed by ffmpeg on the SDP file's port: its status lines become the
// session's events.
TEST(LaunchTest, TheRealViewerProgramPlaysAndItsStatusLinesBecomeEvents) {
  const stdfs::path viewer = stdfs::path(KESTRUNE_BINARY_DIR) / "kestrune-render" / "kestrune-render";
  if (!stdfs::exists(viewer)) GTEST_SKIP() << "kestrune-render is not built in " << viewer.parent_path();
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  auto server = kestrune::testing::Xvfb::start();
  if (!server) GTEST_SKIP() << server.error();
  auto x = kestrune::testing::XClient::connect((*server)->display_name());
  ASSERT_NE(x, nullptr);
  // This window is the viewer's parent. An X server destroys a client's windows when its
  // connection closes, so x has to stay open while the viewer plays.
  const auto parent = x->create_window(0, 0, 640, 360, {.title = "main"});
  ASSERT_NE(parent, 0u);
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", (*server)->display_name().c_str(), 1);

  Fixture f;
  stdfs::remove(f.tools / "kestrune-render");
  // The link takes the fake's place under the same name, so the real program is found by the
  // ordinary tool search.
  stdfs::create_symlink(viewer, f.tools / "kestrune-render");
  // Kept to the end of the process: the status reader may still be handing
  // over the program's last lines when the test ends. Held by a static, so the
  // leak checker sees it reachable.
  static testing::SimApp* const world = new testing::SimApp({"play-dims", "play-decoder", "play-ready", "play-vstats"});
  auto& app = *world;
  LaunchRequest request;
  request.session_id = 9;
  request.codec = "h264";
  auto e = f.environment(parent, "on");
  auto outcome = launch_viewer(app.handle(), request, f.guard, f.renderer_stdin, f.renderer_codec, e);
  ASSERT_TRUE(outcome.video_port.has_value());
  ASSERT_TRUE(f.guard.holds_child(startup::kRendererSlot));
  const auto port = *outcome.video_port;
  // The sender starts after the port is bound, because UDP packets sent to a port nobody holds are
  // simply lost, and with them the start of the stream.
  ASSERT_TRUE(eventually([&] { return kestrune::testing::udp_port_bound(port); }, 15000ms))
      << "the viewer never bound its port";
  // The test picture is 640x360, the size expected in the play-dims event below. -re sends it at
  // its real rate instead of as fast as it can be encoded.
  auto sender = kestrune::testing::Child::spawn(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
       "testsrc2=size=640x360:rate=30", "-c:v", "libx264", "-tune", "zerolatency", "-f", "rtp",
       "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1200"},
      {}, (f.root / "ffmpeg.log").string());
  ASSERT_TRUE(sender.running());
  // An empty payload matches any body. That is used for play-decoder, whose text depends on the
  // decoder in use.
  auto has = [&](const std::string& event, const std::string& payload) {
    for (const auto& [name, body] : app.events()) {
      if (name == event && (payload.empty() || body == payload)) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return has("play-ready", "9"); }, 30000ms)) << testing::slurp(f.root / "ffmpeg.log");
  // Not waited for: the size and the decoder are expected to be reported by the time play-ready
  // arrives.
  EXPECT_TRUE(has("play-dims", "[9,640,360]"));
  EXPECT_TRUE(has("play-decoder", ""));
  sender.stop();
  auto cleanup = f.guard.shutdown();
  ASSERT_TRUE(cleanup.has_value());
  // join is a coroutine, so it runs on the runtime's executor while the test thread waits on a
  // future, for ten seconds at most.
  auto done = boost::asio::co_spawn(core::runtime::executor(), cleanup->join(), boost::asio::use_future);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  if (old) ::setenv("DISPLAY", saved.c_str(), 1); else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace kestrune::app::play
