// The restart module against real children: small shell scripts for the
// command runner, and a stand-in for systemctl and busctl for the restart
// itself. No test here ever starts the real programs: the fixture refuses
// to run a restart unless both variables name the stand-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "app/host/handler_contexts.hpp"
#include "app/host/host_restart.hpp"
#include "app/host/session_registry.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/host_app.hpp"

namespace kestrune::app::host_restart {
namespace {

using namespace std::chrono_literals;
namespace wire = core::service::wire;
using core::log::Level;

constexpr auto kRestartWaitLimit = 10s;
constexpr std::string_view kRestartStandin = KESTRUNE_RESTART_STANDIN_PROGRAM;

// Sets or clears one variable of this process for the test's length.
class RestartEnvVar {
 public:
  // A missing value clears the variable, while an empty string sets it to empty. The old value is
  // copied into a string before setenv, because the pointer from getenv may not survive the
  // change.
  RestartEnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  // Puts back what the constructor found. Nested objects for one name unwind in reverse: in the
  // second plan test the empty systemctl value first gives way to /opt/a/systemctl, then to
  // whatever the process started with.
  ~RestartEnvVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  // A copy would restore the variable a second time. With copying deleted there is no move either,
  // so a holder that sets its variable late keeps a std::optional and fills it with emplace.
  RestartEnvVar(const RestartEnvVar&) = delete;
  RestartEnvVar& operator=(const RestartEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An unset variable fails the check as well, since restart_plan would then fall back to the
// system's own program under /usr/bin.
bool restart_points_at_standin() {
  for (auto name : {kSystemctlEnv, kBusctlEnv}) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || std::string_view(v) != kRestartStandin) return false;
  }
  return true;
}

TEST(HostRestartPlan, EachSystemByItsExactName) {
  // Both variables are cleared so that the built-in paths show, whatever the environment of the
  // test run holds.
  RestartEnvVar systemctl(std::string(kSystemctlEnv), std::nullopt);
  RestartEnvVar busctl(std::string(kBusctlEnv), std::nullopt);
  const auto windows = restart_plan("windows");
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->program, "shutdown");
  EXPECT_EQ(windows->args, (std::vector<std::string>{"/r", "/t", "5", "/c", "Kestrune: a remote session restarts this computer."}));
  EXPECT_FALSE(windows->check.has_value());
  // The Windows command carries its five seconds itself in /t 5, so it need not be put off. The
  // Linux and macOS commands act at once and are marked deferred.
  EXPECT_FALSE(windows->deferred);

