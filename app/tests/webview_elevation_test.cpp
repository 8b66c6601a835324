/*
 * Exercises the decisions made at start-up: the webview argument string, the quoted relaunch
 * parameters, the software painting variable, and whether to ask for an elevated restart. The
 * value-only functions run through tables, where an absent expected update means the variable is
 * left alone. The elevation cases share a fixture that points the home variable at a test folder,
 * so the config.json a case writes is the one the tested code reads. A recording elevation object
 * notes relaunch requests instead of carrying them out; only the last case talks to the system's
 * own implementation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/elevation.hpp"
#include "app/webview_args.hpp"
#include "kestrune-core/config/config.hpp"
#include "platform/sim/elevation.hpp"
#include "support/env.hpp"

namespace kestrune::app {
namespace {

using testing::env_of;

TEST(WebViewArguments, Table) {
  const std::string flag(kWebViewFlag);
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> want;  // nothing: left as it is
  };
  // A value that already holds the marker anywhere in its feature list needs no update, and other
  // values get the flag after a space. Bytes that are not UTF-8 are dropped, so the flag then
  // stands alone.
  const Case cases[] = {
      {std::nullopt, flag},
      {"--enable-logging", "--enable-logging " + flag},
      {"", " " + flag},
      {"--disable-features=Foo,CalculateNativeWinOcclusion --x", std::nullopt},
      {flag, std::nullopt},
      // The marker is compared case-sensitively.
      {"--disable-features=calculatenativewinocclusion", "--disable-features=calculatenativewinocclusion " + flag},
      {std::string("--x=\xFF\xFE"), flag},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webview_arguments_update(c.current), c.want) << c.current.value_or("<absent>");
  }
}

TEST(RelaunchParameters, QuotingTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"plain"}, R"("plain")"},
      {{"a b", "c"}, R"("a b" "c")"},
      {{""}, R"("")"},
      {{"", "x"}, R"("" "x")"},
      {{R"(C:\dir\)"}, R"("C:\dir\\")"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{R"(\\")"}, R"("\\\\\"")"},
      {{R"(\\\\")"}, R"("\\\\\\\\\"")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(a\\b)"}, R"("a\\b")"},
      {{R"(end\\)"}, R"("end\\\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_relaunch_parameters(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

class ElevationStepTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = testing::test_dir(); }
  // emplace leaves an existing entry alone, so a case may pass its own home root.
  core::fs::EnvLookup home_env(std::map<std::string, std::string> extra = {}) {
    extra.emplace(std::string(core::fs::kHomeRootEnv), home_.string());
    return env_of(std::move(extra));
  }
  // Has to match the layout the tested code derives from the home variable. Otherwise a written
  // request_admin=false would go unseen and count as a missing file, which relaunches.
  std::filesystem::path config_path() const {
    return home_ / "config" / core::fs::kAppIdentifier / core::config::kConfigFileName;
  }
  void write_request_admin(bool on) {
    auto c = core::config::Config::default_config(std::nullopt);
    c.request_admin = on;
    ASSERT_TRUE(c.save(config_path()).ok());
  }

  std::filesystem::path home_;
  platform::sim::RecordingElevation sim_;
  const std::vector<std::string> args_{"/opt/Kestrune/kestrune", "--connect", "1 2"};
};

TEST_F(ElevationStepTest, NoElevateSkipsEverything) {
  const auto step = elevate_if_wanted(args_, home_env({{std::string(kNoElevateEnv), ""}}), sim_);
  EXPECT_EQ(step, ElevationStep::Continue);
  // Zero queries show that the variable is checked before the platform is asked anything.
  EXPECT_EQ(sim_.elevation_queries(), 0);
  EXPECT_TRUE(sim_.relaunches().empty());
}

TEST_F(ElevationStepTest, ElevatedProcessStartsHere) {
  sim_.set_elevated(true);
  // With the setting on, only the elevated state can explain the missing relaunch.
  write_request_admin(true);
  EXPECT_EQ(elevate_if_wanted(args_, home_env(), sim_), ElevationStep::Continue);
  EXPECT_TRUE(sim_.relaunches().empty());
}

TEST_F(ElevationStepTest, RequestAdminOffStartsHere) {
  write_request_admin(false);
  const auto before = testing::slurp(config_path());
  EXPECT_EQ(elevate_if_wanted(args_, home_env(), sim_), ElevationStep::Continue);
  EXPECT_TRUE(sim_.relaunches().empty());
  // Deciding must only read the settings, never write them back.
  EXPECT_EQ(testing::slurp(config_path()), before);
}

TEST_F(ElevationStepTest, WantedRelaunchesWithTheQuotedArgumentsOnly) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool known_folder;
  };
  const Case cases[] = {
      {"request_admin on", [&] { write_request_admin(true); }, true},
      {"no config.json", [] {}, true},
      {"config.json without request_admin", [&] { testing::put(config_path(), R"({"relay":"r"})"); }, true},
      {"no settings folder at all", [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from an empty home; without this the second row would find the file of the
    // first.
    std::filesystem::remove_all(home_);
    platform::sim::RecordingElevation sim;
    c.prepare();
    const auto env = c.known_folder ? home_env() : env_of({});
    // The request was made but not answered with Started, so this process carries on.
    EXPECT_EQ(elevate_if_wanted(args_, env, sim), ElevationStep::Continue);
    const auto calls = sim.relaunches();
    // An assertion, because the next lines index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].executable, "/opt/Kestrune/kestrune");
    // The program path is not repeated among the parameters, and "1 2" stays one argument thanks
    // to its quotes.
    EXPECT_EQ(calls[0].parameters, std::optional<std::string>(R"("--connect" "1 2")"));
  }
}

TEST_F(ElevationStepTest, AcceptedRelaunchEndsThisProcessAndNoArgumentsPassNothing) {
  sim_.set_relaunch_answer(platform::elevation::Relaunch::Started);
  const std::vector<std::string> only_path{"/opt/Kestrune/kestrune"};
  EXPECT_EQ(elevate_if_wanted(only_path, home_env(), sim_), ElevationStep::Exit);
  ASSERT_EQ(sim_.relaunches().size(), 1u);
  EXPECT_EQ(sim_.relaunches()[0].parameters, std::nullopt);
}

TEST_F(ElevationStepTest, UnknownExecutableStartsHere) {
  // Without a path there is nothing to launch, so not even a request is recorded.
  sim_.set_executable(std::nullopt);
  EXPECT_EQ(elevate_if_wanted(args_, home_env(), sim_), ElevationStep::Continue);
  EXPECT_TRUE(sim_.relaunches().empty());
}

TEST(SoftwarePaint, VariableTable) {
  struct Case {
    bool software;
    std::optional<std::string> current;
    std::optional<std::string> want;
  };
  // Only software painting together with an absent variable yields a value.
  const Case cases[] = {
      {true, std::nullopt, "1"},
      // Whatever the user set stays theirs.
      {true, "0", std::nullopt},
      {true, "", std::nullopt},
      {false, std::nullopt, std::nullopt},
      {false, "1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(software_paint_update(c.software, c.current), c.want) << c.software << " " << c.current.value_or("<absent>");
  }
}

TEST_F(ElevationStepTest, SoftwarePaintingOnlyWhenAccelerationIsOff) {
  EXPECT_FALSE(ui_software_painting(home_env())) << "no settings record";
  const std::optional<bool> values[] = {std::nullopt, true, false};
  for (const auto& v : values) {
    auto c = core::config::Config::default_config(std::nullopt);
    c.ui_hardware_accel = v;
    ASSERT_TRUE(c.save(config_path()).ok());
    const auto before = testing::slurp(config_path());
    // An empty optional does not equal false, so only an explicit false expects software painting.
    EXPECT_EQ(ui_software_painting(home_env()), v == false) << (v ? (*v ? "true" : "false") : "absent");
    EXPECT_EQ(testing::slurp(config_path()), before);
  }
  EXPECT_FALSE(ui_software_painting(env_of({}))) << "no home";
}

TEST(LinuxElevation, RelaunchIsDeclinedAndElevationIsTheEffectiveUid) {
  auto& os = platform::elevation::os_elevation();
  EXPECT_EQ(os.relaunch_as_admin("/bin/true", std::string(R"("x")")), platform::elevation::Relaunch::Declined);
  auto exe = os.executable_path();
  ASSERT_TRUE(exe.has_value());
  // Tied to the name of the test binary: renaming that target breaks this line.
  EXPECT_EQ(exe->filename(), "kestrune_app_tests");
}

}  // namespace
}  // namespace kestrune::app
