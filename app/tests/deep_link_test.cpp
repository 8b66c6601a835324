// Deep links: the checks, the pending slot, what an accepted link does and
// the scheme registration.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/deep_link.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/webview.hpp"
#include "support/env.hpp"

namespace kestrune::app::deep_link {
namespace {

namespace log = core::log;
namespace wv = platform::webview;

const std::string kId = "abcdefghijklmnopqrstuv";  // 22 characters
// 20 characters, with both '-' and '_' in it, so the accepted cases also cover these two signs.
const std::string kSecret = "s3cr3t-s3cr3t_s3cr3t";

TEST(DeepLinkParse, AcceptsAndRefusesAsTheRulesSay) {
  struct Case {
    std::string link;
    std::optional<Refusal> refusal;
  };
  // The last three links are 257 bytes each, for example 17 + 240. The first two of them also have
  // a bad id, so TooLong shows that the length is checked before the id. The third would be valid
  // once trimmed, so the length is that of the raw text, spaces included. Exactly two slashes
  // after the colon are skipped: with one or three, the route starts with a slash and is unknown.
  const std::vector<Case> cases{
      {"kestrune://connect/123456789", std::nullopt},
      {"KESTRUNE://connect/123456789/", std::nullopt},
      {"  kestrune://connect/123456789\n", std::nullopt},
      {"kestrune://connect/12345678", Refusal::BadId},
      {"kestrune://connect/12345678a", Refusal::BadId},
      {"kestrune://connect/123456789?x=1", Refusal::Extra},
      {"kestrune://connect/123456789#f", Refusal::Extra},
      {"kestrune://j/" + kId + "#" + kSecret, std::nullopt},
      {"kestrune://j/" + kId + "?k=" + kSecret, std::nullopt},
      {"kestrune://j/" + kId + "?k=" + kSecret + "#" + kSecret, Refusal::Extra},
      {"kestrune://j/" + kId + "?s=" + kSecret, Refusal::Extra},
      {"kestrune://j/" + kId, Refusal::BadSecret},
      {"kestrune://j/" + kId + "#short", Refusal::BadSecret},
      {"kestrune://j/" + kId + "#" + std::string(129, 'a'), Refusal::BadSecret},
      {"kestrune://j/" + kId + "#" + std::string(16, '*'), Refusal::BadSecret},
      {"kestrune://j/abc#" + kSecret, Refusal::BadId},
      {"kestrune://other/1", Refusal::UnknownRoute},
      {"kestrune://connect", Refusal::UnknownRoute},
      {"https://connect/123456789", Refusal::NotKestrune},
      // The form without "//" is the same link, as the launch argument may carry it.
      {"kestrune:connect/123456789", std::nullopt},
      {"Kestrune:connect/123456789/", std::nullopt},
      {"kestrune:j/" + kId + "#" + kSecret, std::nullopt},
      {"kestrune:j/" + kId + "?k=" + kSecret, std::nullopt},
      {"kestrune:connect/12345678", Refusal::BadId},
      {"kestrune:connect/123456789?x=1", Refusal::Extra},
      {"kestrune:/connect/123456789", Refusal::UnknownRoute},
      {"kestrune:///connect/123456789", Refusal::UnknownRoute},
      {"kestrune:", Refusal::UnknownRoute},
      {"kestrune", Refusal::NotKestrune},
      {"kestrunex:connect/123456789", Refusal::NotKestrune},
      {"kestrune:connect/" + std::string(240, '1'), Refusal::TooLong},
      {"kestrune://connect/" + std::string(238, '1'), Refusal::TooLong},
      {"kestrune://connect/123456789" + std::string(229, ' '), Refusal::TooLong},
  };
  for (const auto& c : cases) {
    auto r = parse(c.link);
    if (c.refusal) {
      // An assertion and not an expectation, because the next line reads the error, which only a
      // refused link has.
      ASSERT_FALSE(r.ok()) << c.link;
      EXPECT_EQ(r.error(), *c.refusal) << c.link << " gave " << refusal_name(r.error());
    } else {
      EXPECT_TRUE(r.ok()) << c.link << " gave " << (r.ok() ? "" : refusal_name(r.error()));
    }
  }
  // The secret may come after '#' or as the k parameter, and the parsed action doesn't record
  // which it was.
  EXPECT_EQ(to_json(*parse("kestrune://j/" + kId + "?k=" + kSecret)).to_text(),
            "{\"kind\":\"join\",\"id\":\"" + kId + "\",\"secret\":\"" + kSecret + "\"}");
  EXPECT_EQ(to_json(*parse("kestrune://connect/123456789")).to_text(), "{\"kind\":\"connect\",\"id\":\"123456789\"}");
  // Both spellings must give equal actions, so later code never needs to know how the link was
  // delivered.
  EXPECT_EQ(*parse("kestrune:connect/123456789"), *parse("kestrune://connect/123456789"));
  EXPECT_EQ(*parse("kestrune:j/" + kId + "#" + kSecret), *parse("kestrune://j/" + kId + "#" + kSecret));
  EXPECT_TRUE(is_link_id(kId));
  // 23 characters: the id length is exact, not a minimum.
  EXPECT_FALSE(is_link_id(kId + "x"));
}

class DeepLinkHandle : public ::testing::Test {
 protected:
  // The pending slot is shared by the whole process, not held in the AppHandle, so a link left by
  // an earlier test is thrown away first. The window starts hidden so that a visible one can only
  // be the work of handle.
  void SetUp() override {
    (void)take_pending();
    app.shell = &sim;
    app.bridge = &bridge;
    wv::WindowConfig c;
    c.label = "main";
    c.visible = false;
    ASSERT_TRUE(sim.open_window(c));
    bridge.page_listens("main", std::string(kEvent));
  }
  // Counts the deep-link events sent to the page by searching the scripts run in its window. The
  // payload is null: the event only says that a link is waiting, and the link itself is fetched
  // from the pending slot.
  int deep_link_events() {
    auto s = sim.sim_window("main")->state().scripts;
    return static_cast<int>(std::count_if(s.begin(), s.end(), [](const std::string& t) {
      return t.find("\"event\":\"deep-link\",\"payload\":null") != std::string::npos;
    }));
  }
  // The order of these members matters: the bridge holds on to the shell and the handle points at
  // both, so the shell is built first and destroyed last.
  platform::sim::SimShell sim;
  shell::Bridge bridge{sim, shell::command_authority(), "k"};
  shell::AppHandle app;
};

TEST_F(DeepLinkHandle, AnAcceptedLinkIsPendingRaisesTheWindowAndTellsThePage) {
  log::CaptureSink cap;
  handle(app, "kestrune://connect/123456789", kSourceSecondLaunch);
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kReceived, {{"source", "second-launch"}, {"kind", "connect"}}));
  auto st = sim.sim_window("main")->state();
  EXPECT_TRUE(st.visible);
  // The calls are compared in order: the window is shown and unminimized before it is given the
  // focus.
  EXPECT_EQ(st.calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(deep_link_events(), 1);

  // A later link replaces the earlier one before the page takes it.
  handle(app, "kestrune://j/" + kId + "#" + kSecret, kSourceSecondLaunch);
  // The slot holds one link, so the join has overwritten the connect link from above.
  EXPECT_EQ(take_pending(), (std::optional<Action>{Join{kId, kSecret}}));
  // Taking the link empties the slot, so no link is acted on twice.
  EXPECT_FALSE(take_pending().has_value());
}

TEST_F(DeepLinkHandle, ALaunchLinkDoesNotRaiseTheWindowAndARefusedOneDoesNothing) {
  log::CaptureSink cap;
  handle(app, "kestrune://connect/123456789", kSourceLaunch);
  // With the launch source the window is left alone, but the link is still stored and announced.
  EXPECT_TRUE(sim.sim_window("main")->state().calls.empty());
  EXPECT_EQ(deep_link_events(), 1);
  (void)take_pending();

  const std::string bad = " kestrune://connect/1234 ";
  handle(app, bad, kSourceSecondLaunch);
  // The log carries the reason and the length, not the link text. The length is that of the raw
  // text: 25 here with both spaces, not 23.
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, kIgnored,
                           {{"source", "second-launch"}, {"reason", "BadId"}, {"len", std::to_string(bad.size())}}));
  EXPECT_FALSE(take_pending().has_value());
  // Still the one event from the launch link above; the refused link added none.
  EXPECT_EQ(deep_link_events(), 1);
  EXPECT_TRUE(sim.sim_window("main")->state().calls.empty());
}

