// Real pseudo terminals: sh and stty on a pty whose child is forked on a
// job's spawning thread; each wait is bounded by a deadline of its own.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/sim/pty.hpp"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;

// Everything the console prints until its output ends (bounded by the child's
// own short life).
std::string read_to_end(pty::Reader& reader) {
  std::string out;
  std::uint8_t buf[pty::kReadMax + 100];
  while (true) {
    auto n = reader.read(buf);
    if (!n || *n == 0) break;
    EXPECT_LE(*n, pty::kReadMax);
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto j = os_child_processes().create_job();
    ASSERT_TRUE(j.ok());
    job_ = std::move(j).value();
    starter_ = [this](const SpawnSpec& s) { return job_->spawn(s); };
  }

  std::unique_ptr<pty::Child> start(pty::Console& console, const std::string& script) {
    SpawnSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script};
    auto child = console.start(s, starter_);
    EXPECT_TRUE(child.ok()) << (child ? "" : child.error().to_string());
    return child ? std::move(child).value() : nullptr;
  }

  std::unique_ptr<ProcessJob> job_;
  pty::ChildStarter starter_;
};

TEST_F(PtyTest, TheChildSeesTheSizeAndTheTerminalAsItsOwn) {
  struct Case {
    std::uint16_t cols, rows;
    std::string size;
  };
  for (const auto& c : {Case{80, 24, "24 80"}, Case{0, 0, "1 1"}, Case{200, 3, "3 200"}}) {
    SCOPED_TRACE(c.size);
    auto console = pty::os_pty().open(c.cols, c.rows);
    ASSERT_TRUE(console.ok());
    auto reader = (*console)->clone_reader();
    ASSERT_TRUE(reader.ok());
    // The shell leads its own session on the terminal: its sid is its pid.
    auto child = start(**console, "stty size; ps -o sid= -p $$ | tr -d ' '; echo pid=$$");
    ASSERT_TRUE(child);
    const std::string out = read_to_end(**reader);
    EXPECT_NE(out.find(c.size + "\r\n"), std::string::npos) << out;
    const std::string pid = std::to_string(child->pid());
    EXPECT_NE(out.find(pid + "\r\npid=" + pid), std::string::npos) << out;
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0);
  }
}

