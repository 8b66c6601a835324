// The frames the account server pushes on the link, handled one by one, and
// the command task that answers until the agent's own loop runs.

#include <gtest/gtest.h>

#include "app/account/agent_result.hpp"
#include "link_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using core::log::Level;
using core::runtime::TrySend;

// Handles frames without a connection: the fixture holds both ends of the two queues, so commands
// and replies stay where handle_frame put them until a test takes them out.
class LinkFrames : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    auto [ctx, crx] = core::runtime::make_channel<account_agent::AgentCommand>(link::kCommandCapacity);
    auto [otx, orx] = core::runtime::make_channel<std::string>(link::kOutgoingCapacity);
    commands_tx_ = std::move(ctx);
    commands_rx_ = std::move(crx);
    out_tx_ = std::move(otx);
    out_rx_ = std::move(orx);
  }
  // welcomed_ and busy_logged_ outlive the single frame: handle_frame writes to them through the
  // context, and the next call sees the result. consent_as_of matters for a welcome, where it is
  // weighed against the account's consent_changes.
  void frame(std::string_view text, std::optional<std::uint64_t> consent_as_of = std::nullopt) {
    link::handle_frame(app_, text, link::FrameContext{commands_tx_, out_tx_, welcomed_, busy_logged_, consent_as_of});
  }
  void be_guest() {
    account().with([&](Account::Fields& f) {
      f.file.server = standin_->base_url();
      f.file.token.reset();
      f.file.guest = true;
    });
  }
  std::optional<json::Value> guest_record() {
    return account().with([](Account::Fields& f) { return f.guest_agent; });
  }
  // Everything waiting in the outgoing queue, taken out.
  std::vector<std::string> drain_outgoing() {
    // try_receive does not wait. Replies are queued before handle_frame returns, so the first
    // empty result is the end.
    std::vector<std::string> out;
    while (auto t = out_rx_.try_receive()) out.push_back(std::move(*t));
    return out;
  }

  link::CommandSender commands_tx_;
  link::CommandReceiver commands_rx_;
  link::TextSender out_tx_;
  core::runtime::Receiver<std::string> out_rx_;
  bool welcomed_ = false;
  bool busy_logged_ = false;
};

TEST_F(LinkFrames, TextThatIsNotJsonIsOneWarningAndNothingElse) {
  // The second text starts with a complete welcome. A parser that stopped at the closing brace
  // would accept it, so welcomed_ staying false below shows that trailing text spoils the whole
  // frame.
  for (std::string_view text : {"not json", "{\"type\":\"welcome\"} x", "", "{\"type\":"}) {
    log_.clear();
    frame(text);
    EXPECT_EQ(log_.count(Level::Warn, link::kTarget, link::kNotJsonLog), 1u) << text;
    EXPECT_EQ(log_.of_target(link::kTarget).size(), 1u) << text;
  }
  EXPECT_FALSE(welcomed_);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(link_events().empty());
}

TEST_F(LinkFrames, UnknownTypesAreLoggedWithTheirKind) {
  struct Case {
    std::string_view text;
    std::string_view kind;
  };
  // Types are compared with their case, so Welcome is unknown. A type that is not a string, an
  // absent one and a frame that is not an object all log an empty kind. A result is a frame this
  // side sends, not one it accepts.
  for (const Case& c : {Case{"{\"type\":\"Welcome\"}", "Welcome"}, Case{"{\"type\":5}", ""}, Case{"{}", ""},
                        Case{"[1,2]", ""}, Case{"{\"type\":\"result\"}", "result"}}) {
    log_.clear();
    frame(c.text);
    EXPECT_TRUE(log_.contains(Level::Debug, link::kTarget, link::kUnknownFrameLog, {{"kind", c.kind}})) << c.text;
  }
  EXPECT_FALSE(welcomed_);
  EXPECT_TRUE(calls().empty());
}

TEST_F(LinkFrames, WelcomeRunsItsStepsInOrder) {
  signed_in("w@x.test");
  frame(R"({"type":"welcome"})");
  EXPECT_TRUE(welcomed_);
  EXPECT_EQ(log_count(link::kOnlineLog), 1u);
  EXPECT_EQ(link_state(), LinkState::Online);
  EXPECT_EQ(link_events(), std::vector<std::string>{"online"});
  EXPECT_EQ(calls(), (std::vector<std::string>{"vault", "alerts", "tunnels"}));
  EXPECT_FALSE(guest_record()) << "no guest member: no guest store";
  EXPECT_FALSE(account().with([](Account::Fields& f) { return f.device; })) << "null reaches the device record";
}