  const auto linux_plan = restart_plan("linux");
  ASSERT_TRUE(linux_plan.has_value());
  EXPECT_EQ(linux_plan->program, "/usr/bin/systemctl");
  EXPECT_EQ(linux_plan->args, std::vector<std::string>{"reboot"});
  ASSERT_TRUE(linux_plan->check.has_value());
  EXPECT_EQ(linux_plan->check->program, "/usr/bin/busctl");
  EXPECT_EQ(linux_plan->check->args,
            (std::vector<std::string>{"call", "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "CanReboot"}));
  // The quotes belong to the expected text: busctl prints a string reply as its type and the
  // quoted value, s "yes".
  EXPECT_EQ(linux_plan->check->expect, "\"yes\"");
  EXPECT_TRUE(linux_plan->deferred);

  const auto mac = restart_plan("macos");
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(mac->program, "/usr/bin/osascript");
  ASSERT_EQ(mac->args.size(), 2u);
  EXPECT_EQ(mac->args[0], "-e");
  EXPECT_EQ(mac->args[1], R"(tell application "System Events" to restart)");
  EXPECT_EQ(mac->args[1].size(), 43u);
  EXPECT_FALSE(mac->check.has_value());
  EXPECT_TRUE(mac->deferred);

  // Names are matched by case and without trimming, so "Linux" and "linux " with its trailing
  // space have no plan, just like an unknown system.
  for (std::string_view other : {"Windows", "Linux", "LINUX", "", "freebsd", "linux "}) {
    EXPECT_FALSE(restart_plan(other).has_value()) << other;
  }
}

TEST(HostRestartPlan, TheTwoVariablesNameTheLinuxPrograms) {
  RestartEnvVar systemctl(std::string(kSystemctlEnv), "/opt/a/systemctl");
  RestartEnvVar busctl(std::string(kBusctlEnv), "/opt/b/busctl");
  auto plan = restart_plan("linux");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->program, "/opt/a/systemctl");
  EXPECT_EQ(plan->check->program, "/opt/b/busctl");
  // An empty value counts as unset.
  RestartEnvVar empty(std::string(kSystemctlEnv), "");
  // The second call sees the new value, so the plan reads the environment on each call and keeps
  // no earlier result.
  EXPECT_EQ(restart_plan("linux")->program, "/usr/bin/systemctl");
}

TEST(HostRestartRefusal, ChallengeMeansPolkitAndAnythingElseLogind) {
  // The word challenge picks the polkit text with or without the type letter and quotes that
  // busctl puts around it. Other output, such as "na" or nothing, falls to the logind text.
  const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"s \"challenge\"\n", kPolkitRefusal},
      {"challenge", kPolkitRefusal},
      {"s \"no\"\n", kLogindRefusal},
      {"", kLogindRefusal},
      {"s \"na\"", kLogindRefusal},
  };
  for (const auto& [output, text] : rows) EXPECT_EQ(restart_refusal_text(output), text) << output;
  EXPECT_EQ(kPolkitRefusal,
            "The system asks for an administrator password to restart (polkit). Restart the computer on its screen.");
  EXPECT_EQ(kLogindRefusal, "This user cannot restart the computer: the system refused it (logind).");
}

// A small script run through /bin/sh, and what the runner makes of it.
struct RestartScriptRow {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  bool ok;
  // Holds the expected output when ok is true, and the expected error text otherwise.
  std::string text;
};

TEST(HostRestartRunCommand, ScriptsAndTheirAnswers) {
  // On success the text is standard output alone, with a bad byte such as \377 turned into U+FFFD.
  // On failure it is the last line that is not blank, trimmed, from standard error, else from
  // standard output, else the exit status: 'a\r\n\n  b  \n' gives "b". A signal counts as 128 plus
  // its number, so SIGKILL gives 137. The expected "a\xEF\xBF\xBD" "b\n" is split in two because b
  // is a hex digit and would join the escape before it.
  const std::vector<RestartScriptRow> rows = {
      {"missing program", "/nonexistent/kestrune-none", {}, false,
       "cannot start /nonexistent/kestrune-none: No such file or directory"},
      {"exit 0 with invalid UTF-8", "/bin/sh", {"-c", R"(printf 'a\377b\n'; echo ignored >&2)"}, true,
       "a\xEF\xBF\xBD" "b\n"},
      {"exit 3, last error line", "/bin/sh", {"-c", R"(echo out; printf 'a\r\n\n  b  \n' >&2; exit 3)"}, false, "b"},
      {"error lines of blanks only", "/bin/sh", {"-c", R"(printf 'x\ny \r\n'; printf '  \r\n\n' >&2; exit 3)"}, false,
       "y"},
      {"only standard output", "/bin/sh", {"-c", R"(printf 'first\nsecond\n\n'; exit 3)"}, false, "second"},
      {"nothing at all", "/bin/sh", {"-c", "exit 3"}, false, "exit status 3"},
      {"a last line without LF", "/bin/sh", {"-c", R"(printf 'one\ntwo' >&2; exit 1)"}, false, "two"},
      {"ended by SIGKILL", "/bin/sh", {"-c", "kill -9 $$"}, false, "exit status 137"},
      {"exit 0 and nothing", "/bin/sh", {"-c", "true"}, true, ""},
  };
  for (const auto& row : rows) {
    auto got = run_command_here(row.program, row.args);
    // This must stop the test on a mismatch: the next line reads either the value or the error,
    // and the wrong one may not be there.
    ASSERT_EQ(got.ok(), row.ok) << row.name;
    EXPECT_EQ(row.ok ? *got : got.error(), row.text) << row.name;
  }
}

TEST(HostRestartRunCommand, AHangIsEndedAtTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  auto got = run_command_here("/bin/sh", {"-c", "echo started; sleep 30"}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "/bin/sh did not finish within 300 ms and was ended");
  // The two bounds show that the runner waited out its 300 ms and then did not sit through the 30
  // s sleep.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST(HostRestartRunCommand, AGrandchildHoldingThePipesDoesNotHoldTheAnswer) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits both output pipes, so they reach no end of file for 30 s after
  // the shell has exited. The answer has to follow the shell's exit. The 20 s limit lies well
  // above the 5 s bound below, so running into the limit fails the test too.
  auto got = run_command_here("/bin/sh", {"-c", "sleep 30 & echo done"}, 20s);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HostRestartRunCommand, EachStreamKeepsItsFirst64KiB) {
  // 1 MiB on each stream, then a failure: the kept error text is cut, the child is not stalled.
  auto big = run_command_here("/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' x; exit 0"}, 20s);
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->size(), kOutputCap);
  auto failed = run_command_here(
      "/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' y >&2; printf '\\nlast\\n' >&2; exit 4"}, 20s);
  ASSERT_FALSE(failed.ok());
  // The line after the cap was never kept: the last kept line is the long one, cut.
  EXPECT_EQ(failed.error(), std::string(kOutputCap, 'y'));
}

