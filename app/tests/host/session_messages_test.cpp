// The session's small message entries over a real registry and the
// simulated shell's event log: what each message gives the host's pages,
// what is refused without a word, and the terminal entry's queue.

#include "app/host/session_messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/host/session_end.hpp"
#include "app/account/account.hpp"
#include "app/host/terminal_notice.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "platform/sim/clock.hpp"
#include "support/env.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::host {
namespace {

using app::testing::SimApp;

using SessionMessagesEvents = std::vector<std::pair<std::string, std::string>>;
// The registry entry, the message parts and the expected claim and offer fields share this one id,
// so a handler that used another id would miss the entry or fail the comparison.
constexpr std::uint64_t kSessionMessagesSid = 9;

// One session's table over fresh shared tables; the registry entry is made by the test.
struct SessionMessagesFixture {
  // The flag is copied into the guest check, so it stays fixed for the fixture's life. The
  // terminal and claim callbacks capture this, so the fixture must stay at one address while its
  // handlers can still be called.
  explicit SessionMessagesFixture(bool guest = false)
      : sim({kClipboardEvent.data(), kHostChatEvent.data(), kReverseRequestEvent.data(), kPeerAvatarEvent.data(),
             kPeerNameEvent.data(), kPeerIdEvent.data()}) {
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(16);
    out_rx.emplace(std::move(rx));
    SessionMessageParts p;
    p.app = sim.handle();
    // The quotes and the space are deliberate: this id goes into JSON payloads, where each quote
    // has to come out escaped, and it also serves as the key of the profile and id tables.
    p.peer = "123 \"456\"";
    p.registry = registry;
    p.sid = kSessionMessagesSid;
    p.outbound = std::move(tx);
    p.chat_log = chat_log;
    p.profiles = profiles;
    p.peer_ids = peer_ids;
    p.is_guest = [guest](const shell::AppHandle&) { return guest; };
    // Stands in for the terminal host: it counts the start, keeps the receiving end for the test
    // and hands back the sending end. The session's own sender is ignored, since nothing here
    // answers.
    p.start_terminal = [this](OutboundSender) {
      ++terminal_starts;
      auto [ttx, trx] = core::runtime::make_channel<wire::DataMsg>(core::terminal::kHostQueueCapacity);
      terminal_rx.emplace(std::move(trx));
      return ttx;
    };
    // The claim is stored instead of being run, so a test can look at its fields and use its
    // sender as the real task would.
    p.start_claim = [this](account::guest_agent::ClaimRequest c) { claims.push_back(std::move(c)); };
    fill_session_messages(h, std::move(p));
  }
  // Tests that need an unknown session leave this call out. Game mode is set by session id, so the
  // entry has to be in the registry first.
  void enter(bool view_only, bool game) {
    registry->insert(kSessionMessagesSid, new_registry_entry("123 \"456\"", 0, view_only, false));
    if (game) registry->set_game_mode(kSessionMessagesSid, true);
  }