TEST_F(LinkFrames, WelcomeInGuestModeStoresTheGuestRecordAndSkipsAlertsAndTunnels) {
  be_guest();
  frame(R"({"type":"welcome","device":null,"guest":{"accounts":[]}})");
  EXPECT_EQ(calls(), std::vector<std::string>{"vault"});
  ASSERT_TRUE(guest_record());
  EXPECT_EQ(guest_record()->to_text(), R"({"accounts":[]})");
  // A null guest leaves the stored record as it was, from either frame.
  frame(R"({"type":"welcome","guest":null})");
  // An absent member counts as null here.
  frame(R"({"type":"guest"})");
  ASSERT_TRUE(guest_record());
  EXPECT_EQ(guest_record()->to_text(), R"({"accounts":[]})");
  // A guest that is not null replaces the stored record as a whole.
  frame(R"({"type":"guest","guest":{"accounts":[1]}})");
  EXPECT_EQ(guest_record()->to_text(), R"({"accounts":[1]})");
  // Tunnels follow a change notice in guest mode too.
  frame(R"({"type":"tunnels_changed"})");
  EXPECT_EQ(calls().back(), "tunnels");
}

// The welcome's record is the server's as of the link's opening: a consent
// this device changed since then stays as it is; otherwise the record rules.
TEST_F(LinkFrames, AWelcomeFromBeforeAConsentChangeLeavesTheConsent) {
  constexpr std::string_view kAgentOff = "account: AI agent control was turned off from another session";
  signed_in("c@x.test");
  account().with([](Account::Fields& f) {
    f.file.allow_agent = true;
    f.consent_changes = 3;
  });
  const std::string off = R"({"type":"welcome","device":{"id":"dev-1","allow_agent":false,"allow_shell":false}})";
  // Opened at count 2 with the account now at 3: the consent changed after the link opened, so the
  // local true stays and nothing is logged. At count 3 nothing changed in between, and the
  // record's false is taken.
  frame(off, 2);
  EXPECT_TRUE(account().allow_agent());
  EXPECT_EQ(log_.count(Level::Info, kTarget, kAgentOff), 0u);
  frame(off, 3);
  EXPECT_FALSE(account().allow_agent());
  EXPECT_EQ(log_.count(Level::Info, kTarget, kAgentOff), 1u);
  // A live device frame is never older than what it answers.
  account().with([](Account::Fields& f) { f.file.allow_agent = true; });
  // No count is given with this frame, and the record is applied at once.
  frame(R"({"type":"device","device":{"id":"dev-1","allow_agent":false}})");
  EXPECT_FALSE(account().allow_agent());
}

TEST_F(LinkFrames, ADeviceFrameReachesTheDeviceRecord) {
  signed_in("d@x.test");
  frame(R"({"type":"device","device":{"id":"dev-7","name":""}})");
  EXPECT_EQ(account().with([](Account::Fields& f) { return f.file.device_id; }), std::optional<std::string>("dev-7"));
  EXPECT_FALSE(link_events().empty()) << "the device record emits \"account\"";
}

TEST_F(LinkFrames, AlertsWakesAndDataChanges) {
  frame(R"({"type":"alert","alert":{"id":1}})");
  frame(R"({"type":"wake","macs":[]})");
  frame(R"({"type":"data_changed","key":"vault_key","version":7})");
  frame(R"({"type":"data_changed","key":"vault_items"})");
  frame(R"({"type":"data_changed","key":"settings","version":"x"})");
  frame(R"({"type":"data_changed"})");
  // The alert and wake handlers get the whole frame text. Of the four data changes only vault_key
  // and vault_items start a vault step; settings and the frame without a key do not.
  EXPECT_EQ(calls(), (std::vector<std::string>{R"(alert {"type":"alert","alert":{"id":1}})",
                                               R"(wake {"type":"wake","macs":[]})", "vault", "vault"}));
  std::vector<std::string> payloads;
  {
    std::scoped_lock lock(mu_);
    for (auto& [event, payload] : events_)
      if (event == link::kDataChangedEvent) payloads.push_back(payload.to_text());
  }
  // All four data changes emit the event, whatever their key. Absent members become null and the
  // version keeps its JSON type, so "x" passes through as a string.
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"key":"vault_key","version":7})",
                                                R"({"key":"vault_items","version":null})",
                                                R"({"key":"settings","version":"x"})",
                                                R"({"key":null,"version":null})"}));
}

TEST_F(LinkFrames, ACommandReachesTheQueueWithItsDefaults) {
  frame(R"({"type":"command","id":"a1","name":"screenshot"})");
  auto c = commands_rx_.try_receive();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "a1");
  EXPECT_EQ(c->name, "screenshot");
  EXPECT_EQ(c->agent, "");
  EXPECT_EQ(c->args.to_text(), "{}");
  EXPECT_TRUE(drain_outgoing().empty());
}

TEST_F(LinkFrames, TheThirtyThirdCommandGetsTheBusyReplyAndNeverRuns) {
  // Nothing receives while this loop runs, so c0 to c31 fill the command queue and x is the first
  // to find it full.
  for (int i = 0; i < 32; ++i) frame(R"({"type":"command","id":"c)" + std::to_string(i) + R"(","name":"wait"})");
  frame(R"({"type":"command","id":"x","name":"wait"})");
  EXPECT_EQ(drain_outgoing(), std::vector<std::string>{
                                  R"({"type":"result","id":"x","ok":false,"error":"This machine is busy with other commands. Try again."})"});
  std::vector<std::string> ids;
  while (auto c = commands_rx_.try_receive()) ids.push_back(c->id);
  // The overflow costs only the newcomer: the 32 waiting commands keep their places and x is not
  // among them.
  ASSERT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids.back(), "c31");
}