class HostRestart : public host::testing::HostAppFixture {
 protected:
  HostRestart()
      : HostAppFixture(3, 2, kRestartWaitLimit),
        record_(app::testing::test_dir() / "standin.log"),
        systemctl_(std::string(kSystemctlEnv), std::string(kRestartStandin)),
        busctl_(std::string(kBusctlEnv), std::string(kRestartStandin)),
        log_("KESTRUNE_RESTART_STANDIN_LOG", record_.string()),
        answer_("KESTRUNE_RESTART_STANDIN_CANREBOOT", std::nullopt),
        fail_("KESTRUNE_RESTART_STANDIN_FAIL", std::nullopt) {
    in_progress().store(false);
    sim_.listen("session", [this](const std::string& payload) {
      // Payloads can arrive while the test reads the list through events(), so both sides take the
      // same lock.
      std::scoped_lock lock(mu_);
      events_.push_back(payload);
    });
  }
  ~HostRestart() override {
    // The shutdown stands in the destructor body because mu_, events_ and the variables are
    // destroyed before the base class is. The flag is cleared after it, so that a restart cut off
    // in its wait does not leave the guard held for the next test.
    rt_.shutdown();
    in_progress().store(false);
  }

  RestartTiming timing() {
    // Just the clock and the runtime are replaced. The delays keep their defaults, which the tests
    // see as 5 s before the reboot and 120 s until the guard is freed.
    RestartTiming t;
    t.clock = &clock_;
    t.runtime = &rt_;
    return t;
  }
  // Never a restart that could reach the machine's own programs.
  Result<std::uint32_t, std::string> restart(std::string who) {
    // Throws instead of using ASSERT, which cannot be used in a function that returns a value.
    if (!restart_points_at_standin()) throw std::logic_error("a restart test without the stand-in");
    return run(restart_now(std::move(who), timing()));
  }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::string all = app::testing::slurp(record_);
    std::size_t at = 0;
    while (at < all.size()) {
      const auto lf = all.find('\n', at);
      lines.push_back(all.substr(at, lf - at));
      at = lf == std::string::npos ? all.size() : lf + 1;
    }
    return lines;
  }
  std::size_t reboots() {
    std::size_t n = 0;
    // Compares the whole line, so a CanReboot check in the same record is not counted.
    for (const auto& c : calls()) n += c == "reboot";
    return n;
  }
  // Returns a copy made under the lock, so the caller can index it while more payloads arrive.
  std::vector<std::string> events() {
    std::scoped_lock lock(mu_);
    return events_;
  }
  // Advances the clock once the task waits on its timer.
  void advance_when_waiting(std::chrono::seconds by) {
    ASSERT_TRUE(wait_until([&] { return clock_.pending_timers() > 0; }));
    clock_.advance(by);
  }

  // Must stay declared before log_, whose initializer reads this path: members are initialized in
  // the order of declaration.
  std::filesystem::path record_;
  RestartEnvVar systemctl_;
  RestartEnvVar busctl_;
  RestartEnvVar log_;
  RestartEnvVar answer_;
  RestartEnvVar fail_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

const std::string kCanRebootCall =
    "call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager CanReboot";

