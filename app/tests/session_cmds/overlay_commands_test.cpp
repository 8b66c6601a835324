// The overlay and pacing orders through the dispatcher to a real pipe and
// to real programs: the exact lines, the remembered pacing switch, a
// program that reads nothing (the writers never wait for it) and one that
// was killed.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/play/play_session.hpp"
#include "app/process/media_job.hpp"
#include "app/process/owned_child.hpp"
#include "app/session_cmds/overlay_commands.hpp"
#include "app/session_cmds/session_commands.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/descriptor.hpp"
#include "support/env.hpp"
#include "app/tests/support/dispatch.hpp"

namespace kestrune::app::session_cmds {
namespace {

namespace log = core::log;
using namespace std::chrono_literals;

// Sends overlay and pacing commands through a dispatcher and checks the text lines that reach the
// session's renderer input. The fixture registers one session under id 1; a test puts either a
// pipe it reads itself or the input of a real child process in place of that input. Each call
// waits for the command's answer before the pipe is read, so the expected lines are already there.
// The remaining tests cover a missing session, a full pipe and a dead reader, and in all of them
// the answer stays null.
constexpr auto kOverlayAnswerLimit = 10s;

class SessionOverlay : public ::testing::Test {
 protected:
  SessionOverlay() {
    // Writing to a pipe with no reader raises SIGPIPE, which by default ends the process. With it
    // ignored the write returns an error, which the test with the killed program depends on.
    core::runtime::ignore_sigpipe();
    register_session_commands(registry_, shell::AppHandle{});
    // The dispatcher gets a copy of the registry, so the commands must be registered before this
    // line. That is also why the member is an optional filled in here.
    dispatcher_.emplace(std::make_shared<const commands::Registry>(registry_), core::runtime::executor(rt_), &rt_);
    state_->sessions->with([&](state::ViewerSessions& s) { s[1] = session_; });
  }
  // The runtime is shut down before any member is destroyed, while the dispatcher, session and
  // state its work may use still exist.
  ~SessionOverlay() override { rt_.shutdown(); }

  // The session's input becomes a pipe whose other end the test reads.
  platform::OwnedFd pipe_in() {
    auto ends = platform::make_pipe();
    EXPECT_TRUE(ends.ok());
    // The session now owns the write end. The caller has to keep the returned read end, or the
    // pipe is left without a reader.
    session_->renderer_stdin->replace(std::move(ends.value().write));
    return std::move(ends.value().read);
  }
  std::string drain(const platform::OwnedFd& fd) {
    std::string out;
    std::uint8_t buf[65536];
    // With no waiting time this collects only what is in the pipe now; a failed wait counts as
    // nothing to read.
    while (platform::wait_readable(fd, 0ms).value_or(false)) {
      auto n = platform::read_some(fd, buf);
      // Zero bytes mean the write end is closed, so there is nothing more to come.
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
  }
  std::string call(const std::string& command, const std::string& args) {
    auto reply = app::testing::dispatch_command(*dispatcher_, command, args, state_);
    auto r = app::testing::reply_within(reply, kOverlayAnswerLimit);
    if (!r) throw std::runtime_error("no answer");
    // A failed answer gets a "!" in front, so comparing with "null" checks success and value at
    // once.
    return (r->ok ? "" : "!") + r->json;
  }

  core::runtime::Runtime rt_{2, 1};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(app::testing::env_of({}));
  std::shared_ptr<play::PlaySession> session_ = std::make_shared<play::PlaySession>();
  commands::Registry registry_;
  std::optional<commands::Dispatcher> dispatcher_;
};

TEST_F(SessionOverlay, EachOrderWritesItsExactLines) {
  struct Row {
    const char* command;
    std::string args;  // after the id
    std::string bytes;
  };
  // The arguments are raw strings, so their \n is a JSON escape, while in the expected bytes it is
  // a real line feed. Line feeds inside a text become spaces, which keeps each order on one line;
  // a carriage return inside stays. Banners are trimmed at both ends, Unicode spaces included, but
  // toasts are not: "  saved\n" keeps its leading spaces and gains one at the end. Any kind other
  // than the exact "engage" gives the click lines.
  const std::vector<Row> rows = {
      {"set_frame_pacing", R"("on":false)", "pace 0\n"},
      {"set_frame_pacing", R"("on":true)", "pace 1\n"},
      {"render_hint", R"("kind":"engage")", "engaged 1\nhint engage\n"},
      {"render_hint", R"("kind":"click")", "engaged 0\nhint click\n"},
      {"render_hint", R"("kind":"Engage")", "engaged 0\nhint click\n"},
      {"render_hint", R"("kind":"")", "engaged 0\nhint click\n"},
      {"render_banner", R"("text":"Paused\npress a key\n")", "banner Paused press a key\n"},
      {"render_banner", R"("text":"")", "banner \n"},
      {"render_banner", R"("text":" \t\n \r ")", "banner \n"},
      {"render_banner", R"("text":"\u00a0\u2003hi there\u00a0")", "banner hi there\n"},
      {"render_banner", R"("text":"a\r\nb")", "banner a\r b\n"},
      {"render_toast", R"("text":"  saved\n")", "toast   saved \n"},
      {"render_toast", R"("text":"a\r\nb\r\n")", "toast a\r b\r \n"},
      {"render_toast", R"("text":"\u00a0x\t")", "toast \u00a0x\t\n"},
  };
  auto out = pipe_in();
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.command) + " " + r.args);
    EXPECT_EQ(call(r.command, R"({"id":1,)" + r.args + "}"), "null");
    // Emptied after each row, so one order's lines cannot be counted for the next.
    EXPECT_EQ(drain(out), r.bytes);
  }
}

