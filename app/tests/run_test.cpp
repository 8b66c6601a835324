// The start-up sequence in this process, with logging captured.

#include <gtest/gtest.h>


#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "app/cli.hpp"
#include "app/session_windows/registry.hpp"
#include "app/deep_link_inbox.hpp"
#include "app/run.hpp"
#include "app/single_instance.hpp"
#include "app/startup_target.hpp"
#include "app/version.hpp"
#include "common/testing/short_dir.hpp"
#include "platform/sim/webview.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/env.hpp"

namespace kestrune::app {
namespace {

namespace log = core::log;
namespace stdfs = std::filesystem;

// Unix socket paths are short: the runtime folder must be too.
class ShortHome : public kestrune::testing::ShortTempDir {
 public:
  // The home root is the only variable given, so the runtime folder and the link inbox both end up
  // under this temporary folder and tests do not meet in a shared one.
  core::fs::EnvLookup env() const { return testing::env_of({{std::string(core::fs::kHomeRootEnv), path().string()}}); }
};

// Looks through field names and values as well as the message, since a secret could just as well
// be logged as a field.
bool any_record_mentions(const log::CaptureSink& cap, std::string_view text) {
  for (const auto& r : cap.records()) {
    if (r.message.find(text) != std::string::npos) return true;
    for (const auto& [k, v] : r.fields) {
      if (k.find(text) != std::string::npos || v.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// A sim shell that ends its loop as soon as it is run.
shell::ShellFactory ending_shell() {
  return []() -> Result<std::unique_ptr<platform::webview::Shell>, std::string> {
    auto sim = std::make_unique<platform::sim::SimShell>();
    // The exit is asked for before the loop runs, so `run` still builds the main window and logs
    // its page load, then returns 0 at once.
    sim->exit(0);
    return std::unique_ptr<platform::webview::Shell>(std::move(sim));
  };
}

TEST(Run, FirstInstanceLogsTheStartAndTheTargetButNeverThePassword) {
  ShortHome home;
  log::CaptureSink cap;
  RunInputs in;
  // The mode is given in capitals and comes out as `game` in both the log and the slot.
  in.args = {"kestrune", "--connect", "123456789", "--connect-pw", "s3cret", "--mode", "GAME"};
  in.env = home.env();
  bool logging_set_up = false;
  // Takes the place of the real logging set-up, and the flag shows that `run` calls it.
  in.init_logging = [&] { logging_set_up = true; };
  in.shell.make_shell = ending_shell();

  EXPECT_EQ(run(in), 0);
  EXPECT_TRUE(logging_set_up);
  EXPECT_TRUE(cap.contains(log::Level::Info, kStartupTarget, kStarting, {{"version", "0.1.72"}})) << cap.dump();
  EXPECT_EQ(kAppVersion, "0.1.72");
  EXPECT_TRUE(cap.contains(log::Level::Info, kStartupTarget, kAutoConnectFromCli, {{"id", "123456789"}, {"mode", "game"}}))
      << cap.dump();
  EXPECT_TRUE(cap.contains(log::Level::Info, kStartupTarget, shell::kPageLoad, {{"window", "main"}})) << cap.dump();
  EXPECT_FALSE(any_record_mentions(cap, "s3cret")) << cap.dump();
  EXPECT_EQ(cap.count(log::Level::Info, kStartupTarget, kAlreadyRunning), 0u);

  // The slot keeps the whole request for the page, password included.
  const auto slot = cli_launch_slot().get();
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(*slot, (AutoConnectTarget{"123456789", "s3cret", "game", false}));
  // The lock was taken in the runtime folder.
  EXPECT_TRUE(stdfs::exists(home.path() / "runtime" / "kestrune" / kInstanceLockName));
}

TEST(Run, SecondLaunchHandsTheLinkOverAndSignalsWithoutBuildingAnything) {
  ShortHome home;
  // Holds the instance lock for the rest of the test, which makes the `run` below the second
  // launch.
  SingleInstance first = decide_instance(home.env());
  ASSERT_EQ(first.role, InstanceRole::First);
  ASSERT_TRUE(first.show.listening());

  log::CaptureSink cap;
  RunInputs in;
  in.args = {"kestrune", "kestrune:connect/123456789"};
  in.env = home.env();
  in.init_logging = [] {};
  EXPECT_EQ(run(in), 0);
  EXPECT_EQ(first.show.wait(std::chrono::seconds(10)), platform::instance::ShowListener::Wait::Show);

  EXPECT_TRUE(cap.contains(log::Level::Info, kStartupTarget, kAlreadyRunning));
  EXPECT_TRUE(cap.contains(log::Level::Info, kStartupTarget, kGivenToRunning));
  // No page load was logged, so no window was built; the inputs do not even name a shell factory.
  EXPECT_EQ(cap.count(log::Level::Info, kStartupTarget, shell::kPageLoad), 0u);
  const auto inbox = deep_link_inbox_dir(home.env());
  ASSERT_TRUE(inbox.has_value());
  // The link waits in the inbox exactly once, for the running program to collect after the signal.
  EXPECT_EQ(drain_deep_link_inbox(*inbox, kInboxMaxAge, std::chrono::system_clock::now()),
            (std::vector<std::string>{"kestrune:connect/123456789"}));
}

// The window events as start-up wires them: with the tray switched off, a
// detached session window (stood in for by its registry entry) keeps the
// program when "main" is closed; without one the close ends it.
TEST(Run, ASessionWindowKeepsTheProgramWhenMainClosesWithTheTrayOff) {
  ShortHome home;
  // Written on the program's thread and polled from the test's, hence atomic. It does not own the
  // shell, which belongs to `run` and is gone once that returns.
  std::atomic<platform::sim::SimShell*> shell{nullptr};
  RunInputs in;
  in.args = {"kestrune"};
  in.env = home.env();
  in.init_logging = [] {};
  in.shell.make_shell = [&]() -> Result<std::unique_ptr<platform::webview::Shell>, std::string> {
    auto sim = std::make_unique<platform::sim::SimShell>();
    // The sim says a tray is available, so it is the page's setting below, and not a missing tray,
    // that takes it away.
    sim->set_tray_answer(platform::webview::TrayKind::Indicator);
    // Stored before the move: moving the unique pointer leaves the shell at the same address, so
    // the raw pointer stays good.
    shell.store(sim.get());
    return std::unique_ptr<platform::webview::Shell>(std::move(sim));
  };
  std::promise<int> code;
  auto ended = code.get_future();
  // `run` blocks until the program ends, so it gets a thread of its own and reports its exit code
  // through the promise.
  std::thread program([&] { code.set_value(run(in)); });
  // Runs `f` on the program's main loop and answers what it answers (none when it does not run).
  auto on_main = [&](std::function<bool()> f) -> std::optional<bool> {
    // A packaged task can only be moved, while a `std::function` needs something it can copy, so
    // the task is shared. That also keeps it alive if the wait below gives up before the loop has
    // run it.
    auto task = std::make_shared<std::packaged_task<bool()>>(std::move(f));
    auto done = task->get_future();
    shell.load()->run_on_main([task] { (*task)(); });
    // A timeout answers none, which is unequal to `true`, so a stuck main loop fails the check
    // that called this.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return done.get();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the factory to run and then for the main window to be built; the pointer is set
  // before the window exists.
  while ((!shell.load() || !shell.load()->sim_window("main")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(shell.load() && shell.load()->sim_window("main"));
  auto* sim = shell.load();

  // The page switches the tray off, with the key its start script holds.
  std::smatch key;
  const std::string script = sim->sim_window("main")->config().init_script;
  ASSERT_TRUE(std::regex_search(script, key, std::regex("const KEY = \"([0-9a-f]+)\";")));
  EXPECT_EQ(on_main([&] {
              // The same kind of message the page itself would post. The reply comes back as a
              // script run in the window, so the last script must carry id 1 with `ok` true before
              // the test goes on.
              sim->post_message("main", "{\"kind\":\"invoke\",\"id\":1,\"key\":\"" + key[1].str() +
                                            "\",\"cmd\":\"set_tray\",\"args\":{\"enabled\":false}}");
              const auto s = sim->sim_window("main")->state().scripts;
              return !s.empty() && s.back().find("\"id\":1,\"ok\":true") != std::string::npos;
            }),
            true);
  EXPECT_EQ(on_main([&] {
              // Put in on the main loop together with the close, so nothing can run between the
              // entry and the decision that depends on it.
              session_windows::detached_insert(7, core::json::Value::object());
              sim->user_close("main");
              auto main = sim->sim_window("main");
              return main && !main->state().visible;
            }),
            true)
      << "closing main with a session window open hides it";
  // A wait of zero only asks: the program must still be running after main was hidden.
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(on_main([&] {
              // With the entry gone nothing keeps the program, so the same close now removes the
              // window where it hid it before.
              session_windows::detached_remove(7);
              sim->user_close("main");
              return sim->sim_window("main") == nullptr;
            }),
            true);
  if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the program did not end when its last window closed";
    // Ends the loop by hand so that the join below cannot hang. The code 1 then also fails the
    // check for 0.
    sim->exit(1);
  }
  program.join();
  EXPECT_EQ(ended.get(), 0);
  // The entries are kept for the whole process; this clears the one for 7 if a step above failed
  // before removing it, so later tests do not see it.
  session_windows::detached_remove(7);
}

TEST(SingleInstanceDecision, UnusableRuntimeFolderRunsUnprotected) {
  ShortHome home;
  // A file stands where the home folder should be, so no folder can be made beneath it, whatever
  // rights the test runs with.
  testing::put(home.path() / "plain-file", "x");
  const auto env = testing::env_of({{std::string(core::fs::kHomeRootEnv), (home.path() / "plain-file").string()}});
  SingleInstance a = decide_instance(env);
  // Still `Unprotected` and not `Second`: without a lock neither start can know about the other,
  // and both go on.
  SingleInstance b = decide_instance(env);
  EXPECT_EQ(a.role, InstanceRole::Unprotected);
  EXPECT_EQ(b.role, InstanceRole::Unprotected);
  EXPECT_FALSE(a.lock.held());
}

TEST(SingleInstanceDecision, TheLockEndsWithItsHolder) {
  ShortHome home;
  {
    SingleInstance first = decide_instance(home.env());
    ASSERT_EQ(first.role, InstanceRole::First);
    // The second decision is a temporary and is gone at the end of the statement; the lock stays
    // with `first` until the block closes.
    EXPECT_EQ(decide_instance(home.env()).role, InstanceRole::Second);
  }
  // A later start finds the old socket file and listens in its place.
  SingleInstance next = decide_instance(home.env());
  EXPECT_EQ(next.role, InstanceRole::First);
  EXPECT_TRUE(next.show.listening());
}

TEST(SingleInstanceDecision, NoInboxFolderIsLoggedAndStillSignals) {
  ShortHome home;
  SingleInstance first = decide_instance(home.env());
  ASSERT_EQ(first.role, InstanceRole::First);
  log::CaptureSink cap;
  // The arguments carry a link, so there is something to store and the missing folder is noticed.
  const std::vector<std::string> args{"kestrune", "kestrune:connect/123456789"};
  // No local data folder: an environment without KESTRUNE_HOME, HOME or XDG folders.
  EXPECT_EQ(hand_over_to_running_instance(args, *first.show_socket, testing::env_of({})), 0);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kStartupTarget, kNoLocalAppData));
  // The signal goes over the socket passed in and does not depend on the inbox.
  EXPECT_EQ(first.show.wait(std::chrono::seconds(10)), platform::instance::ShowListener::Wait::Show);
}

}  // namespace
}  // namespace kestrune::app