  SimApp sim;
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  std::shared_ptr<ChatLog> chat_log = std::make_shared<ChatLog>();
  std::shared_ptr<PeerProfileTable> profiles = std::make_shared<PeerProfileTable>();
  std::shared_ptr<PeerClientIds> peer_ids = std::make_shared<PeerClientIds>();
  // Both receivers are optional because they are made after construction starts. An empty terminal
  // receiver means no host was started yet, and resetting it closes the queue, as a host that went
  // away would.
  std::optional<OutboundReceiver> out_rx;
  std::optional<core::terminal::HostReceiver> terminal_rx;
  int terminal_starts = 0;
  std::vector<account::guest_agent::ClaimRequest> claims;
  // Declared last and so destroyed first: the callbacks held here write to the counter, the
  // receiver and the claims above, which must still exist while a handler can run.
  HostHandlers h;
};

// Each row gets a new fixture, sends one message through the filled handlers and compares the
// whole event list. An extra event, a missing one or a wrong payload therefore all fail.
TEST(SessionMessages, EachMessageGivesItsEventAndTheRefusedOnesNothing) {
  struct Case {
    const char* name;
    bool view_only = false;
    bool game = false;
    bool guest = false;
    bool registered = true;
    std::function<void(HostHandlers&)> send;
    // An empty list means that the message must give the pages nothing.
    SessionMessagesEvents events;
  };
  // This is the peer id as JSON text, outer quotes and backslashes included, ready to be joined
  // into the expected payloads.
  const std::string peer_json = R"("123 \"456\"")";
  // The four flags are view-only, game mode, guest and registered. The avatar rows pin the picture
  // type and the base64 form: FF D8 FF gives a JPEG label and the unpadded "/9j/", while the two
  // bytes 89 50 give a PNG label and "iVA=" with one padding sign.
  const std::vector<Case> cases{
      {"clipboard", false, false, false, true, [](HostHandlers& h) { h.clipboard("a\nb \"c\""); },
       {{"clipboard", R"({"peer":)" + peer_json + R"(,"text":"a\nb \"c\""})"}}},
      {"clipboard view-only", true, false, false, true, [](HostHandlers& h) { h.clipboard("x"); }, {}},
      {"clipboard game mode", false, true, false, true, [](HostHandlers& h) { h.clipboard("x"); }, {}},
      {"clipboard unknown session", false, false, false, false, [](HostHandlers& h) { h.clipboard("x"); }, {}},
      {"chat", false, false, false, true, [](HostHandlers& h) { h.chat("hi"); },
       {{"host-chat", R"({"peer":)" + peer_json + R"(,"text":"hi"})"}}},
      {"reverse request", false, false, false, true, [](HostHandlers& h) { h.reverse_request("r1"); },
       {{"reverse-request", R"({"id":"r1","peer":)" + peer_json + "}"}}},
      {"reverse request on a guest machine", false, false, true, true,
       [](HostHandlers& h) { h.reverse_request("r1"); }, {}},
      {"jpeg avatar", false, false, false, true, [](HostHandlers& h) { h.avatar(Bytes{0xFF, 0xD8, 0xFF}); },
       {{"peer-avatar", R"({"peer":)" + peer_json + R"(,"dataUrl":"data:image/jpeg;base64,/9j/"})"}}},
      {"png avatar, padded", false, false, false, true, [](HostHandlers& h) { h.avatar(Bytes{0x89, 'P'}); },
       {{"peer-avatar", R"({"peer":)" + peer_json + R"(,"dataUrl":"data:image/png;base64,iVA="})"}}},
      {"peer name", false, false, false, true, [](HostHandlers& h) { h.peer_name("Ann \"A\""); },
       {{"peer-name", "[" + peer_json + R"(,"Ann \"A\""])"}}},
      {"peer id", false, false, false, true, [](HostHandlers& h) { h.peer_id("777"); },
       {{"peer-id", "[" + peer_json + R"(,"777"])"}}},
      {"screenshot request", false, false, false, true, [](HostHandlers& h) { h.screenshot(wire::DataMsg{}); }, {}},
  };
  for (const auto& c : cases) {
    SessionMessagesFixture f(c.guest);
    if (c.registered) f.enter(c.view_only, c.game);
    // Capturing starts after the fixture is set up, so the counts below cover the send and not the
    // preparation.
    core::log::CaptureSink logs;
    c.send(f.h);
    EXPECT_EQ(f.sim.events(), c.events) << c.name;
    // The guest row is the one refusal here that must leave a log line, exactly one. The other
    // rows, accepted or refused, must log nothing under the host's target.
    if (c.guest) {
      EXPECT_EQ(logs.count(core::log::Level::Info, kHostLogTarget, kReverseGuestLog), 1u) << c.name;
    } else {
      // Refusals of the clipboard say nothing at all.
      EXPECT_TRUE(logs.of_target(kHostLogTarget).empty()) << c.name << "\n" << logs.dump();
    }
  }
}

// A later id or name replaces the earlier one, but a new name must leave the stored picture alone.
// The single byte FF is no JPEG start, so it is labelled PNG, and it encodes to "/w==" with two
// padding signs.
TEST(SessionMessages, TheTablesKeepWhatThePeerSaid) {
  SessionMessagesFixture f;
  f.enter(false, false);
  f.h.peer_name("Ann");
  f.h.peer_id("777");
  f.h.peer_id("778");
  f.h.avatar(Bytes{0xFF});
  f.h.peer_name("Bo");
  const auto profile = f.profiles->with([](auto& m) { return m.at("123 \"456\""); });
  EXPECT_EQ(profile.name, "Bo");
  EXPECT_EQ(profile.picture, "data:image/png;base64,/w==");
  EXPECT_EQ(f.peer_ids->with([](auto& m) { return m.at("123 \"456\""); }), "778");

  // A name from a peer without a profile makes one with no picture.
  SessionMessagesFixture g;
  // This fixture never entered its session in the registry, so the name is kept without an entry
  // there.
  g.h.peer_name("Cy");
  const auto fresh = g.profiles->with([](auto& m) { return m.at("123 \"456\""); });
  EXPECT_EQ(fresh.name, "Cy");
  EXPECT_EQ(fresh.picture, std::nullopt);
  // An empty name that was sent is kept as sent, not taken for no name.
  g.h.peer_name("");
  EXPECT_EQ(g.profiles->with([](auto& m) { return m.at("123 \"456\""); }).name, std::optional<std::string>(""));
}

TEST(SessionMessages, TheChatLogKeepsTheNewest500AndCutsLongTexts) {
  SessionMessagesFixture f;
  // Texts "0" to "500" make 501 messages for 500 places, so "0" falls out and "1" becomes the
  // oldest. The pages still get all 501 events, because the limit is on the log alone.
  for (int i = 0; i < 501; ++i) f.h.chat(std::to_string(i));
  const auto log = f.chat_log->entries();
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front().text, "1");
  EXPECT_EQ(log.back(), (ChatEntry{"123 \"456\"", "500", 0}));
  EXPECT_EQ(f.sim.events().size(), 501u);

  // 20 MB of two-byte characters after one byte: the cut falls inside a character and steps back.
  std::string big = "a";
  while (big.size() < 20'000'000) big += "\xC3\xA9";
  // Drops the 501 earlier events, so that the count of one below belongs to the long message.
  f.sim.clear();
  f.h.chat(big);
  const auto kept = f.chat_log->entries().back().text;
  // After the leading byte, whole characters end at odd lengths: 1, 3, 5 and so on. An even limit
  // thus splits a character; with a limit of 10, for example, 9 bytes would be kept.
  EXPECT_EQ(kept.size(), kChatTextLimit - 1);
  EXPECT_EQ(kept, big.substr(0, kChatTextLimit - 1));
  ASSERT_EQ(f.sim.events().size(), 1u);
  EXPECT_LT(f.sim.events()[0].second.size(), kChatTextLimit + 100);

  // The host's own messages go through the same log with the other direction.
  EXPECT_EQ(f.chat_log->append_chat("host", "yo", 1), "yo");
  // The host's message pushed out the oldest entry, so both directions share the same 500 places.
  EXPECT_EQ(f.chat_log->entries().size(), 500u);
  EXPECT_EQ(f.chat_log->entries().back().direction, 1);
}

// A session without a registry entry must count as view-only, so a claim that arrives when the
// entry is absent gets the restricted flag and not control.
TEST(SessionMessages, AClaimStartsItsTaskWithTheViewOnlyFlagAsItCameIn) {
  struct Case {
    const char* name;
    bool registered;
    bool view_only;
    bool expect_view_only;
  };
  for (const Case& c : {Case{"may control", true, false, false}, Case{"view-only", true, true, true},
                        Case{"not registered", false, false, true}}) {
    SessionMessagesFixture f;
    if (c.registered) f.enter(c.view_only, false);
    f.h.agent_claim(wire::AgentClaim{"tok-1"});
    ASSERT_EQ(f.claims.size(), 1u) << c.name;
    EXPECT_EQ(f.claims[0].view_only, c.expect_view_only) << c.name;
    EXPECT_EQ(f.claims[0].token, "tok-1") << c.name;
    EXPECT_EQ(f.claims[0].sid, kSessionMessagesSid) << c.name;
    // The task answers on the session's own queue.
    ASSERT_EQ(f.claims[0].outbound.try_send(wire::AgentClaimed{"x"}), core::runtime::TrySend::Sent);
    // The receiver made with the session's outbound queue gets the message, which shows that the
    // claim carries a sender of that queue and not of a separate one.
    EXPECT_TRUE(f.out_rx->try_receive()) << c.name;
  }
  // The flag is the one of the moment the claim came in; each claim starts its own task.
  SessionMessagesFixture f;
  f.enter(false, false);
  f.h.agent_claim(wire::AgentClaim{"a"});
  // The registry changes between the two claims. The first must keep false and the second must
  // read true, so the flag has to be looked up per message and not once when the handlers are
  // filled.
  f.registry->set_view_only(kSessionMessagesSid, true);
  f.h.agent_claim(wire::AgentClaim{"b"});
  ASSERT_EQ(f.claims.size(), 2u);
  EXPECT_FALSE(f.claims[0].view_only);
  EXPECT_TRUE(f.claims[1].view_only);
}

TEST(SessionMessages, TerminalMessagesStartOneHostAndAFullQueueDropsTheRest) {
  SessionMessagesFixture f;
  f.enter(false, false);
  // Nothing reads the terminal queue: a stalled host.
  for (std::uint32_t i = 0; i < core::terminal::kHostQueueCapacity + 1; ++i) {
    // The first message starts the host, and the last one finds the queue full. The send has to
    // return at once in that case; waiting for room would hang here, since nothing reads.
    f.h.term(wire::DataMsg{wire::TermData{1, i, Bytes{'x'}}});
  }
  EXPECT_EQ(f.terminal_starts, 1);
  ASSERT_TRUE(f.terminal_rx);
  std::vector<std::uint32_t> seqs;
  while (auto m = f.terminal_rx->try_receive()) seqs.push_back(std::get<wire::TermData>(*m).seq);
  ASSERT_EQ(seqs.size(), core::terminal::kHostQueueCapacity);
  // The newest message is the one lost, not the oldest: with a capacity of 4, numbers 0 to 4 are
  // sent, 0 to 3 stay, and the last one read is 3.
  EXPECT_EQ(seqs.back(), core::terminal::kHostQueueCapacity - 1);

  // A host that has gone (its queue closed) drops messages and is not started again.
  f.terminal_rx.reset();
  f.h.term(wire::DataMsg{wire::TermData{1, 9999, Bytes{'y'}}});
  EXPECT_EQ(f.terminal_starts, 1);
}

TEST(SessionMessages, BrowserOffersAreAdmittedTwoWholeSecondsApart) {
  // The handlers hold a pointer to this clock, so it is declared before them and outlives them.
  // Time moves only through the advance calls, which makes the limits exact.
  platform::sim::ManualClock clock;
  std::vector<BrowserOffer> admitted;
  auto [out_tx, out_rx] = core::runtime::make_channel<wire::DataMsg>(4);
  auto [loop_tx, loop_rx] = core::runtime::make_channel<Bytes>(4);
  SimApp sim({});
  HostHandlers h;
  SessionMessageParts p;
  p.app = sim.handle();
  p.sid = kSessionMessagesSid;
  p.outbound = out_tx;
  p.clock = &clock;
  p.relay_ip = core::connection::SocketAddress::loopback_v4(0);
  p.loopback = loop_tx;
  p.answer_offer = [&](BrowserOffer o) { admitted.push_back(std::move(o)); };
  // Supplying a starter keeps the real terminal host out of this test; no terminal message is
  // sent, so its result is not used.
  p.start_terminal = [](OutboundSender s) { return s; };
  fill_session_messages(h, std::move(p));

  core::log::CaptureSink logs;
  const auto offer = [&](std::string sdp) { h.rtc_offer(wire::DataMsg{wire::RtcOffer{std::move(sdp), {"stun:x"}}}); };
  offer("first");                                  // 0 s: admitted
  clock.advance(std::chrono::milliseconds(1900));  // 1.9 s: too soon
  offer("second");
  clock.advance(std::chrono::milliseconds(100));   // 2.0 s from the first: admitted (the ignored one moved nothing)
  offer("third");
  clock.advance(std::chrono::milliseconds(1999));  // 1.999 s after the third: still one whole second
  offer("fourth");

  ASSERT_EQ(admitted.size(), 2u);
  EXPECT_EQ(admitted[0].offer, (wire::RtcOffer{"first", {"stun:x"}}));
  EXPECT_EQ(admitted[1].offer.sdp, "third");
  EXPECT_EQ(admitted[0].sid, kSessionMessagesSid);
  EXPECT_EQ(admitted[0].relay_ip, core::connection::SocketAddress::loopback_v4(0));
  // All four offers are logged on arrival, including the two then turned away as too soon. The log
  // carries the length of the text: "first" has 5 characters.
  EXPECT_EQ(logs.count(core::log::Level::Info, kWebrtcLogTarget, kOfferInLog), 4u);
  EXPECT_EQ(logs.count(core::log::Level::Info, kWebrtcLogTarget, kOfferTooSoonLog), 2u);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kWebrtcLogTarget, kOfferInLog,
                            {{"sid", kSessionMessagesSid}, {"sdp_len", 5}}));
  // The answer task gets the session's queue ends.
  admitted[0].outbound.try_send(wire::DataMsg{});
  EXPECT_TRUE(out_rx.try_receive());
  admitted[0].loopback.try_send(Bytes{1});
  EXPECT_TRUE(loop_rx.try_receive());
}