TEST(DeepLinkRegistration, WritesTheDesktopFileAndRunsXdgMimeByArgv) {
  const auto dir = testing::test_dir();
  const auto env = testing::env_of({{std::string(core::fs::kHomeRootEnv), dir.string()}});
  std::vector<std::vector<std::string>> runs;
  // The runner is passed in, so no real xdg-mime is started. It receives the arguments as a list,
  // which is why a path or scheme needs no shell quoting.
  auto ok = register_schemes(env, "/opt/k/kestrune", "com.kestrune.app", {"kestrune"}, [&](const std::vector<std::string>& argv) {
    runs.push_back(argv);
    return Result<int, std::string>(0);
  });
  ASSERT_TRUE(ok.ok()) << ok.error();
  auto file = dir / "data" / "applications" / "com.kestrune.app.desktop";
  std::ifstream in(file);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The leading newline in the search text makes sure that the key stands at the start of a line.
  EXPECT_NE(text.find("\nExec=/opt/k/kestrune %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/kestrune;"), std::string::npos) << text;
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                      {"xdg-mime", "default", "com.kestrune.app.desktop", "x-scheme-handler/kestrune"}}));

  // A second registration replaces the same file. Exec values are split at spaces, so a program
  // path with a space has to be written in double quotes, with %u left outside them.
  ASSERT_TRUE(register_schemes(env, "/opt/my apps/kestrune", "com.kestrune.app", {"kestrune"},
                               [](const std::vector<std::string>&) { return Result<int, std::string>(0); })
                  .ok());
  std::ifstream again(file);
  std::string quoted{std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>()};
  EXPECT_NE(quoted.find("\nExec=\"/opt/my apps/kestrune\" %u\n"), std::string::npos) << quoted;

  // The runner did run here and gave exit code 4. A nonzero code counts as a failure just as an
  // error from the runner does.
  auto failed = register_schemes(env, "/opt/k/kestrune", "com.kestrune.app", {"kestrune"},
                                [](const std::vector<std::string>&) { return Result<int, std::string>(4); });
  EXPECT_FALSE(failed.ok());
}

