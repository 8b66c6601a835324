// The forward access check over a real session registry and account state.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/account/account.hpp"
#include "app/forward/host_side.hpp"
#include "app/host/session_registry.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/webview.hpp"
#include "app/state/state_manager.hpp"
#include "support/env.hpp"

namespace kestrune::app::forward {
namespace {

// Runs two host-side functions over tables of cases: session_may_forward, which answers nothing or
// the reason for a refusal, and report_access, which turns an access event into a shell event and,
// for some kinds, a log record. Each case builds its own account, registry, shell and log capture,
// so nothing held in memory passes from one case to the next. The state has to be in place before
// the call: account and session entry for the first function, listener and capture for the second.
enum class HostSideAccessAccount { SignedIn, SignedOut, Guest, EmptyUserId };
enum class HostSideAccessSession { Normal, ViewOnly, GameMode, Missing };

struct HostSideAccessCase {
  const char* name;
  HostSideAccessSession session;
  HostSideAccessAccount account;
  std::optional<std::string> want;
};

TEST(ForwardHostSide, SessionMayForward) {
  using S = HostSideAccessSession;
  using A = HostSideAccessAccount;
  const std::vector<HostSideAccessCase> cases = {
      {"allowed", S::Normal, A::SignedIn, std::nullopt},
      {"view-only", S::ViewOnly, A::SignedIn, "refused"},
      {"game mode", S::GameMode, A::SignedIn, "refused"},
      {"not in the registry", S::Missing, A::SignedIn, "session"},
      // The session's own rights come first.
      {"missing and signed out", S::Missing, A::SignedOut, "session"},
      {"signed out", S::Normal, A::SignedOut, "refused"},
      {"guest without a session", S::Normal, A::Guest, "refused"},
      {"an empty user id", S::Normal, A::EmptyUserId, "refused"},
  };
  const auto dir = app::testing::test_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::StateManager states;
    const auto env = app::testing::env_of({{"KESTRUNE_HOME", (dir / "home").string()}});
    // The account goes into states before account::state(app) is asked for it below, and app has
    // to point at that same states.
    account::manage(states, env);
    shell::AppHandle app;
    app.states = &states;
    app.env = env;
    account::state(app).with([&](account::Account::Fields& f) {
      f.file.guest = c.account == A::Guest;
      // A guest gets the flag but no token or user. The empty-id case gets the same token and
      // email as a signed-in account, so the missing id alone must cause its refusal.
      if (c.account == A::SignedIn || c.account == A::EmptyUserId) {
        f.file.token = "token";
        f.file.user = core::config::User{c.account == A::SignedIn ? "u1" : "", "a@b.test", std::nullopt, true};
      }
    });
    host::SessionRegistry registry;
    constexpr std::uint64_t kSid = 7;
    // A missing session is one that was never inserted, so id 7 finds nothing. Game mode is set on
    // an existing entry and therefore comes after the insert.
    if (c.session != S::Missing) {
      registry.insert(kSid, host::new_registry_entry("peer", 0, c.session == S::ViewOnly, false));
      if (c.session == S::GameMode) {
        ASSERT_TRUE(registry.set_game_mode(kSid, true));
      }
    }
    const auto got = session_may_forward(app, registry, kSid);
    // The reason is copied into an owned string so that both sides have the same optional type and
    // a failure prints the text.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want);
  }
}

struct HostSideReportCase {
  const char* name;
  core::forward::ForwardAccessEvent event;
  const char* payload;
  bool logged;
};

TEST(ForwardHostSide, ReportAccess) {
  using Event = core::forward::ForwardAccessEvent;
  const std::vector<HostSideReportCase> cases = {
      {"open", Event{Event::Open{"web", 3}},
       R"({"sid":9,"peer":"ann's laptop","kind":"open","service":"web","reason":""})", true},
      {"refused", Event{Event::Refused{"web", "unknown", 0}},
       R"({"sid":9,"peer":"ann's laptop","kind":"refused","service":"web","reason":"unknown"})", true},
      {"close", Event{Event::Close{"closed", 3}},
       R"({"sid":9,"peer":"ann's laptop","kind":"close","service":"","reason":"closed"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sim::SimShell sim;
    shell::Bridge bridge{sim, shell::command_authority(), "k"};
    shell::AppHandle app;
    app.shell = &sim;
    app.bridge = &bridge;
    std::vector<std::string> payloads;
    // The listener and the log capture must both exist before report_access runs, or its output
    // would be missed.
    sim.listen(std::string(kForwardAccessEvent), [&](const std::string& p) { payloads.push_back(p); });
    core::log::CaptureSink cap;
    report_access(app, "ann's laptop", 9, c.event);
    // Stops the case here on a wrong count, because payloads[0] is read next.
    ASSERT_EQ(payloads.size(), 1u);
    // Parsed values are compared, so spacing in the payload text doesn't matter.
    EXPECT_EQ(core::json::Value::parse(payloads[0]).value(), core::json::Value::parse(c.payload).value());
    const auto records = cap.records();
    std::size_t infos = 0;
    for (const auto& r : records) {
      // Other records may be captured too. Only those with the forward target and message count,
      // and a close must leave that count at 0.
      if (r.target != kLogTarget || r.message != kForwardLog) continue;
      ++infos;
      EXPECT_EQ(r.level, core::log::Level::Info);
      EXPECT_EQ(r.field("sid"), "9");
      EXPECT_TRUE(r.field("kind") && r.field("service") && r.field("reason"));
    }
    EXPECT_EQ(infos, c.logged ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kestrune::app::forward
