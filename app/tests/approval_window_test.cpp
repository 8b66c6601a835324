// The approval window's script, label, count and closing, on the sim shell.

#include <gtest/gtest.h>

#include <string>

#include "app/auth/approval.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app::auth {
namespace {

using core::service::wire::SecretKind;

TEST(ApprovalScript, NineDigitsGoInAsTheyAre) {
  EXPECT_EQ(approval_script(7, "12 34 56 789", "wait"), R"(window.__APPROVE__={id:7,peer:"123456789",pw:"wait"};)");
  EXPECT_EQ(approval_script(18446744073709551615ull, "123456789", "link"),
            R"(window.__APPROVE__={id:18446744073709551615,peer:"123456789",pw:"link"};)");
}

TEST(ApprovalScript, AnyOtherPeerIsAJsonStringWithoutWhiteSpace) {
  const std::string label = "a b\"c\\d\x01" "e\u00a0f\u2028g\xff";
  const auto script = approval_script(3, label, "wait");
  const std::string head = "window.__APPROVE__={id:3,peer:";
  ASSERT_EQ(script.rfind(head, 0), 0u) << script;
  const auto tail = std::string(",pw:\"wait\"};");
  ASSERT_GT(script.size(), head.size() + tail.size());
  ASSERT_EQ(script.substr(script.size() - tail.size()), tail) << script;
  const auto literal = script.substr(head.size(), script.size() - head.size() - tail.size());
  // No raw control character, quote or backslash outside the escapes.
  for (unsigned char c : literal) EXPECT_GE(c, 0x20) << script;
  auto value = core::json::Value::parse(literal);
  ASSERT_TRUE(value) << literal;
  ASSERT_TRUE(value->is_string());
  EXPECT_EQ(*value->if_string(), std::string("ab\"c\\d\x01" "efg\xef\xbf\xbd"));
}

TEST(ApprovalWindows, ClosingTwiceNeverGoesBelowZeroAndClosesTheWindowOnce) {
  platform::sim::SimShell sim;
  shell::AppHandle app;
  app.shell = &sim;
  platform::webview::WindowConfig c;
  c.label = approval_label(41);
  auto w = sim.open_window(c);
  ASSERT_TRUE(w);
  open_approval_windows().store(1);
  const ApprovalWindow window{*w, 41};
  close_approval_window(app, window);
  EXPECT_EQ(open_approval_windows().load(), 0u);
  EXPECT_FALSE(sim.window(approval_label(41)));
  close_approval_window(app, window);
  EXPECT_EQ(open_approval_windows().load(), 0u);
  // Dismissing a window that is not open does nothing.
  dismiss_approval_window(app, 42);
}

TEST(SecretKindsOffered, PermanentOnlyWithAPermanentPassword) {
  EXPECT_EQ(host::accepted_secret_kinds(""), std::vector<SecretKind>{SecretKind::otp});
  EXPECT_EQ(host::accepted_secret_kinds("x"), (std::vector<SecretKind>{SecretKind::otp, SecretKind::permanent}));
}

}  // namespace
}  // namespace kestrune::app::auth
