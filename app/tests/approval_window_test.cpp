// The approval window's script, label, count and closing, on the sim shell.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/auth/approval.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/auth/verify.hpp"
#include "app/i18n/tr.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "kestrune-core/log/capture.hpp"
#include "app/state/app_state.hpp"
#include "app/state/pending_approvals.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app::auth {
namespace {

using core::service::wire::SecretKind;

// Checks how a request to connect is put to the user and how the answer gets back. Opening a
// window builds a script holding the request's id, peer and password kind, and raises a
// process-wide count that closing lowers again. The answer travels separately: the respond_request
// command goes through the dispatcher, finds the sender waiting under that id and hands it the
// choice. Because the count is shared by the whole process, tests that read it set it first.
TEST(ApprovalScript, NineDigitsGoInAsTheyAre) {
  // The spaces are removed before the peer is judged, so 12 34 56 789 counts as nine digits.
  EXPECT_EQ(approval_script(7, "12 34 56 789", "wait"), R"(window.__APPROVE__={id:7,peer:"123456789",pw:"wait"};)");
  // The largest 64-bit id must come out digit for digit, as a plain number without quotes.
  EXPECT_EQ(approval_script(18446744073709551615ull, "123456789", "link"),
            R"(window.__APPROVE__={id:18446744073709551615,peer:"123456789",pw:"link"};)");
}

TEST(ApprovalScript, AnyOtherPeerIsAJsonStringWithoutWhiteSpace) {
  // Covers a plain space, a quote, a backslash, a control character, a no-break space, a line
  // separator and a byte that is not UTF-8. The literal is split after \x01 because the e that
  // follows would otherwise be read as part of the hex escape.
  const std::string label = "a b\"c\\d\x01" "e\u00a0f\u2028g\xff";
  const auto script = approval_script(3, label, "wait");
  const std::string head = "window.__APPROVE__={id:3,peer:";
  ASSERT_EQ(script.rfind(head, 0), 0u) << script;
  const auto tail = std::string(",pw:\"wait\"};");
  // Keeps the lengths computed below from wrapping round when the script is too short.
  ASSERT_GT(script.size(), head.size() + tail.size());
  ASSERT_EQ(script.substr(script.size() - tail.size()), tail) << script;
  const auto literal = script.substr(head.size(), script.size() - head.size() - tail.size());
  // No raw control character, quote or backslash outside the escapes.
  for (unsigned char c : literal) EXPECT_GE(c, 0x20) << script;
  // Parsing the literal back shows that its quotes and backslashes were escaped properly.
  auto value = core::json::Value::parse(literal);
  ASSERT_TRUE(value) << literal;
  ASSERT_TRUE(value->is_string());
  // The three kinds of white space are gone, the control character survives through its escape,
  // and the bad byte has become U+FFFD.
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
  // The window was opened directly on the shell, which does not count it, so the count is set by
  // hand. The first close takes it from 1 to 0 and the second must leave it there.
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

class RespondRequest : public ::testing::Test {
 protected:
  // The dispatcher gets a copy of the registry, so the commands have to be registered before it is
  // built; that is also why it is an optional filled in here.
  RespondRequest() {
    register_approval_commands(registry_);
    dispatcher_.emplace(std::make_shared<const commands::Registry>(registry_), core::runtime::executor(rt_), &rt_);
  }
  // Stops the runtime while the dispatcher, registry and state still exist, as members are
  // destroyed only after this body.
  ~RespondRequest() override { rt_.shutdown(); }

  // respond_request through the dispatcher; its answer as JSON text.
  std::string respond(std::string args) {
    // Shared with the responder, so that a reply arriving after the timeout below has thrown still
    // finds a live promise.
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    commands::Invoke inv;
    inv.command = "respond_request";
    inv.args = std::move(args);
    inv.state = state_;
    inv.reply = commands::Responder("respond_request",
                                    [done](bool ok, std::string json) { done->set_value({ok, std::move(json)}); });
    auto answer = done->get_future();
    EXPECT_TRUE(dispatcher_->dispatch(std::move(inv)));
    // Throws instead of just recording a failure, because get() would block for as long as no
    // answer came.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no answer");
    auto [ok, json] = answer.get();
    EXPECT_TRUE(ok) << json;
    return json;
  }
  // Registers a waiting request under the id and returns the end on which its answer arrives. An
  // id already in use has its sender replaced.
  core::runtime::OneshotReceiver<state::ApprovalAnswer> wait(std::uint64_t id) {
    auto [tx, rx] = core::runtime::make_oneshot<state::ApprovalAnswer>();
    state_->pending_approvals->with([&](state::ApprovalSenders& t) { t.insert_or_assign(id, std::move(tx)); });
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(rx);
  }
  // Runs the receive to its end on a private context. Call it after the answer has been sent, as
  // the tests do.
  static std::optional<state::ApprovalAnswer> received(core::runtime::OneshotReceiver<state::ApprovalAnswer> rx) {
    std::optional<state::ApprovalAnswer> answer;
    boost::asio::io_context ctx;
    boost::asio::co_spawn(
        ctx, [&, r = std::move(rx)]() mutable -> boost::asio::awaitable<void> { answer = co_await r.receive(); },
        boost::asio::detached);
    ctx.run();
    return answer;
  }
  std::size_t waiting() {
    return state_->pending_approvals->with([](state::ApprovalSenders& t) { return t.size(); });
  }

  core::runtime::Runtime rt_{2, 1};
  std::shared_ptr<state::AppState> state_ = state::AppState::create();
  commands::Registry registry_;
  std::optional<commands::Dispatcher> dispatcher_;
};

TEST_F(RespondRequest, TheAnswerReachesItsRequestViewOnlyOnlyWithAllow) {
  const struct {
    bool allow, view_only;
    state::ApprovalAnswer expected;
  } cases[] = {
      {false, true, {false, false}},
      {true, true, {true, true}},
      {true, false, {true, false}},
      {false, false, {false, false}},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    auto rx = wait(++id);
    // A second request, 111 beside 11 in the first round, must still be waiting after the first is
    // answered, which gives the count of 1 below.
    auto other = wait(id + 100);
    EXPECT_EQ(respond("{\"id\":" + std::to_string(id) + ",\"allow\":" + (c.allow ? "true" : "false") +
                      ",\"viewOnly\":" + (c.view_only ? "true" : "false") + "}"),
              "null");
    EXPECT_EQ(received(std::move(rx)), c.expected) << c.allow << c.view_only;
    EXPECT_EQ(waiting(), 1u);
    // Drops that second request so the next round starts from an empty table.
    state_->pending_approvals->with([](state::ApprovalSenders& t) { t.clear(); });
  }
}

TEST_F(RespondRequest, AnUnknownIdAnswersNullAndChangesNothing) {
  auto rx = wait(5);
  EXPECT_EQ(respond(R"({"id":6,"allow":true,"viewOnly":false})"), "null");
  EXPECT_EQ(waiting(), 1u);
  EXPECT_EQ(respond(R"({"id":5,"allow":true,"viewOnly":false})"), "null");
  // Request 5 was taken out by the first answer, so this refusal meets an unknown id and cannot
  // overturn the allow.
  EXPECT_EQ(respond(R"({"id":5,"allow":false,"viewOnly":false})"), "null");
  EXPECT_EQ(received(std::move(rx)), (state::ApprovalAnswer{true, false}));
}

TEST(ApprovalWindows, OpeningBuildsTheWindowAsksForAttentionAndCounts) {
  platform::sim::SimShell sim;
  shell::Bridge bridge{sim, shell::command_authority(), "k"};
  shell::AppHandle app;
  app.shell = &sim;
  app.bridge = &bridge;
  // Clears whatever an earlier test in the same process may have left in the count.
  open_approval_windows().store(0);
  core::log::CaptureSink cap;
  auto opened = open_approval_window(app, 9, "10.0.0.5:4000", "wait");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->id, 9u);
  EXPECT_EQ(open_approval_windows().load(), 1u);
  auto w = sim.sim_window("approve-9");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->config().url, "index.html");
  EXPECT_EQ(w->config().title, i18n::tr("title.approve"));
  EXPECT_EQ(w->config().width, 400);
  EXPECT_EQ(w->config().height, 300);
  // The bridge first, then the approval's own script.
  EXPECT_EQ(w->config().init_script,
            shell::bridge_script("k", "approve-9", R"(window.__APPROVE__={id:9,peer:"10.0.0.5:4000",pw:"wait"};)"));
  // The approval's part can be separated from the bridge's again, unchanged.
  EXPECT_EQ(shell::role_part(w->config().init_script), R"(window.__APPROVE__={id:9,peer:"10.0.0.5:4000",pw:"wait"};)");
  EXPECT_TRUE(w->state().attention);
  // A peer waiting at the door is not a passing note: it keeps flashing.
  EXPECT_EQ(w->state().attention_levels, std::vector{platform::webview::AttentionLevel::Critical});
  // The same label again cannot be built: logged, not counted.
  EXPECT_FALSE(open_approval_window(app, 9, "x", "wait"));
  EXPECT_TRUE(cap.find(core::log::Level::Warn, kAuthLogTarget, kApprovalOpenFailedLog)->field("e"));
  EXPECT_EQ(open_approval_windows().load(), 1u);
  close_approval_window(app, *opened);
  EXPECT_EQ(open_approval_windows().load(), 0u);
  EXPECT_FALSE(sim.window("approve-9"));
}

TEST(SecretKindsOffered, PermanentOnlyWithAPermanentPassword) {
  EXPECT_EQ(host::accepted_secret_kinds(""), std::vector<SecretKind>{SecretKind::otp});
  // The one-time kind is offered either way and comes first; the comparison depends on that order.
  EXPECT_EQ(host::accepted_secret_kinds("x"), (std::vector<SecretKind>{SecretKind::otp, SecretKind::permanent}));
}

}  // namespace
}  // namespace kestrune::app::auth