TEST_F(HostRestart, AnAllowedRestartIsAnsweredFirstAndRebootsFiveSecondsLater) {
  core::log::CaptureSink logs;
  auto first = restart("10.0.0.9:4000");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 5u);
  EXPECT_TRUE(logs.contains(Level::Warn, kLogTarget, kRestartsLog,
                            {{"who", "10.0.0.9:4000"}, {"delay", static_cast<std::uint64_t>(5)}}));
  // Only the check has run when the answer is there. The reboot still waits on the clock, which
  // leaves time to tell the peer.
  EXPECT_EQ(calls(), std::vector<std::string>{kCanRebootCall});
  EXPECT_TRUE(in_progress().load());

  // One second short of the delay nothing has run; at the delay the reboot does.
  advance_when_waiting(4s);
  // There is no event to wait for when nothing should happen, so a short real pause gives a reboot
  // that comes too early the chance to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reboots(), 0u);
  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return reboots() == 1; }));
  EXPECT_EQ(calls().back(), "reboot");

  // The machine is still up: the guard holds for 120 s after the command.
  ASSERT_TRUE(wait_until([&] { return clock_.pending_timers() > 0; }));
  auto second = restart("other");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kInProgress);
  clock_.advance(119s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(in_progress().load());
  clock_.advance(1s);
  EXPECT_TRUE(wait_until([] { return !in_progress().load(); }));
  EXPECT_EQ(reboots(), 1u);
  EXPECT_EQ(logs.count(Level::Warn, kLogTarget, kRefusedLog), 0u);
}

TEST_F(HostRestart, TheCheckRefusesWithTheSystemsReason) {
  const std::vector<std::pair<std::string, std::string_view>> rows = {
      {"s \"challenge\"", kPolkitRefusal},
      {"s \"no\"", kLogindRefusal},
      {"", kLogindRefusal},
  };
  for (const auto& [answer, text] : rows) {
    RestartEnvVar chosen("KESTRUNE_RESTART_STANDIN_CANREBOOT", answer);
    // A new sink for each row, because two rows expect the same text and an earlier row's line
    // would otherwise satisfy the later one.
    core::log::CaptureSink logs;
    auto got = restart("peer");
    ASSERT_FALSE(got.ok()) << answer;
    EXPECT_EQ(got.error(), text) << answer;
    EXPECT_FALSE(in_progress().load()) << "a refusal frees the guard";
    EXPECT_TRUE(logs.contains(Level::Warn, kLogTarget, kRefusedLog, {{"error", std::string(text)}}));
  }
  EXPECT_EQ(reboots(), 0u);
  EXPECT_EQ(clock_.pending_timers(), 0u) << "nothing left to run later";
}

TEST_F(HostRestart, AFailedRebootFreesTheGuardAndIsLogged) {
  {
    RestartEnvVar failing("KESTRUNE_RESTART_STANDIN_FAIL", "Failed to reboot: Access denied");
    core::log::CaptureSink logs;
    auto got = restart("peer");
    ASSERT_TRUE(got.ok());
    advance_when_waiting(5s);
    ASSERT_TRUE(wait_until([] { return !in_progress().load(); }));
    EXPECT_EQ(reboots(), 1u);
    // Waits separately, because the flag may be seen free before the log line is written.
    EXPECT_TRUE(wait_until([&] {
      return logs.contains(Level::Warn, kLogTarget, kRefusedLog, {{"error", "Failed to reboot: Access denied"}});
    }));
    EXPECT_EQ(clock_.pending_timers(), 0u) << "no release task after a failure";
  }
  // Free again at once: the next try runs the check again.
  EXPECT_TRUE(restart("peer").ok());
  // Check, failed reboot and the second check make three. The second reboot still waits on a clock
  // that no longer moves.
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(HostRestart, AHeldGuardRefusesWithoutRunningAnything) {
  in_progress().store(true);
  core::log::CaptureSink logs;
  auto got = restart("peer");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "A restart of this computer is in progress already.");
  EXPECT_TRUE(in_progress().load()) << "the guard stays with the restart that holds it";
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(logs.count(Level::Warn, kLogTarget, kRestartsLog), 0u);
}

