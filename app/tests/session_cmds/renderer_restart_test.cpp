// The viewer program's restart with a fake kestrune-render that records its
// command line and every input line under its own process id: the view
// state told again, the SDP file of the session's media source, the failures
// on each road, a session that stops or is replaced meanwhile, and two
// codec switches at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/play/play_session.hpp"
#include "app/process/media_job.hpp"
#include "app/session_cmds/overlay_commands.hpp"
#include "app/session_cmds/renderer_restart.hpp"
#include "app/session_cmds/session_commands.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::session_cmds {
namespace {

namespace stdfs = std::filesystem;
namespace log = core::log;
using namespace std::chrono_literals;

// The same id is written out by hand in the JSON arguments {"id":4,...}, in the log field "4" and
// in the event text "[4,640,480]", so another value here means changing those texts too.
constexpr std::uint64_t kRestartId = 4;
constexpr std::uint16_t kRestartPort = 41234;

// Tries the condition before it looks at the clock, so one that already holds succeeds even with a
// zero limit. Running out of time gives false, not a test failure, so callers wrap the call in
// EXPECT_TRUE.
template <class F>
bool restart_eventually(F condition, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A file that is not there yet gives an empty list, because the failed open makes the first
// getline false. That lets the tests poll the output of a program that has not written anything so
// far.
std::vector<std::string> restart_lines(const stdfs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Signal 0 delivers nothing and just asks whether the process exists. The test for pid > 0 comes
// first because kill takes zero and negative numbers as process groups. A killed child that nobody
// has reaped still counts as alive, so false for a killed child means that it was reaped as well.
bool restart_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0 && stdfs::exists("/proc/" + std::to_string(pid)); }

// Holds one session under kRestartId and an environment that points at the fake program. A test
// may call start_first to have a program to replace, then respawn, which runs the restart on the
// runtime's threads and blocks until it ends. Because of that blocking, plain session fields can
// be read between restarts without a lock; the parts that carry their own mutex are locked.
class RendererRestart : public ::testing::Test {
 protected:
  RendererRestart() {
    core::runtime::ignore_sigpipe();
    stdfs::create_directories(tools);
    // The $$ stands outside the single quotes, so the shell puts its own process id there: process
    // 123 writes to run.123, where run_dir looks. The arguments are written one to a line before
    // the size line goes out. Once its input closes, the script turns into a long sleep under the
    // same process id, so closing the input does not end it and it has to be killed.
    testing::put(tools / "kestrune-render",
                 "#!/bin/sh\nd='" + root.string() + "/run.'$$\nmkdir -p \"$d\"\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/argv\"\n"
                 "echo 'vidsink-dims 640x480'\n"
                 "while read line; do printf '%s\\n' \"$line\" >> \"$d/stdin\"; done\nexec sleep 1000\n");
    stdfs::permissions(tools / "kestrune-render", stdfs::perms::owner_all);
    env.launch.tool_path = [t = tools](std::string_view name) { return (t / std::string(name)).string(); };
    env.launch.main_window = [](const shell::AppHandle&) { return std::optional<std::uint64_t>(); };
    env.launch.folder = &folder;
    env.launch.env = testing::env_of({{std::string(play::kPaceEnv), "off"}});
    // The test keeps the receiving end, where the session's hold task would be. It can read the
    // changes a command queued, and dropping it closes the channel.
    auto [tx, rx] = core::runtime::make_channel<play::stream_settings::StreamSettingsChange>(play::kSettingsQueueCapacity);
    changes = std::move(rx);
    session->settings_queue = std::move(tx);
    session->video_port = kRestartPort;
    // 6699 is 0x1a2b in hexadecimal (4096 + 2560 + 32 + 11), the form in which the restarted
    // program's command line carries it behind --wid.
    session->video_parent = 6699;
    {
      std::scoped_lock hold(session->renderer_codec->mu);
      session->renderer_codec->codec = "h264";
    }
    state->sessions->with([&](state::ViewerSessions& s) { s[kRestartId] = session; });
  }
  ~RendererRestart() override {
    // Each restarted program's status reader is a detached thread that emits
    // its size line through `app`: let those emits land before `app` goes.
    app.wait_for(status_readers, 3s);
    if (session->viewer_program) process::kill_and_reap(*session->viewer_program);
    // The state and session members are declared after rt and are destroyed before it, so the
    // workers are stopped here while both still exist.
    rt.shutdown();
  }

  // The session's first program, as the play start leaves it.
  int start_first() {
    auto sdp = play::write_sdp(kRestartPort, "h264", session->media_source, folder);
    EXPECT_TRUE(sdp.ok());
    auto child = play::renderer_args((tools / "kestrune-render").string(), *sdp, 6699, false, false);
    EXPECT_TRUE(child.has_value());
    session->renderer_stdin->replace(std::move(child->input));
    session->temp_files->push(*sdp);
    session->sdp_path = *sdp;
    // The id has to be read before the next step moves the child into the session.
    const int pid = static_cast<int>(child->process->id());
    session->viewer_program = std::move(*child);
    EXPECT_TRUE(restart_eventually([&] { return stdfs::exists(run_dir(pid) / "argv"); }));
    return pid;
  }
  stdfs::path run_dir(int pid) const { return root / ("run." + std::to_string(pid)); }
  // Counts the programs started so far, running or dead, because a run directory stays after its
  // program has ended. The comparison adds 0 or 1 for each entry.
  std::size_t runs() const {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(root)) n += e.path().filename().string().starts_with("run.");
    return n;
  }
  // Returns whole paths, so comparing two sets shows whether the same files are there and not just
  // the same number.
  std::set<std::string> sdp_files() {
    std::set<std::string> out;
    auto dir = folder.dir();
    if (!dir) return out;
    for (const auto& e : stdfs::directory_iterator(*dir))
      if (e.path().extension() == ".sdp") out.insert(e.path().string());
    return out;
  }
  // Live processes started from this test's fake program.
  std::size_t fake_processes() const {
    std::size_t n = 0;
    const auto program = (tools / "kestrune-render").string();
    for (const auto& e : stdfs::directory_iterator("/proc")) {
      const auto name = e.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream in(e.path() / "cmdline");
      // The arguments are separated by zero bytes, so the file is read as raw bytes and searched
      // as one string. A process that ended since the listing gives an empty text and is not
      // counted.
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      n += cmdline.find(program) != std::string::npos;
    }
    return n;
  }
  // Looks the session up in the map instead of using the session member, so it follows a replaced
  // entry. An unknown session and a session without a program both give 0, which is no valid child
  // id.
  int current_pid() {
    return play::with_session(*state, kRestartId, [](play::PlaySession& s) {
             return s.viewer_program ? static_cast<int>(s.viewer_program->process->id()) : 0;
           }).value_or(0);
  }
  void respawn(std::string codec, RestartEnvironment e) {
    const int before = current_pid();
    auto done = boost::asio::co_spawn(core::runtime::executor(rt),
                                      respawn_renderer(app.handle(), state, kRestartId, std::move(codec), std::move(e)),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
    // Only a restart that left a new program in place is counted, since the destructor waits for
    // one size event for each counted one; counting a failed restart would make it wait out its
    // whole limit.
    if (const int now = current_pid(); now != 0 && now != before) ++status_readers;
  }
  void respawn(std::string codec) { respawn(std::move(codec), env); }

  stdfs::path root = testing::test_dir();
  stdfs::path tools = root / "tools";
  private_tmp::Folder folder{testing::env_of({{"KESTRUNE_HOME", (root / "home").string()}})};
  testing::SimApp app{{"play-dims"}};
  core::runtime::Runtime rt{2, 1};
  std::shared_ptr<state::AppState> state = state::AppState::create(testing::env_of({}));
  std::shared_ptr<play::PlaySession> session = std::make_shared<play::PlaySession>();
  core::runtime::Receiver<play::stream_settings::StreamSettingsChange> changes;
  RestartEnvironment env;
  std::size_t status_readers = 0;
};

// The rows run one after another on the same session: the first starts a program by hand, and each
// later row replaces the program that the row before left. The view state is set anew in each row,
// and a part that is not set must produce no line at all.
TEST_F(RendererRestart, TheNewProgramIsToldItsViewAgainInOrder) {
  struct Row {
    std::string name;
    std::optional<bool> pace;
    std::optional<play::ViewRect> rect;
    std::vector<std::string> told;
  };
  const std::vector<Row> rows = {
      {"pace and rectangle", false, play::ViewRect{0, 40, 1280, 680}, {"pace 0", "viewrect 0 40 1280 680"}},
      {"a rectangle with negative corners", std::nullopt, play::ViewRect{-8, -4, 100, 50}, {"viewrect -8 -4 100 50"}},
      {"pacing on", true, std::nullopt, {"pace 1"}},
      {"nothing set", std::nullopt, std::nullopt, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::CaptureSink cap;
    const int old_pid = current_pid() ? current_pid() : start_first();
    const auto first_sdp = *session->sdp_path;
    {
      std::scoped_lock hold(session->view_state->mu);
      session->view_state->pace = r.pace;
      session->view_state->view_rect = r.rect;
    }
    respawn("h265");
    const int pid = current_pid();
    ASSERT_NE(pid, 0) << cap.dump();
    EXPECT_NE(pid, old_pid);
    EXPECT_TRUE(restart_eventually([&] { return !restart_alive(old_pid); }));
    EXPECT_TRUE(cap.contains(log::Level::Info, kSessionCmdsTarget, kRendererRespawned,
                             {{"id", "4"}, {"codec", "h265"}, {"respawned", "true"}}))
        << cap.dump();
    // A probe after the replay: it arrives right after the replayed lines, and nothing else before it.
    write_renderer_command(*state, kRestartId, renderer_command::Toast{"probe"});
    auto expected = r.told;
    expected.push_back("toast probe");
    // The lines arrive with a delay, so the test waits for their number first and then compares
    // the whole list, which also fixes the order. In the first row that is pace 0, viewrect 0 40
    // 1280 680, toast probe.
    EXPECT_TRUE(restart_eventually([&] { return restart_lines(run_dir(pid) / "stdin").size() >= expected.size(); }));
    EXPECT_EQ(restart_lines(run_dir(pid) / "stdin"), expected);
    // The command line, the new SDP file kept with the first one.
    ASSERT_TRUE(session->sdp_path.has_value());
    EXPECT_NE(*session->sdp_path, first_sdp);
    EXPECT_EQ(restart_lines(run_dir(pid) / "argv"),
              (std::vector<std::string>{session->sdp_path->string(), "--wid", "0x1a2b", "--mode", "remote", "--pace",
                                        "off"}));
    EXPECT_EQ(testing::slurp(*session->sdp_path), play::sdp_text(kRestartPort, "h265"));
    {
      std::scoped_lock hold(session->temp_files->mu);
      ASSERT_GE(session->temp_files->paths.size(), 2u);
      EXPECT_EQ(session->temp_files->paths.back(), *session->sdp_path);
      EXPECT_TRUE(stdfs::exists(first_sdp));
    }
    std::scoped_lock hold(session->renderer_codec->mu);
    EXPECT_EQ(session->renderer_codec->codec, "h265");
  }
  ASSERT_TRUE(session->id_cell);
  EXPECT_EQ(session->id_cell->load(), kRestartId);
  // The new programs' status reader reports under the session's id.
  EXPECT_TRUE(app.wait_for(1));
  EXPECT_EQ(app.events()[0].second, "[4,640,480]");
}

TEST_F(RendererRestart, TheSdpFileHasTheFormOfTheSessionsMediaSource) {
  struct Row {
    std::string name;
    play::MediaSource source;
    std::string listen_line;
  };
  for (const auto& r : std::vector<Row>{{"relayed", {}, "c=IN IP4 127.0.0.1\r\n"},
                                        {"straight from the host", {std::string("127.0.0.2")}, "a=source-filter: incl IN IP4 * 127.0.0.2\r\n"}}) {
    SCOPED_TRACE(r.name);
    session->media_source = r.source;
    respawn("av1");
    ASSERT_TRUE(session->sdp_path.has_value());
    const auto text = testing::slurp(*session->sdp_path);
    EXPECT_EQ(text, play::sdp_text(kRestartPort, "av1", r.source));
    // The comparison with sdp_text shows that the session's source was passed on; this looks for
    // the one line that tells the two forms apart, without relying on sdp_text.
    EXPECT_NE(text.find(r.listen_line), std::string::npos) << text;
  }
}

TEST_F(RendererRestart, NoProgramButACodecStartsOneAndAFailedStartIsLoggedAndMended) {
  log::CaptureSink cap;
  auto broken = env;
  broken.launch.tool_path = [r = root](std::string_view) { return (r / "no-such-program").string(); };
  respawn("h264", broken);
  EXPECT_EQ(current_pid(), 0);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kSessionCmdsTarget, kRespawnFailed, {{"id", "4"}, {"codec", "h264"}}))
      << cap.dump();
  // The failed start has to take its own SDP file away again.
  EXPECT_TRUE(sdp_files().empty());
  // Lines to a session without a program are lost without a word.
  write_renderer_command(*state, kRestartId, renderer_command::Banner{"lost"});
  respawn("h264");
  const int pid = current_pid();
  ASSERT_NE(pid, 0) << cap.dump();
  EXPECT_EQ(cap.count(log::Level::Info, kSessionCmdsTarget, kRendererRespawned), 1u);
  EXPECT_EQ(sdp_files().size(), 1u);
}

TEST_F(RendererRestart, NoParentWindowIsTheSameWarning) {
  log::CaptureSink cap;
  start_first();
  session->video_parent.reset();
  respawn("h264");
  // The failure comes after the old program was stopped, so, unlike a failed SDP write, it leaves
  // the session with no program.
  EXPECT_EQ(current_pid(), 0);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kSessionCmdsTarget, kRespawnFailed)) << cap.dump();
  EXPECT_EQ(sdp_files().size(), 1u);  // the first one only
}