TEST_F(LinkFrames, ABusyReplyThatFindsTheOutgoingQueueFullIsDroppedAndLoggedOnce) {
  for (int i = 0; i < 32; ++i) frame(R"({"type":"command","id":"c","name":"wait"})");
  // With both queues full, even the busy reply has nowhere to go. It is dropped rather than waited
  // for, since handle_frame is a plain call that returns at once.
  for (std::size_t i = 0; i < link::kOutgoingCapacity; ++i) ASSERT_EQ(out_tx_.try_send("queued"), TrySend::Sent);
  frame(R"({"type":"command","id":"y1","name":"wait"})");
  frame(R"({"type":"command","id":"y2","name":"wait"})");
  // y1 sets busy_logged_, so y2 is dropped without a second warning.
  EXPECT_EQ(log_.count(Level::Warn, link::kTarget, link::kBusyDroppedLog), 1u);
  EXPECT_TRUE(log_.contains(Level::Warn, link::kTarget, link::kBusyDroppedLog, {{"id", "y1"}}));
  EXPECT_EQ(drain_outgoing().size(), link::kOutgoingCapacity);
}

TEST_F(LinkFrames, ACommandForAnEndedAgentTaskIsDroppedSilently) {
  // A closed queue is not a full one: no busy reply is made, as its "Try again" would invite a
  // retry that nothing can take.
  commands_rx_.close();
  frame(R"({"type":"command","id":"z","name":"wait"})");
  EXPECT_TRUE(drain_outgoing().empty());
  EXPECT_TRUE(log_.of_target(link::kTarget).empty());
}

// The command task until the agent lands.
TEST_F(LinkFrames, TheInterimCommandTaskAnswersEveryCommandWithOneFailure) {
  auto task = [&](bool consent, std::vector<std::string> frames) {
    account().with([&](Account::Fields& f) { f.file.allow_agent = consent; });
    auto [ctx, crx] = core::runtime::make_channel<account_agent::AgentCommand>(link::kCommandCapacity);
    auto [otx, orx] = core::runtime::make_channel<std::string>(link::kOutgoingCapacity);
    bool welcomed = false;
    bool logged = false;
    for (auto& f : frames) link::handle_frame(app_, f, link::FrameContext{ctx, otx, welcomed, logged});
    // Closing the sender before the run lets the task end once it has drained the queued commands;
    // left open, the task would wait for more and run would not return.
    ctx.close();
    // The lambda captures nothing and takes everything as parameters, which the coroutine keeps in
    // its own frame; captures would die with the temporary lambda object.
    run([](shell::AppHandle app, link::CommandReceiver rx, link::TextSender tx) -> core::runtime::Task<int> {
      co_await account_agent::answer_commands_unavailable(std::move(app), std::move(rx), std::move(tx));
      co_return 0;
    }(app_, std::move(crx), otx));
    std::vector<std::string> out;
    while (auto t = orx.try_receive()) out.push_back(std::move(*t));
    return out;
  };
  signed_in("agent@x.test");
  log_.clear();
  // A number as id reads as "", and that command still gets its reply.
  EXPECT_EQ(task(false, {R"({"type":"command","id":"c2","name":"screenshot"})", R"({"type":"command","id":3})"}),
            (std::vector<std::string>{
                R"({"error":"AI agent control is off on this machine.","id":"c2","ok":false,"type":"result"})",
                R"({"error":"AI agent control is off on this machine.","id":"","ok":false,"type":"result"})"}));
  EXPECT_EQ(log_.count(Level::Info, account_agent::kAgentTarget, account_agent::kCommandFailedLog), 2u);
  EXPECT_TRUE(log_.contains(Level::Info, account_agent::kAgentTarget, account_agent::kCommandFailedLog,
                            {{"command", "screenshot"}, {"error", "AI agent control is off on this machine."}}));
  // With consent on, the error quotes the name with escapes of its own and the JSON text escapes
  // it again. The second name ends in one backslash, which becomes two in the error and four in
  // the reply.
  EXPECT_EQ(task(true, {R"({"type":"command","id":"c3","name":"screenshot"})",
                        R"({"type":"command","id":"c4","name":"say \"hi\"\\"})"}),
            (std::vector<std::string>{R"({"error":"unknown command \"screenshot\"","id":"c3","ok":false,"type":"result"})",
                                      R"({"error":"unknown command \"say \\\"hi\\\"\\\\\"","id":"c4","ok":false,"type":"result"})"}));
}

TEST(LinkBackoffText, DurationsReadAsSeconds) {
  using namespace std::chrono_literals;
  // Trailing zeros are dropped and the fraction goes down to nanoseconds: 2500 ms is 2.5s, while 1
  // ns needs all nine decimals.
  EXPECT_EQ(link::duration_text(1s), "1s");
  EXPECT_EQ(link::duration_text(30s), "30s");
  EXPECT_EQ(link::duration_text(2500ms), "2.5s");
  EXPECT_EQ(link::duration_text(1ns), "0.000000001s");
}

}  // namespace
}  // namespace kestrune::app::account::testing