TEST_F(HostRestart, AMissingCheckProgramRefusesWithItsStartError) {
  RestartEnvVar busctl(std::string(kBusctlEnv), "/nonexistent/busctl");
  auto got = run(restart_now("peer", timing()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "cannot start /nonexistent/busctl: No such file or directory");
  EXPECT_FALSE(in_progress().load());
}

TEST_F(HostRestart, ASystemWithoutAPlanIsRefusedAndFreesTheGuard) {
  // Only names without a plan here: no command of any system runs.
  core::log::CaptureSink logs;
  for (std::string_view os : {"freebsd", "Linux", ""}) {
    auto got = run(restart_for(std::string(os), "peer", timing()));
    ASSERT_FALSE(got.ok()) << os;
    EXPECT_EQ(got.error(), "Kestrune cannot restart this operating system.") << os;
    EXPECT_FALSE(in_progress().load()) << os;
  }
  in_progress().store(true);
  // The guard is looked at before the plan: a system without a plan is also told that a restart is
  // in progress, and the holder's flag stays set.
  auto held = run(restart_for("freebsd", "peer", timing()));
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), kInProgress);
  EXPECT_TRUE(in_progress().load());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(logs.count(Level::Warn, kLogTarget, kRestartsLog), 0u);
}

TEST_F(HostRestart, TheEventCarriesItsFourKeysInOrderEvenWithAnEmptyDetail) {
  emit_restart_event(app_, "10.0.0.9:4000", 42, "");
  emit_restart_event(app_, "p", 7, "why");
  // Comparing the whole JSON text, not single fields, is what pins the order of the keys and the
  // presence of an empty detail.
  ASSERT_TRUE(wait_until([&] { return events().size() == 2; }));
  EXPECT_EQ(events()[0], R"({"kind":"restart","peer":"10.0.0.9:4000","sid":42,"detail":""})");
  EXPECT_EQ(events()[1], R"({"kind":"restart","peer":"p","sid":7,"detail":"why"})");
}

// The real busctl against a login manager stand-in on a private bus that the
// test starts; systemctl stays the restart stand-in. Never the machine's bus.
class HostRestartPrivateBus : public HostRestart {
 protected:
  // A skip or a failed ASSERT in here keeps the test body from running, but TearDown still runs
  // and must cope with a half-built setup.
  void SetUp() override {
    for (const char* p : {"/usr/bin/busctl", "/usr/bin/dbus-daemon"}) {
      if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (Debian's systemd and dbus packages)";
    }
    // A socket path must stay short: a folder of its own under /tmp.
    char dir[] = "/tmp/kestrune-bus-XXXXXX";
    // mkdtemp writes the chosen name over the XXXXXX, so the template has to be a writable array.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    bus_dir_ = dir;
    address_ = "unix:path=" + (bus_dir_ / "socket").string();
    platform::SpawnSpec daemon;
    daemon.program = "/usr/bin/dbus-daemon";
    // With --nofork the bus stays the very process that was spawned, so stop() can end it through
    // its child record.
    daemon.args = {"--session", "--nofork", "--nopidfile", "--address=" + address_};
    daemon.input = platform::Stdio::Null;
    daemon.output = platform::Stdio::Null;
    auto started = platform::os_child_processes().spawn(daemon);
    ASSERT_TRUE(started.ok()) << started.error().message;
    daemon_ = std::move(started).value();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(bus_dir_ / "socket"); })) << "the private bus did not start";
    bus_env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_);
    real_busctl_.emplace(std::string(kBusctlEnv), std::nullopt);
  }
  void TearDown() override {
    stop(logind_);
    stop(daemon_);
    if (!bus_dir_.empty()) std::filesystem::remove_all(bus_dir_);
  }
  // Does nothing for a child that was not started or is already stopped. The wait after the kill
  // collects the process so that no zombie is left.
  static void stop(std::optional<platform::ChildRecord>& child) {
    if (!child) return;
    (void)child->process->kill();
    (void)child->process->wait();
    child.reset();
  }
  // A fresh login manager stand-in that answers CanReboot with `answer`.
  void serve_logind(const std::string& answer) {
    stop(logind_);
    // Each run gets its own file name, ready-1, ready-2 and so on. With one shared name, the file
    // of an earlier run would end the wait before the new process is up.
    const auto ready = bus_dir_ / ("ready-" + std::to_string(++logind_runs_));
    platform::SpawnSpec spec;
    spec.program = KESTRUNE_LOGIND_STANDIN_PROGRAM;
    spec.args = {answer, (bus_dir_ / "logind-calls").string(), ready.string()};
    spec.input = platform::Stdio::Null;
    auto started = platform::os_child_processes().spawn(spec);
    ASSERT_TRUE(started.ok()) << started.error().message;
    logind_ = std::move(started).value();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); })) << "the login manager stand-in did not start";
  }
  Result<std::uint32_t, std::string> restart_on_private_bus() {
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const char* systemctl = std::getenv(std::string(kSystemctlEnv).c_str());
    if (!bus || bus != address_ || !systemctl || std::string_view(systemctl) != kRestartStandin)
      throw std::logic_error("a restart test off its private bus or without the stand-in");
    return run(restart_now("peer", timing()));
  }
  // The file is shared by the runs of one test and gets one line per call, so the count grows
  // across rows and the test compares it with a running total.
  std::size_t logind_calls() {
    const std::string all = app::testing::slurp(bus_dir_ / "logind-calls");
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
  }

  std::filesystem::path bus_dir_;
  std::string address_;
  std::optional<platform::ChildRecord> daemon_;
  std::optional<platform::ChildRecord> logind_;
  std::optional<RestartEnvVar> bus_env_;
  std::optional<RestartEnvVar> real_busctl_;
  int logind_runs_ = 0;
};