TEST_F(SessionOverlay, PacingIsRememberedAndNoSessionOrProgramIsNull) {
  // No program: the switch is still kept.
  EXPECT_EQ(call("set_frame_pacing", R"({"id":1,"on":false})"), "null");
  {
    std::scoped_lock hold(session_->view_state->mu);
    EXPECT_EQ(session_->view_state->pace, std::optional<bool>(false));
  }
  // The pipe belongs to session 1, so an order for the unknown id 9 that went to the wrong session
  // would show up in it.
  auto out = pipe_in();
  for (const auto* command : {"render_toast", "render_banner"})
    EXPECT_EQ(call(command, R"({"id":9,"text":"x"})"), "null");
  EXPECT_EQ(call("render_hint", R"({"id":9,"kind":"engage"})"), "null");
  EXPECT_EQ(call("set_frame_pacing", R"({"id":9,"on":true})"), "null");
  EXPECT_EQ(drain(out), "");
}

// A real program that never reads its input.
platform::ChildRecord overlay_deaf_program() {
  platform::SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"1000"};
  spec.input = platform::Stdio::Pipe;
  spec.output = platform::Stdio::Null;
  spec.error = platform::Stdio::Null;
  // The returned record owns the process, which sleeps far longer than a test runs, so the caller
  // has to end it with kill_and_reap.
  auto child = process::spawn_owned(std::move(spec), process::media_job());
  // ASSERT macros return without a value and so cannot be used in a function that returns one.
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

TEST_F(SessionOverlay, AProgramThatReadsNothingNeverHoldsAWriter) {
  log::CaptureSink cap;
  auto child = overlay_deaf_program();
  // Only the input moves to the session; the rest of the record stays here for the kill at the
  // end.
  session_->renderer_stdin->replace(std::move(child.input));
  const std::string text(200, 'w');
  auto slowest = 0ms;
  // Each line is 207 bytes: "toast ", 200 letters and the line feed. 5000 of them are about 1 MB,
  // while a default Linux pipe of 65,536 bytes has room for some 316, so most of the calls meet a
  // full pipe.
  for (int i = 0; i < 5000; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(call("render_toast", R"({"id":1,"text":")" + text + R"("})"), "null") << i;
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
  }
  // A writer that waited for the reader would stop at the first full pipe
  // for good, or for its own time-out; the bound only allows for a loaded machine.
  EXPECT_LT(slowest, 2000ms);
  // The pipe filled after some hundred lines; the dropped ones say so once in ten seconds.
  EXPECT_EQ(cap.count(log::Level::Warn, play::kPlayTarget, play::kRendererInputFull), 1u) << cap.dump();
  process::kill_and_reap(child);
}

TEST_F(SessionOverlay, ALineLongerThanThePipeIsDroppedWhole) {
  auto out = pipe_in();
  log::CaptureSink cap;
  // 1,048,576 letters are sixteen times the default Linux pipe size, so the line cannot fit even
  // into an empty pipe.
  const std::string huge(1 << 20, 'h');
  EXPECT_EQ(call("render_banner", R"({"id":1,"text":")" + huge + R"("})"), "null");
  // Not even the beginning may be written: without its line feed it would run into the next order
  // and spoil that one too.
  EXPECT_EQ(drain(out), "");
  EXPECT_EQ(call("render_banner", R"({"id":1,"text":"small"})"), "null");
  EXPECT_EQ(drain(out), "banner small\n");
  EXPECT_EQ(cap.count(log::Level::Warn, play::kPlayTarget, play::kRendererInputFull), 1u);
}

TEST_F(SessionOverlay, AKilledProgramIsNullAndThisProcessLives) {
  auto child = overlay_deaf_program();
  session_->renderer_stdin->replace(std::move(child.input));
  // The child held the only read end, so from here on the session's writes go to a pipe without a
  // reader.
  process::kill_and_reap(child);
  for (const auto* command : {"render_toast", "render_banner"})
    EXPECT_EQ(call(command, R"({"id":1,"text":"gone"})"), "null");
  EXPECT_EQ(call("render_hint", R"({"id":1,"kind":"engage"})"), "null");
  EXPECT_EQ(call("set_frame_pacing", R"({"id":1,"on":true})"), "null");
}

}  // namespace
}  // namespace kestrune::app::session_cmds