TEST(SessionMessages, WithoutABrowserAnswerAnAdmittedOfferIsLoggedAndDropped) {
  platform::sim::ManualClock clock;
  SimApp sim({});
  HostHandlers h;
  SessionMessageParts p;
  p.app = sim.handle();
  p.sid = kSessionMessagesSid;
  p.clock = &clock;
  p.start_terminal = [](OutboundSender s) { return s; };
  fill_session_messages(h, std::move(p));
  core::log::CaptureSink logs;
  h.rtc_offer(wire::DataMsg{wire::RtcOffer{"v=0", {}}});
  // The clock has not moved, so this offer is too soon after the first. That shows an admitted
  // offer starts the two-second wait even when nobody is there to answer it.
  h.rtc_offer(wire::DataMsg{wire::RtcOffer{"v=0", {}}});
  EXPECT_EQ(logs.count(core::log::Level::Info, kWebrtcLogTarget, kOfferNoAnswerLog), 1u);
  EXPECT_EQ(logs.count(core::log::Level::Info, kWebrtcLogTarget, kOfferTooSoonLog), 1u);
}

// The real terminal host behind the entry: its policy reads this session's
// registry entry and its notice names this peer.
TEST(SessionMessages, TheRealTerminalHostAnswersForThisSessionAndPeer) {
  // Points the application's home into the test's own directory.
  const auto env = app::testing::env_of({{"KESTRUNE_HOME", (app::testing::test_dir() / "home").string()}});
  state::StateManager states;
  states.manage(state::AppState::create(env));
  account::manage(states, env);
  SimApp sim({kTerminalAccessEvent.data()});
  shell::AppHandle app = sim.handle();
  app.states = &states;
  app.env = env;

  auto registry = std::make_shared<SessionRegistry>();
  registry->insert(kSessionMessagesSid, new_registry_entry("123456789", 0, true, false));
  // The neighbouring session may control. If the policy read the wrong entry, the terminal would
  // not be refused as view-only and the checks below would fail.
  registry->insert(kSessionMessagesSid + 1, new_registry_entry("other", 0, false, false));
  auto [out_tx, out_rx] = core::runtime::make_channel<wire::DataMsg>(16);
  {
    HostHandlers h;
    SessionMessageParts p;
    p.app = app;
    p.peer = "123456789";
    p.registry = registry;
    p.sid = kSessionMessagesSid;
    p.outbound = out_tx;
    // No terminal starter is set this time, so the entry falls back to the real host.
    fill_session_messages(h, std::move(p));
    h.term(wire::DataMsg{wire::TermOpen{3, 80, 24}});
    // The refusal is reported asynchronously, so the test waits for the event while the handlers
    // are still alive; they go away at the end of this block.
    ASSERT_TRUE(sim.wait_for(1)) << "no terminal-access event";
  }
  EXPECT_EQ(sim.events()[0].second,
            R"({"sid":9,"peer":"123456789","kind":"refused","term":3,"reason":"view-only"})");
  std::optional<wire::TermClose> close;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!close && std::chrono::steady_clock::now() < deadline) {
    if (auto m = out_rx.try_receive()) {
      // Other messages on the queue are passed over until the close arrives. The loop sleeps only
      // when the queue is empty, and the deadline turns a missing answer into a failure instead of
      // a hang.
      if (auto* c = std::get_if<wire::TermClose>(&*m)) close = *c;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(close) << "no TermClose for the refused terminal";
  EXPECT_EQ(close->id, 3u);
  EXPECT_EQ(close->reason, "view-only");
}

}  // namespace
}  // namespace kestrune::app::host