TEST_F(HostRestartPrivateBus, TheRealBusctlAsksTheLoginManager) {
  // The "yes" row has to come last: an accepted restart keeps the guard held, and a row after it
  // would be refused without asking the login manager.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> rows = {
      {"challenge", kPolkitRefusal},
      {"no", kLogindRefusal},
      {"yes", std::nullopt},
  };
  std::size_t asked = 0;
  for (const auto& [answer, refusal] : rows) {
    serve_logind(answer);
    auto got = restart_on_private_bus();
    EXPECT_EQ(logind_calls(), ++asked) << answer;
    if (refusal) {
      ASSERT_FALSE(got.ok()) << answer;
      EXPECT_EQ(got.error(), *refusal) << answer;
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, 5u);
    advance_when_waiting(5s);
    EXPECT_TRUE(wait_until([&] { return reboots() == 1; }));
  }
  EXPECT_EQ(calls(), std::vector<std::string>{"reboot"}) << "only the reboot went to the stand-in";
}

// The session's path: its own queue and registry entry, the fixture's clock.
class HostRestartSession : public HostRestart {
 protected:
  HostRestartSession() {
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(8);
    rx_.emplace(std::move(rx));
    registry_ = std::make_shared<host::SessionRegistry>();
    // The number 9 is the session's id, and add_session registers its entry under the same one.
    // Without that call the context points to a session the registry does not know.
    context_ = host::restart_context(app_, "10.0.0.9:4000", tx, registry_, 9);
  }
  void add_session(bool view_only) { registry_->insert(9, host::new_registry_entry("10.0.0.9:4000", 1, view_only, false)); }
  wire::RestartAck next_ack() {
    auto got = run(rx_->receive());
    if (!got) throw std::runtime_error("the session's queue closed");
    auto* ack = std::get_if<wire::RestartAck>(static_cast<wire::DataMsgVariant*>(&*got));
    if (!ack) throw std::runtime_error("not a RestartAck");
    return *ack;
  }
  // on_request hands nothing back to its caller. The answer arrives in the queue, where next_ack()
  // picks it up.
  void ask() {
    if (!restart_points_at_standin()) throw std::logic_error("a restart test without the stand-in");
    on_request(context_, timing());
  }

  // Optional so that a test can drop the receiver and so close the queue from the session's end.
  std::optional<core::runtime::Receiver<wire::DataMsg>> rx_;
  std::shared_ptr<host::SessionRegistry> registry_;
  host::RestartContext context_;
};

TEST_F(HostRestartSession, TheRateLimitCountsWholeSecondsFromTheLastAcceptedRequest) {
  add_session(false);
  // A refusal by the system frees the guard at once, so every request that passes the rate limit
  // gets this same answer and no reboot is left waiting.
  RestartEnvVar refuse("KESTRUNE_RESTART_STANDIN_CANREBOOT", "s \"no\"");
  ask();
  EXPECT_EQ(next_ack(), (wire::RestartAck{std::string(kLogindRefusal), 0}));
  // The first request is accepted at 0 s. The one at 9.9 s is turned away and the one at 10 s
  // passes, so the time counts from the accepted request. From there 5 s and 9.999 s are too
  // early, the latter counting as 9 whole seconds, and 10 s passes. With the first, three requests
  // reach the system.
  const std::vector<std::pair<std::chrono::milliseconds, bool>> steps = {
      {9900ms, false},  // 9.9 s after the accepted one
      {100ms, true},    // 10 s after it
      {5000ms, false},  // the refused request did not move the time: 5 s after the last accepted
      {4999ms, false},
      {1ms, true},
  };
  for (const auto& [by, accepted] : steps) {
    clock_.advance(by);
    ask();
    const auto got = next_ack();
    if (accepted) EXPECT_EQ(got.error, kLogindRefusal);
    else EXPECT_EQ(got, (wire::RestartAck{"Wait a few seconds before you ask again.", 0}));
  }
  EXPECT_EQ(calls().size(), 3u) << "only the accepted requests asked the system";
}