TEST(DeepLinkSetup, RegistersOnlyForTheExactValueOneAndWarnsOnFailure) {
  const auto dir = testing::test_dir();
  platform::sim::SimShell sim;
  shell::Bridge bridge{sim, shell::command_authority(), "k"};
  shell::AppContext ctx = shell::generate_context(shell::embedded_asset_table());
  EXPECT_EQ(configured_schemes(ctx), (std::vector<std::string>{"kestrune"}));
  // Only "1" switches the registration on. Similar values such as "true" and "01" leave it off,
  // without a warning.
  for (const char* value : {"", "true", "01", "1"}) {
    int runs = 0;
    shell::AppHandle app;
    app.shell = &sim;
    app.bridge = &bridge;
    app.context = &ctx;
    app.args = {"kestrune"};
    app.env = testing::env_of({{std::string(core::fs::kHomeRootEnv), dir.string()}, {std::string(kRegisterEnv), value}});
    // Made anew for each value, so that the warning count belongs to this pass alone.
    log::CaptureSink cap;
    setup(app, [&](const std::vector<std::string>&) {
      ++runs;
      // The command could not be started at all. setup still returns normally, and the failure
      // shows up only as a warning.
      return Result<int, std::string>(Err(std::string("xdg-mime: not found")));
    });
    EXPECT_EQ(runs, std::string(value) == "1" ? 1 : 0) << value;
    EXPECT_EQ(cap.count(log::Level::Warn, kTarget, kRegistrationFailed), std::string(value) == "1" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kestrune::app::deep_link