TEST_F(PtyTest, TheChildStartsAsTheJobStartsEveryChild) {
  // The started program reads its own state (no shell between: a shell
  // blocks signals of its own around its forks).
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"grep", {"-E", "^(SigBlk|SigIgn):", "/proc/self/status"},
       {"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}, {}},
      // Only the terminal on 0, 1 and 2, and ls's own look at the folder.
      {"ls", {"-1", "/proc/self/fd"}, {"0\r\n1\r\n2\r\n3\r\n"}, {"4\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto console = pty::os_pty().open(80, 24);
    ASSERT_TRUE(console.ok());
    auto reader = (*console)->clone_reader();
    ASSERT_TRUE(reader.ok());
    // This process blocks a signal of its own; it does not reach the child.
    sigset_t block, old;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    SpawnSpec s;
    s.program = c.program;
    s.args = c.args;
    auto child = (*console)->start(s, starter_);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(child.ok());
    const std::string out = read_to_end(**reader);
    for (const auto& p : c.present) EXPECT_NE(out.find(p), std::string::npos) << out;
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << out;
    EXPECT_TRUE((*child)->wait().ok());
  }
}

TEST_F(PtyTest, AResizeReachesTheChildAndInputIsWrittenWhole) {
  auto console = pty::os_pty().open(80, 24);
  ASSERT_TRUE(console.ok());
  auto reader = (*console)->clone_reader();
  auto writer = (*console)->take_writer();
  ASSERT_TRUE(reader.ok() && writer.ok());
  auto child = start(**console, "stty -echo; read go; stty size; read line; echo \"got:${#line}\"");
  ASSERT_TRUE(child);
  ASSERT_TRUE((*console)->resize(132, 50).ok());
  const std::string line(3000, 'x');
  ASSERT_TRUE((*writer)->write_all(as_bytes("go\n" + line + "\n")).ok());
  const std::string out = read_to_end(**reader);
  EXPECT_NE(out.find("50 132\r\n"), std::string::npos) << out;
  // A canonical line is cut at the terminal's limit of 4095 bytes; 3000 fit.
  EXPECT_NE(out.find("got:3000"), std::string::npos) << out;
  EXPECT_TRUE(child->wait().ok());
}

TEST_F(PtyTest, DroppingTheConsoleEndsAReaderThatABackgroundJobKeepsWaiting) {
  auto console = pty::os_pty().open(80, 24);
  ASSERT_TRUE(console.ok());
  auto reader = (*console)->clone_reader();
  ASSERT_TRUE(reader.ok());
  // The grandchild holds the terminal open after its parent ends (it
  // ignores the hang-up the end of the session leader sends).
  auto child = start(**console, "trap '' HUP; sleep 30 & echo \"bg=$!.\"");
  ASSERT_TRUE(child);
  std::string first;
  std::uint8_t buf[64];
  while (first.find('.') == std::string::npos) {
    auto n = (*reader)->read(buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    first.append(reinterpret_cast<const char*>(buf), *n);
  }
  const auto at = first.find("bg=");
  ASSERT_NE(at, std::string::npos) << first;
  const pid_t grandchild = std::stoi(first.substr(at + 3));
  EXPECT_TRUE(child->wait().ok());
  std::atomic<bool> ended{false};
  std::thread t([&] {
    while (true) {
      auto n = (*reader)->read(buf);
      if (!n || *n == 0) break;
    }
    ended = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended.load());  // the sleep keeps the output open
  console->reset();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended.load());
  t.join();
  ::kill(grandchild, SIGKILL);
}

TEST_F(PtyTest, TheKillerHangsUpAndKillsWhatIgnoresTheHangUpAfterTheGrace) {
  struct Case {
    std::string script;
    std::optional<int> signal;
    bool after_grace;
  };
  for (const auto& c : {Case{"echo ready; sleep 30", SIGHUP, false},
                        Case{"trap '' HUP; echo ready; sleep 30", SIGKILL, true}}) {
    SCOPED_TRACE(c.script);
    auto console = pty::os_pty().open(80, 24);
    ASSERT_TRUE(console.ok());
    auto reader = (*console)->clone_reader();
    ASSERT_TRUE(reader.ok());
    auto child = start(**console, c.script);
    ASSERT_TRUE(child);
    std::uint8_t buf[64];
    ASSERT_TRUE((*reader)->read(buf).ok());
    auto killer = child->killer();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(killer->kill().ok());
    EXPECT_TRUE(killer->kill().ok());  // a repeat does nothing more
    auto status = child->wait();
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->signal, c.signal);
    if (c.after_grace) {
      EXPECT_GE(took, pty::kHangupGrace - 50ms);
      EXPECT_LT(took, pty::kHangupGrace + 1500ms);
    } else {
      EXPECT_LT(took, 1500ms);
    }
    // Once reaped, a kill touches nobody.
    EXPECT_TRUE(killer->kill().ok());
  }
}

TEST_F(PtyTest, AProgramThatCannotStartIsAStartErrorAndFailuresCanBeInjected) {
  auto console = pty::os_pty().open(80, 24);
  ASSERT_TRUE(console.ok());
  SpawnSpec s;
  s.program = "/nonexistent/shell";
  auto child = (*console)->start(s, starter_);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().code, ENOENT);
  // The child side went with the attempt.
  EXPECT_FALSE((*console)->start(s, starter_).ok());

  sim::SimPty sim;
  sim.fail(sim::PtyStep::Open, OsError::from_code(EMFILE));
  EXPECT_EQ(sim.open(80, 24).error().code, EMFILE);
  sim.fail(sim::PtyStep::Open, std::nullopt);
  sim.fail(sim::PtyStep::Reader, OsError::from_code(ENOMEM));
  auto opened = sim.open(80, 24);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(sim.open_consoles(), 1u);
  EXPECT_EQ((*opened)->clone_reader().error().code, ENOMEM);
  EXPECT_TRUE((*opened)->take_writer().ok());
  opened->reset();
  EXPECT_EQ(sim.open_consoles(), 0u);
}

}  // namespace
}  // namespace kestrune::platform