// The new SDP file is written before the old program is stopped, so after a failure there the
// viewer keeps its program. Neither the success message nor the start failure is logged on this
// road.
TEST_F(RendererRestart, AnSdpFileThatCannotBeWrittenKeepsTheOldProgram) {
  log::CaptureSink cap;
  const int pid = start_first();
  private_tmp::Folder failing(
      private_tmp::Place{[](const core::fs::EnvLookup&) -> Result<stdfs::path, std::error_code> {
                           return kestrune::err(std::make_error_code(std::errc::read_only_file_system));
                         },
                         "tmp"},
      testing::env_of({}));
  auto e = env;
  e.launch.folder = &failing;
  respawn("h265", e);
  EXPECT_EQ(current_pid(), pid);
  EXPECT_TRUE(restart_alive(pid));
  EXPECT_EQ(cap.count(log::Level::Info, kSessionCmdsTarget, kRendererRespawned), 0u);
  EXPECT_EQ(cap.count(log::Level::Warn, kSessionCmdsTarget, kRespawnFailed), 0u);
}

// The after_stop hook runs between the end of the old program and the start of the new one, a
// moment in which a session can be stopped or its map entry replaced. The first round clears
// running there, the second puts another session under the same id.
TEST_F(RendererRestart, AStopOrAReplacementWhileTheOldProgramStopsLeavesNothingBehind) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "stopped");
    log::CaptureSink cap;
    session->running->store(true);
    const int old_pid = start_first();
    // Taken after start_first, so it holds the old program's file: equality later means that the
    // new file was removed and the old one kept.
    const auto before = sdp_files();
    auto other = std::make_shared<play::PlaySession>();
    auto e = env;
    e.after_stop = [&] {
      if (!replaced) {
        session->running->store(false);
        return;
      }
      state->sessions->with([&](state::ViewerSessions& s) { s[kRestartId] = other; });
    };
    respawn("h265", e);
    EXPECT_FALSE(restart_alive(old_pid));
    EXPECT_FALSE(session->viewer_program.has_value());
    EXPECT_FALSE(other->viewer_program.has_value());
    EXPECT_EQ(sdp_files(), before);
    EXPECT_EQ(cap.count(log::Level::Info, kSessionCmdsTarget, kRendererRespawned), 0u);
    if (replaced) {
      // The new program was started for the replaced entry and killed again.
      EXPECT_TRUE(restart_eventually([&] { return fake_processes() == 0; })) << fake_processes();
      state->sessions->with([&](state::ViewerSessions& s) { s[kRestartId] = session; });
    } else {
      EXPECT_EQ(fake_processes(), 0u);
    }
  }
}