TEST_F(HostRestartSession, AViewOnlySessionIsRefusedAndShownOnce) {
  add_session(true);
  core::log::CaptureSink logs;
  for (int i = 0; i < 2; ++i) {
    // Ten seconds apart, so the rate limit cannot be what answers the second request.
    if (i > 0) clock_.advance(10s);
    ask();
    EXPECT_EQ(next_ack(), (wire::RestartAck{std::string(kViewOnly), 0}));
  }
  EXPECT_EQ(logs.count(Level::Warn, kLogTarget, kRestartsLog), 0u);
  EXPECT_EQ(logs.count(Level::Warn, kLogTarget, kRefusedLog), 0u);
  EXPECT_EQ(logs.count(Level::Info, kLogTarget, kRequestedLog), 2u);
  EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, kRequestedLog,
                            {{"sid", static_cast<std::uint64_t>(9)}, {"peer", "10.0.0.9:4000"}, {"ok", false}}));
  EXPECT_TRUE(calls().empty());
  // Both requests are logged but just one event may come, so the pause gives a second one time to
  // show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events(),
            std::vector<std::string>{std::string(R"({"kind":"restart","peer":"10.0.0.9:4000","sid":9,"detail":")") +
                                     std::string(kViewOnly) + "\"}"});
}

TEST_F(HostRestartSession, ASessionGoneFromTheRegistryCannotRestart) {
  ask();
  // No entry was added, and a missing session is treated like a view-only one, so losing the entry
  // cannot grant the right to restart.
  EXPECT_EQ(next_ack(), (wire::RestartAck{std::string(kViewOnly), 0}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(HostRestartSession, AnAllowedRequestIsAnsweredWithTheDelayAndShownEveryTime) {
  add_session(false);
  core::log::CaptureSink logs;
  ask();
  EXPECT_EQ(next_ack(), (wire::RestartAck{"", 5}));
  EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, kRequestedLog,
                            {{"sid", static_cast<std::uint64_t>(9)}, {"peer", "10.0.0.9:4000"}, {"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return !events().empty(); }));
  EXPECT_EQ(events()[0], R"({"kind":"restart","peer":"10.0.0.9:4000","sid":9,"detail":""})");
  advance_when_waiting(5s);
  ASSERT_TRUE(wait_until([&] { return reboots() == 1; }));
  // Still up 10 s later: the guard answers, and the session's one refusal is shown.
  ASSERT_TRUE(wait_until([&] { return clock_.pending_timers() > 0; }));
  // Now 10 s after the first request, which clears the rate limit, but only 5 s into the 120 s
  // hold. The answer therefore comes from the guard.
  clock_.advance(5s);
  ask();
  EXPECT_EQ(next_ack(), (wire::RestartAck{std::string(kInProgress), 0}));
  clock_.advance(10s);
  ask();
  EXPECT_EQ(next_ack(), (wire::RestartAck{std::string(kInProgress), 0}));
  std::this_thread::sleep_for(100ms);
  // Three requests give two events: the accepted one and the first refusal. The second refusal
  // still gets its answer in the queue but is not shown again.
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1], std::string(R"({"kind":"restart","peer":"10.0.0.9:4000","sid":9,"detail":")") +
                             std::string(kInProgress) + "\"}");
}

TEST_F(HostRestartSession, AClosedQueueLosesTheAnswerQuietly) {
  add_session(true);
  // With the receiver gone the answer has nowhere to go. The request must still end without an
  // exception or a hang, and the view-only entry keeps it from asking the system.
  rx_.reset();
  ask();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace kestrune::app::host_restart
