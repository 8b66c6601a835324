// The shell of a remote terminal: a real login bash on a real pty, and the
// pure choices around it (which shell, which environment, which folder,
// whether the rights are borrowed). Every wait is bounded.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/testing/short_dir.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/terminal/pty_session.hpp"
#include "platform/sim/pty.hpp"
#include "terminal/shell_rig.hpp"

namespace kestrune::core::terminal {
namespace {

using namespace std::chrono_literals;
using testing::ShellRig;
using testing::bash_sources;

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// A candidate counts only if its path is absolute and executable; otherwise the next one is tried.
// With "zsh" as the account's shell and /bin/dash in SHELL, the choice is /bin/dash.
TEST(ShellChoice, TheAccountsShellThenShellThenBinShAsALoginShell) {
  struct Case {
    const char* name;
    std::optional<std::string> account;
    std::optional<std::string> env_shell;
    std::string program;
  };
  const std::vector<Case> cases = {
      {"account", "/usr/bin/zsh", "/bin/dash", "/usr/bin/zsh"},
      {"account not executable", "/opt/none", "/bin/dash", "/bin/dash"},
      {"account relative", "zsh", "/bin/dash", "/bin/dash"},
      {"SHELL relative", std::nullopt, "dash", "/bin/sh"},
      {"nothing", std::nullopt, std::nullopt, "/bin/sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pty::ShellSources s;
    s.account_shell = c.account;
    if (c.env_shell) s.environment.push_back("SHELL=" + *c.env_shell);
    // Only /opt/none fails this check, so the relative names in the table are turned down for
    // being relative.
    s.executable = [](const std::string& p) { return p != "/opt/none"; };
    s.is_folder = [](const std::string&) { return true; };
    const auto cmd = pty::default_shell(s);
    EXPECT_EQ(cmd.program, c.program);
    // A leading dash in the first argument is how a shell is told to act as a login shell:
    // /usr/bin/zsh is started as "-zsh".
    EXPECT_EQ(cmd.arg0, "-" + std::filesystem::path(c.program).filename().string());
    EXPECT_TRUE(cmd.args.empty());
  }
}

TEST(ShellChoice, TheEnvironmentIsBuiltCleanInItsOrderAndTheFolderIsAnExistingHome) {
  pty::ShellSources s;
  // Deliberately mixed up: names to keep stand between names to drop, and HOME comes late although
  // it must come out first.
  s.environment = {"LD_PRELOAD=/x.so",  "KESTRUNE_GUEST_PASSWORD=secret", "LC_TIME=C", "PATH=/usr/bin",
                   "GDK_BACKEND=x11",   "HOME=/home/u",                   "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                   "LC_ALL=C.UTF-8",    "TERM=dumb",                      "XDG_DATA_HOME=/d",
                   "KESTRUNE_API_KEY=k", "COLORTERM=no",                  "DISPLAY=:3", "LANG=C"};
  s.executable = [](const std::string&) { return true; };
  s.is_folder = [](const std::string& p) { return p == "/home/u"; };
  auto cmd = pty::default_shell(s);
  // Compared as a whole list, so an additional variable or a changed order fails too. TERM and
  // COLORTERM carry the terminal's own values here, not the inherited "dumb" and "no".
  const std::vector<std::string> want = {"HOME=/home/u", "PATH=/usr/bin",   "LANG=C",
                                         "LC_TIME=C",    "LC_ALL=C.UTF-8", "DISPLAY=:3",
                                         "XDG_DATA_HOME=/d", "TERM=xterm-256color", "COLORTERM=truecolor"};
  EXPECT_EQ(cmd.env, want);
  EXPECT_EQ(cmd.cwd, "/home/u");
  // With no usable home the folder is left unset, and the shell then starts in the folder of the
  // calling process.
  s.is_folder = [](const std::string&) { return false; };
  EXPECT_EQ(pty::default_shell(s).cwd, std::nullopt);
}

TEST(ShellChoice, BorrowedRootRightsAreRefused) {
  struct Case {
    const char* name;
    // The values are the real and effective user, the real and effective group, then the user ids
    // left behind by sudo and pkexec.
    pty::ShellIdentity who;
    bool refused;
  };
  // Rights are borrowed if a real and an effective id differ, or if root was reached from another
  // user. Root through sudo from root ("0") is plain root, and a leftover SUDO_UID means nothing
  // for a process that is not root.
  const std::vector<Case> cases = {
      {"a user", {1000, 1000, 1000, 1000, {}, {}}, false},
      {"root", {0, 0, 0, 0, {}, {}}, false},
      {"root by sudo of root", {0, 0, 0, 0, "0", {}}, false},
      {"set-uid", {1000, 0, 1000, 1000, {}, {}}, true},
      {"set-gid", {1000, 1000, 1000, 0, {}, {}}, true},
      {"sudo", {0, 0, 0, 0, "1000", {}}, true},
      {"pkexec", {0, 0, 0, 0, {}, "1000"}, true},
      {"a user with a stale SUDO_UID", {1000, 1000, 1000, 1000, "1001", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pty::borrowed_root(c.who).has_value(), c.refused);
  }
}

TEST(ShellChoice, EndTexts) {
  using platform::ExitStatus;
  using platform::OsError;
  EXPECT_EQ(pty::exit_text_of(ExitStatus{3, {}}), "exit:3");
  // A shell ended by a signal reports 128 plus its number, as shells do themselves: 128 + 9 = 137.
  // A failed wait has no status to offer and counts as exit 1.
  EXPECT_EQ(pty::exit_text_of(ExitStatus{{}, 9}), "exit:137");
  EXPECT_EQ(pty::exit_text_of(Result<ExitStatus, OsError>(err(OsError::from_code(ECHILD)))), "exit:1");
}

class PtySessionTest : public ::testing::Test {
 protected:
  // Builds the command anew on each call, from the environment as it is at that moment and with
  // this test's own folder as home.
  pty::ShellCommand bash() { return pty::default_shell(bash_sources(home_.path().string())); }
  kestrune::testing::ShortTempDir home_;
};

TEST_F(PtySessionTest, TheShellSeesTheSizeItWasOpenedWithAndFollowsAResize) {
  testing::require_tool("stty");
  testing::require_tool("tput");
  struct Case {
    std::uint16_t cols, rows;
    std::string size;
  };
  // stty prints rows before columns, so 80 by 24 reads "24 80". A size of 0 by 0 reaches the
  // terminal as 1 by 1, while the session goes on answering the zeros it was given.
  for (const auto& c : {Case{80, 24, "24 80"}, Case{0, 0, "1 1"}}) {
    SCOPED_TRACE(c.size);
    ShellRig rig;
    ASSERT_TRUE(rig.start(bash(), c.cols, c.rows));
    EXPECT_EQ(rig.session->cols(), c.cols);
    EXPECT_EQ(rig.session->rows(), c.rows);
    EXPECT_TRUE(contains(rig.run("stty size"), c.size + "\r\n")) << rig.out;
  }
  ShellRig rig;
  ASSERT_TRUE(rig.start(bash(), 80, 24));
  // Columns first, then rows; stty shows them the other way round, as "40 132", and tput confirms
  // the 132 columns.
  rig.session->resize(132, 40);
  const auto out = rig.run("stty size; tput cols");
  EXPECT_TRUE(contains(out, "40 132\r\n132\r\n")) << out;
}

TEST_F(PtySessionTest, ACleanEnvironmentTheHomeFolderAndALoginShell) {
  testing::require_tool("ps");
  // Set while no other thread of the test runs; the shell's description is
  // taken from the environment as it stands then.
  ::setenv("KESTRUNE_GUEST_PASSWORD", "hunter2", 1);
  ::setenv("LD_PRELOAD", "", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  // The description is taken while the variables are set and used after they are gone, so their
  // absence in the shell comes from the filtering and not from the unsetenv calls.
  const auto command = bash();
  ::unsetenv("KESTRUNE_GUEST_PASSWORD");
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("GDK_BACKEND");
  ShellRig rig;
  ASSERT_TRUE(rig.start(command, 80, 24));
  const auto env = rig.run("env");
  EXPECT_TRUE(contains(env, "TERM=xterm-256color\r\n")) << env;
  EXPECT_TRUE(contains(env, "COLORTERM=truecolor\r\n")) << env;
  // Looks for the value "hunter2" as well as the names, so that the password would also be found
  // under another variable.
  for (const char* gone : {"KESTRUNE_GUEST_PASSWORD", "hunter2", "LD_PRELOAD", "GDK_BACKEND"}) {
    EXPECT_FALSE(contains(env, gone)) << gone;
  }
  EXPECT_TRUE(contains(rig.run("pwd"), home_.path().string() + "\r\n"));
  EXPECT_TRUE(contains(rig.run("ps -o args= $$"), "-bash\r\n"));
}

TEST_F(PtySessionTest, AMissingHomeLeavesTheApplicationsFolder) {
  ShellRig rig;
  // The home named here was not created, so the shell has to report the working folder of the test
  // process.
  ASSERT_TRUE(rig.start(pty::default_shell(bash_sources((home_ / "gone").string())), 80, 24));
  EXPECT_TRUE(contains(rig.run("pwd"), std::filesystem::current_path().string() + "\r\n"));
}

TEST_F(PtySessionTest, EndTextsOfARealShell) {
  struct Case {
    std::string line;
    std::string text;
  };
  for (const auto& c : {Case{"exit 3\n", "exit:3"}, Case{"kill -9 $$\n", "exit:137"}}) {
    SCOPED_TRACE(c.line);
    ShellRig rig;
    ASSERT_TRUE(rig.start(bash(), 80, 24));
    // Waits for one answered command, so the shell is known to be reading its input before the
    // line that ends it is typed.
    rig.run("true");
    rig.type(c.line);
    EXPECT_EQ(rig.wait_exit(), c.text);
  }
}

TEST_F(PtySessionTest, OutputComesInBlocksOfAtMost4096AndInputIsCounted) {
  ShellRig rig;
  ASSERT_TRUE(rig.start(bash(), 80, 24));
  rig.run("true");
  // Forgets the blocks of the prompt and the first command, so the sizes checked below belong to
  // the long output.
  rig.blocks.clear();
  // 4097 bytes are one more than a block may hold, so this output cannot arrive in fewer than two
  // blocks.
  const std::string command = "head -c 4097 /dev/zero | tr '\\0' a";
  const auto out = rig.run(command);
  EXPECT_TRUE(contains(out, std::string(4097, 'a'))) << out.size();
  EXPECT_GE(rig.blocks.size(), 2u);
  for (auto n : rig.blocks) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 4096u);
  }
  // Every typed byte so far has been written: "true" and the command, each
  // with the marker's tail.
  const std::string tail = "; echo M$((6*7))K\n";
  // Four bytes for "true", 34 for the command and 18 for each of the two tails make 74.
  EXPECT_EQ(rig.session->written(), 4 + command.size() + 2 * tail.size());
}

TEST_F(PtySessionTest, WithTheOutputLetGoTheShellIsStillDrainedAndEndsOnStop) {
  ShellRig rig;
  ASSERT_TRUE(rig.start(bash(), 80, 24));
  rig.run("true");
  const auto marker = home_ / "drained";
  // The marker file is created only after all 4,000,000 bytes have been written to the terminal,
  // so it proves that somebody kept reading. The last yes runs without end, which leaves it to the
  // stop to finish the shell.
  rig.type("yes | head -c 4000000 >/dev/tty; touch " + marker.string() + "; yes\n");
  // The queue fills and its reader waits for room; then the host lets go.
  std::this_thread::sleep_for(300ms);
  // Closing the queue frees the waiting reader. From here on output has to be read and thrown
  // away, or the shell would block on a full pty.
  rig.shared->output.close();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  rig.session->stop();
  // 129 is 128 + 1: the shell was ended by the hangup signal.
  EXPECT_EQ(rig.wait_exit(4s), "exit:129");
}

TEST_F(PtySessionTest, ABackgroundJobHoldingTheTerminalLetsEveryThreadEndAfterTheStop) {
  ShellRig rig;
  ASSERT_TRUE(rig.start(bash(), 80, 24));
  // The job outlives its shell and keeps the terminal open, so the reader cannot count on an end
  // of file to finish.
  const auto bg = rig.run("sleep 1000 & echo \"bg=$!\"");
  const auto at = bg.find("bg=");
  ASSERT_NE(at, std::string::npos) << bg;
  // stoi stops at the first character that is not a digit, so the line end after the pid does no
  // harm.
  const pid_t sleeper = std::stoi(bg.substr(at + 3));
  // Taken now because the session is destroyed before the pid is checked. That check uses signal
  // 0, which would still succeed for an ended but unreaped child.
  const pid_t shell = static_cast<pid_t>(rig.session->pid());
  EXPECT_EQ(testing::terminal_threads(), 3);
  const auto stopped_at = std::chrono::steady_clock::now();
  rig.session.reset();
  EXPECT_TRUE(rig.wait_threads_gone(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s);
  // The shell was reaped: its pid names nothing of ours any more.
  EXPECT_NE(::kill(shell, 0), 0);
  ::kill(sleeper, SIGKILL);
}

TEST_F(PtySessionTest, BorrowedRootIsRefusedAndRootIsWarnedAbout) {
  log::CaptureSink cap;
  ShellRig rig;
  // The identity is handed in, so the test covers the root cases without having to run as root.
  rig.deps.identity = [] { return pty::ShellIdentity{0, 0, 0, 0, "1000", {}}; };
  auto refused = pty::spawn_shell(bash(), 80, 24, rig.wake, rig.deps);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), pty::kBorrowedRoot);
  // The refusal comes before the warning: a shell that is not started must not be logged as
  // running as root.
  EXPECT_EQ(cap.count(log::Level::Warn, pty::kTarget, pty::kRunsAsRoot), 0u);

  rig.deps.identity = [] { return pty::ShellIdentity{0, 0, 0, 0, {}, {}}; };
  ASSERT_TRUE(rig.start(bash(), 80, 24));
  EXPECT_EQ(cap.count(log::Level::Warn, pty::kTarget, pty::kRunsAsRoot), 1u);
  // Only asks for an answer. The identity is pretended, so the number printed depends on who runs
  // the test.
  EXPECT_TRUE(contains(rig.run("id -u"), "\r\n"));

  rig.session.reset();
  rig.deps.identity = [] { return pty::ShellIdentity{1000, 1000, 1000, 1000, {}, {}}; };
  cap.clear();
  ASSERT_TRUE(rig.start(bash(), 80, 24));
  EXPECT_EQ(cap.count(log::Level::Warn, pty::kTarget, pty::kRunsAsRoot), 0u);
}

TEST_F(PtySessionTest, AFailedStepAnswersItsTextAndLeavesNothingBehind) {
  // Fails each step in turn, so every later failure also has to undo the steps that had already
  // succeeded.
  for (auto step : {platform::sim::PtyStep::Open, platform::sim::PtyStep::Start, platform::sim::PtyStep::Reader,
                    platform::sim::PtyStep::Writer}) {
    SCOPED_TRACE(static_cast<int>(step));
    platform::sim::SimPty sim;
    sim.fail(step, platform::OsError::from_code(EMFILE));
    ShellRig rig;
    rig.deps.ptys = &sim;
    auto made = pty::spawn_shell(bash(), 80, 24, rig.wake, rig.deps);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), platform::OsError::from_code(EMFILE).to_string());
    // A console that was opened before the failing step must have been released again by the time
    // the error is returned.
    EXPECT_EQ(sim.open_consoles(), 0u);
    EXPECT_TRUE(rig.wait_threads_gone(3s));
  }
  ShellRig rig;
  auto cmd = bash();
  // This part uses a real pty. The program is missing, which only the start itself can find out,
  // and the system's error 2 (no such file) must come back to the caller.
  cmd.program = "/nonexistent/bash";
  auto made = pty::spawn_shell(cmd, 80, 24, rig.wake, rig.deps);
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(contains(made.error(), "os error 2")) << made.error();
}

}  // namespace
}  // namespace kestrune::core::terminal