// With neither a codec nor a program there is nothing to restart, and that is no failure: no run
// directory appears and nothing is logged. A codec alone would be enough to start a program.
TEST_F(RendererRestart, ASessionWithoutCodecOrProgramIsNeverRestarted) {
  log::CaptureSink cap;
  {
    std::scoped_lock hold(session->renderer_codec->mu);
    session->renderer_codec->codec.clear();
  }
  respawn("h264");
  EXPECT_EQ(current_pid(), 0);
  EXPECT_EQ(runs(), 0u);
  EXPECT_TRUE(cap.records().empty()) << cap.dump();
}

// Either switch may come first, so the test expects no fixed order. It takes the order from the
// log and requires the stored codec and the SDP file to match the last restart: if the log says
// h265, then av1, both must be av1.
TEST_F(RendererRestart, TwoCodecSwitchesAtOnceRunInTurnAndTheLastStays) {
  log::CaptureSink cap;
  start_first();
  commands::Registry registry;
  register_session_commands(registry, app.handle(), env);
  commands::Dispatcher dispatcher(std::make_shared<const commands::Registry>(registry), core::runtime::executor(rt), &rt);
  std::vector<std::future<std::string>> answers;
  for (const auto* codec : {"h265", "av1"}) {
    auto done = std::make_shared<std::promise<std::string>>();
    answers.push_back(done->get_future());
    commands::Invoke inv;
    inv.command = "set_play_codec";
    inv.args = std::string(R"({"id":4,"codec":")") + codec + R"("})";
    inv.state = state;
    inv.reply = commands::Responder("set_play_codec", [done](bool, std::string json) { done->set_value(std::move(json)); });
    ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
  }
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(a.get(), "null");
  }
  std::set<std::string> queued;
  while (auto c = changes.try_receive()) queued.insert(std::get<play::stream_settings::change::Codec>(*c).name);
  EXPECT_EQ(queued, (std::set<std::string>{"h265", "av1"}));
  std::vector<std::string> order;
  for (const auto& r : cap.records())
    if (r.message == kRendererRespawned) order.push_back(r.field("codec").value_or(""));
  ASSERT_EQ(order.size(), 2u) << cap.dump();
  {
    std::scoped_lock hold(session->renderer_codec->mu);
    EXPECT_EQ(session->renderer_codec->codec, order.back());
  }
  ASSERT_TRUE(session->sdp_path.has_value());
  EXPECT_EQ(testing::slurp(*session->sdp_path), play::sdp_text(kRestartPort, order.back()));
  // One program left: the one of the restart that ran last.
  EXPECT_TRUE(restart_eventually([&] { return fake_processes() == 1; })) << fake_processes();
}

