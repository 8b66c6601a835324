// The start-up sequence in this process, with logging captured.

#include <gtest/gtest.h>


#include "app/cli.hpp"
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
  core::fs::EnvLookup env() const { return testing::env_of({{std::string(core::fs::kHomeRootEnv), path().string()}}); }
};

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
    sim->exit(0);
    return std::unique_ptr<platform::webview::Shell>(std::move(sim));
  };
}

TEST(Run, FirstInstanceLogsTheStartAndTheTargetButNeverThePassword) {
  ShortHome home;
  log::CaptureSink cap;
  RunInputs in;
  in.args = {"kestrune", "--connect", "123456789", "--connect-pw", "s3cret", "--mode", "GAME"};
  in.env = home.env();
  bool logging_set_up = false;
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
  EXPECT_EQ(cap.count(log::Level::Info, kStartupTarget, shell::kPageLoad), 0u);
  const auto inbox = deep_link_inbox_dir(home.env());
  ASSERT_TRUE(inbox.has_value());
  EXPECT_EQ(drain_deep_link_inbox(*inbox, kInboxMaxAge, std::chrono::system_clock::now()),
            (std::vector<std::string>{"kestrune:connect/123456789"}));
}

TEST(SingleInstanceDecision, UnusableRuntimeFolderRunsUnprotected) {
  ShortHome home;
  testing::put(home.path() / "plain-file", "x");
  const auto env = testing::env_of({{std::string(core::fs::kHomeRootEnv), (home.path() / "plain-file").string()}});
  SingleInstance a = decide_instance(env);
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
  const std::vector<std::string> args{"kestrune", "kestrune:connect/123456789"};
  // No local data folder: an environment without KESTRUNE_HOME, HOME or XDG folders.
  EXPECT_EQ(hand_over_to_running_instance(args, *first.show_socket, testing::env_of({})), 0);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kStartupTarget, kNoLocalAppData));
  EXPECT_EQ(first.show.wait(std::chrono::seconds(10)), platform::instance::ShowListener::Wait::Show);
}

}  // namespace
}  // namespace kestrune::app