TEST_F(RendererRestart, ScreenAdaptationQueuesItsChangeAndRestartsOnlyWithACodec) {
  log::CaptureSink cap;
  commands::Registry registry;
  register_session_commands(registry, app.handle(), env);
  commands::Dispatcher dispatcher(std::make_shared<const commands::Registry>(registry), core::runtime::executor(rt), &rt);
  auto call = [&](const std::string& args) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    commands::Invoke inv;
    inv.command = "set_play_adapt";
    inv.args = args;
    inv.state = state;
    // A failed command is marked with a leading exclamation mark, so one string comparison checks
    // both the outcome and the text.
    inv.reply = commands::Responder("set_play_adapt", [done](bool ok, std::string json) { done->set_value((ok ? "" : "!") + json); });
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
    return answer.get();
  };
  using play::stream_settings::change::Adapt;
  // Takes one change from the queue. An empty result means a change without a size; a missing
  // change fails the test here, since the result alone could not tell the two apart.
  auto next_size = [&] {
    auto c = changes.try_receive();
    EXPECT_TRUE(c.has_value());
    return c ? std::get<Adapt>(*c).size : std::nullopt;
  };
  // On with a size, the pacing switch set by its command: one change, a restart that tells the switch again.
  const int old_pid = start_first();
  // The line reaches the first program; the kept switch is what the new one must hear.
  set_frame_pacing(*state, kRestartId, false);
  EXPECT_EQ(call(R"({"id":4,"w":1280,"h":720,"on":true})"), "null");
  EXPECT_EQ(next_size(), (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{1280u, 720u}}));
  const int pid = current_pid();
  ASSERT_NE(pid, 0);
  EXPECT_NE(pid, old_pid);
  EXPECT_TRUE(restart_eventually([&] { return restart_lines(run_dir(pid) / "stdin").size() >= 1; }));
  EXPECT_EQ(restart_lines(run_dir(pid) / "stdin"), (std::vector<std::string>{"pace 0"}));
  // A zero side or off: no size.
  EXPECT_EQ(call(R"({"id":4,"w":1280,"h":0,"on":true})"), "null");
  EXPECT_EQ(next_size(), std::nullopt);
  EXPECT_EQ(call(R"({"id":4,"w":1280,"h":720,"on":false})"), "null");
  EXPECT_EQ(next_size(), std::nullopt);
  // Three so far: the call with 1280x720, the one with height 0 and the one with on false.
  EXPECT_EQ(cap.count(log::Level::Info, kSessionCmdsTarget, kRendererRespawned), 3u);
  // No codec and no program: the change goes, nothing restarts.
  if (session->viewer_program) process::kill_and_reap(*session->viewer_program);
  session->viewer_program.reset();
  {
    std::scoped_lock hold(session->renderer_codec->mu);
    session->renderer_codec->codec.clear();
  }
  EXPECT_EQ(call(R"({"id":4,"w":640,"h":360,"on":true})"), "null");
  EXPECT_TRUE(next_size().has_value());
  EXPECT_EQ(current_pid(), 0);
  EXPECT_EQ(cap.count(log::Level::Info, kSessionCmdsTarget, kRendererRespawned), 3u);
  // The hold task gone: the session is not found, not a closed channel.
  changes = {};
  // With the receiver dropped, this command answers just as it does for the unknown id 5 in the
  // next step.
  EXPECT_EQ(call(R"({"id":4,"w":640,"h":360,"on":true})"), R"(!"session not found")");
  EXPECT_EQ(call(R"({"id":5,"w":640,"h":360,"on":true})"), R"(!"session not found")");
}

TEST_F(RendererRestart, ACodecSwitchForAnUnknownIdStartsNothing) {
  auto done = boost::asio::co_spawn(core::runtime::executor(rt), set_play_codec(app.handle(), state, 77, "h265", env),
                                    boost::asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "session not found");
  EXPECT_EQ(runs(), 0u);
}

}  // namespace
}  // namespace kestrune::app::session_cmds
