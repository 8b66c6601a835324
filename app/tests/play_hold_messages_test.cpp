// Host messages during play: what each one turns into, through the running
// hold task and a stand-in host.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/play/hold/messages.hpp"
#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/hold_loop.hpp"

namespace kestrune::app::play::hold {
namespace {

namespace log = core::log;
using namespace std::chrono_literals;
using testing::HoldLoop;
using Message = wire::Message;

Message data(wire::DataMsg msg) { return Message{Message::Data{std::move(msg)}}; }

// Each test fills in the hooks and the queue size it needs, calls start() to bring up the hold
// task for session 7, then sends host messages one at a time. What came of them is read back from
// events, renderer->writes(), rumble_rx, the test's own hooks and finished_at, which stays empty
// while the play goes on.
class HoldMessages : public HoldLoop {
 protected:
  // The play sessions' policies, as the session table would hold them.
  std::map<std::uint64_t, wire::PolicyGate> table;

  void SetUp() override {
    // An unknown id returns false without running update. For a known one, update works on the
    // gate inside table itself, so a test can read table[7] afterwards to see what was accepted.
    hooks.with_policy = [this](std::uint64_t id, const std::function<void(wire::PolicyGate&)>& update) {
      auto it = table.find(id);
      if (it == table.end()) return false;
      update(it->second);
      return true;
    };
  }
  // Settling after the send lets the hold task handle the message first, so a test may check its
  // effects on the very next line.
  void deliver(wire::DataMsg msg) {
    host->send(data(std::move(msg)));
    settle();
  }
};

// The index is the position of the class in the variant that classify_payload returns: 0 for data,
// 1 pong, 2 bye, 3 windows and 4 for whatever is left. A ping, broken JSON and an empty payload
// all land in 4, so none of them may throw. Reordering the variant's alternatives changes these
// numbers.
TEST(HoldClassify, EachPayloadFallsInOneClass) {
  struct Case {
    Bytes payload;
    std::size_t index;
  };
  Bytes frame(9 + 3, 0);  // a binary file chunk: tag 6, id, index, bytes
  frame[0] = 6;
  // One tag byte puts the id at offset 1, and its four bytes put the index at offset 5. The header
  // thus ends at 9, leaving three bytes of file content.
  store_be(frame, 1, std::uint32_t{5});
  store_be(frame, 5, std::uint32_t{0});
  const std::vector<Case> cases = {
      {Message::encode(Message{Message::Pong{}}), 1},
      {Message::encode(Message{Message::Bye{}}), 2},
      {Message::encode(Message{Message::Windows{{{.hwnd = 1, .title = "x"}}}}), 3},
      {Message::encode(data(wire::DataMsg{wire::Chat{"hi"}})), 0},
      {frame, 0},
      {Message::encode(Message{Message::Ping{}}), 4},
      {Bytes{'{', 'n', 'o'}, 4},
      {Bytes{}, 4},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(classify_payload(cases[i].payload).index(), cases[i].index) << i;
  }
  // The chat and the file chunk both give index 0, so the index alone would not show that the
  // binary frame was decoded as a chunk.
  auto chunk = classify_payload(frame);
  ASSERT_TRUE(std::holds_alternative<payload::Data>(chunk));
  EXPECT_TRUE(std::holds_alternative<wire::FileChunk>(std::get<payload::Data>(chunk).msg));
}

// Both bytes must be there: a lone FF is too short to match and falls back to PNG, as does an
// empty image, which leaves nothing after the comma. FF D8 FF is one full base64 group, hence no
// padding, while the single byte FF needs two signs of it.
TEST(HoldAvatar, JpegOnlyWhenItStartsFfD8) {
  EXPECT_EQ(avatar_data_url(Bytes{0xFF}), "data:image/png;base64,/w==");
  EXPECT_EQ(avatar_data_url(Bytes{0xFF, 0xD8, 0xFF}), "data:image/jpeg;base64,/9j/");
  EXPECT_EQ(avatar_data_url(Bytes{0x89, 'P'}), "data:image/png;base64,iVA=");
  EXPECT_EQ(avatar_data_url(Bytes{}), "data:image/png;base64,");
}

TEST(HoldAppHooks, ThePolicyIsStoredInThePlaySessionUnderTheTable) {
  state::StateManager states;
  auto st = state::AppState::create();
  states.manage(st);
  auto session = std::make_shared<PlaySession>();
  // The table shares ownership of the session with this test, so a change made through the hook
  // shows in session->policy below.
  st->sessions->with([&](state::ViewerSessions& t) { t[7] = session; });
  shell::AppHandle handle;
  handle.states = &states;
  const HoldApp hooks = app_hooks(handle);
  ASSERT_TRUE(hooks.with_policy);
  bool accepted = false;
  // The hook's own result only says that session 7 was found. Whether the gate took the policy is
  // known inside the callback alone, so it is carried out through accepted.
  EXPECT_TRUE(hooks.with_policy(7, [&](wire::PolicyGate& g) { accepted = g.accept({true, 4}); }));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(session->policy.view_only(), true);
  EXPECT_FALSE(hooks.with_policy(8, [](wire::PolicyGate&) { ADD_FAILURE() << "no such session"; }));
  EXPECT_TRUE(hooks.remember_rate);
}

// Number 3 sets view-only, number 2 is older and leaves both the gate and the events untouched,
// and a second 3 is taken with its new value. Only a lower number counts as stale, so two events
// come from three messages.
TEST_F(HoldMessages, AStalePolicyIsDroppedAndAnEqualOneEmittedAgain) {
  table[7] = wire::PolicyGate{};
  start();
  deliver(wire::DataMsg{wire::SessionPolicy{true, 3}});
  deliver(wire::DataMsg{wire::SessionPolicy{false, 2}});
  EXPECT_EQ(table[7].view_only(), true);
  deliver(wire::DataMsg{wire::SessionPolicy{false, 3}});
  EXPECT_EQ(payloads(kPolicyEvent), (std::vector<std::string>{"[7,true]", "[7,false]"}));
  EXPECT_EQ(table[7].view_only(), false);
}

// The table is empty here, so with_policy returns false, and that must not be mistaken for a stale
// policy, which would suppress the event.
TEST_F(HoldMessages, APolicyForASessionNoLongerInTheTableStillEmits) {
  start();
  deliver(wire::DataMsg{wire::SessionPolicy{true, 1}});
  EXPECT_EQ(payloads(kPolicyEvent), std::vector<std::string>{"[7,true]"});
}

TEST_F(HoldMessages, DataMessagesBecomeTheirEvents) {
  std::vector<std::string> clipboard;
  hooks.host_clipboard = [&](std::uint64_t id, std::string_view text) {
    clipboard.push_back(std::to_string(id) + ":" + std::string(text));
  };
  struct Case {
    wire::DataMsg msg;
    std::string_view event;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {wire::Clipboard{"copied"}, kDataClipEvent, R"({"peer":"7","text":"copied"})"},
      {wire::Chat{"hello"}, kChatEvent, R"({"peer":"7","text":"hello"})"},
      {wire::Stats{"NVENC · 60 fps"}, kHostStatsEvent, R"({"id":7,"label":"NVENC · 60 fps"})"},
      {wire::Avatar{Bytes{0x42}}, kAvatarEvent, R"({"peer":"7","dataUrl":"data:image/png;base64,Qg=="})"},
      {wire::FsEntries{"C:\\", {{.name = "a.txt", .dir = false, .size = 3}}}, kFsEntriesEvent,
       R"({"id":7,"path":"C:\\","entries":[{"name":"a.txt","dir":false,"size":3}]})"},
      {wire::PeerName{"Desk"}, kPeerNameEvent, R"(["7","Desk"])"},
      {wire::MicWanted{true}, kMicWantedEvent, "[7,true]"},
      {wire::CameraWanted{false}, kCameraWantedEvent, "[7,false]"},
      {wire::Privacy{true}, kPrivacyEvent, "[7,true]"},
      {wire::Recording{true}, kRecordingEvent, "[7,true]"},
      {wire::RestartAck{"busy", 5}, kRestartEvent, R"([7,"busy",5])"},
  };
  start();
  for (const auto& c : cases) {
    // Clearing first makes the count below that of this message alone, without what start() or an
    // earlier case emitted.
    events.clear();
    deliver(c.msg);
    ASSERT_EQ(events.size(), 1u) << c.event;
    EXPECT_EQ(events[0].name, c.event);
    EXPECT_EQ(events[0].payload, c.payload);
  }
  // The clipboard text takes two ways, the event checked above and this hook, and no other message
  // in the list reaches the hook.
  EXPECT_EQ(clipboard, std::vector<std::string>{"7:copied"});
  EXPECT_FALSE(finished_at);
}

// Positions are written with five decimals. The shape line gives width, height and the hot spot
// before the image in base64, where the bytes 1, 2, 3 become AQID. Each line ends in a newline.
TEST_F(HoldMessages, TheCursorBecomesViewerLines) {
  start();
  deliver(wire::DataMsg{wire::CursorPos{0.5f, 0.25f}});
  deliver(wire::DataMsg{wire::CursorShape{.w = 2, .h = 1, .hot_x = 1, .hot_y = 0, .rgba_png = {1, 2, 3}}});
  deliver(wire::DataMsg{wire::CursorHidden{}});
  EXPECT_EQ(renderer->writes(),
            (std::vector<std::string>{"cursor 0.50000 0.25000\n", "cursorimg 2 1 1 0 AQID\n", "cursorhide\n"}));
}

// Nobody reads the queue while the messages arrive, so a send that waited would stall the hold
// task at the third. With room for two, slots 0 and 1 stay and the newest, slot 2, is lost, though
// all three are logged as received.
TEST_F(HoldMessages, RumbleIsQueuedWithoutWaitingAndDroppedWhenFull) {
  log::CaptureSink cap;
  rumble_capacity = 2;
  start();
  for (std::uint8_t i = 0; i < 3; ++i) deliver(wire::DataMsg{wire::Rumble{i, 200, 100}});
  EXPECT_EQ(cap.count(log::Level::Info, kTarget, kRumbleReceived), 3u);
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kRumbleReceived, {{"slot", 2}, {"large", 200}, {"small", 100}}));
  EXPECT_EQ(rumble_rx.try_receive(), (RumbleEntry{0, 200, 100}));
  EXPECT_EQ(rumble_rx.try_receive(), (RumbleEntry{1, 200, 100}));
  EXPECT_FALSE(rumble_rx.try_receive());
  EXPECT_FALSE(finished_at);
}

TEST_F(HoldMessages, TerminalMessagesGoToTheSessionsTerminalClient) {
  std::vector<std::pair<std::uint64_t, wire::DataMsg>> handed;
  hooks.terminal_message = [&](std::uint64_t id, wire::DataMsg m) { handed.emplace_back(id, std::move(m)); };
  start();
  // Counted after start(), so that events from the start itself are not blamed on the terminal
  // messages.
  const auto seen = events.size();
  const std::vector<wire::DataMsg> sent{wire::TermData{3, 0, {'o', 'k'}}, wire::TermAck{3, 1, {}, 32},
                                        wire::TermClose{3, 1, "exit:0"}};
  for (const auto& m : sent) deliver(m);
  // A terminal's opening and sizing are the viewer's words, never the host's.
  deliver(wire::DataMsg{wire::TermOpen{3, 80, 24}});
  deliver(wire::DataMsg{wire::TermResize{3, 80, 24}});
  ASSERT_EQ(handed.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(handed[i].first, 7u);
    EXPECT_EQ(handed[i].second, sent[i]);
  }
  EXPECT_EQ(events.size(), seen);
}

TEST(HoldAppHooks, TerminalMessagesReachThePlaySessionsClient) {
  state::StateManager states;
  auto st = state::AppState::create();
  states.manage(st);
  core::runtime::ManualClock clock;
  core::runtime::MillisClock millis{clock};
  auto session = std::make_shared<PlaySession>();
  session->terminal_client = std::make_shared<TerminalClient>(millis, 5);
  st->sessions->with([&](state::ViewerSessions& t) { t[7] = session; });
  shell::AppHandle handle;
  handle.states = &states;
  const HoldApp hooks = app_hooks(handle);
  ASSERT_TRUE(hooks.terminal_message);
  const std::uint32_t term = *session->terminal_client->open(80, 24);
  hooks.terminal_message(7, wire::TermData{term, 0, {'o', 'k'}});
  // No session 8 exists, so this data must vanish without reaching the client of session 7, even
  // though it names that client's terminal.
  hooks.terminal_message(8, wire::TermData{term, 1, {'n', 'o'}});
  auto got = session->terminal_client->collect(millis.now_ms());
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.events[1], core::terminal::TerminalEvent(core::terminal::client_event::Data{term, {'o', 'k'}}));
}

TEST_F(HoldMessages, IgnoredMessagesChangeNothing) {
  start();
  // The hold task gets time to do its opening work before the counts are taken, since the checks
  // below compare against them.
  run_for(100ms);
  const auto data_sent = host->data.size();
  const auto writes = renderer->writes().size();
  const auto seen = events.size();
  deliver(wire::DataMsg{wire::DragEnd{.seq = 3, .dropped = true}});
  deliver(wire::DataMsg{wire::FwdData{.id = 1, .seq = 0, .data = {1, 2}}});
  deliver(wire::DataMsg{wire::MediaNack{{5}}});
  deliver(wire::DataMsg{wire::RestartHost{}});
  EXPECT_EQ(events.size(), seen);
  EXPECT_EQ(host->data.size(), data_sent);
  EXPECT_EQ(renderer->writes().size(), writes);
  EXPECT_TRUE(host->restreams.empty());
  EXPECT_FALSE(finished_at);
}

TEST_F(HoldMessages, AByeIsLoggedAndEndsThePlay) {
  log::CaptureSink cap;
  start();
  host->send(Message{Message::Bye{}});
  // The play ends only once the task has run and read the bye, so finished_at is checked after
  // settling.
  settle();
  ASSERT_TRUE(finished_at);
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kHostBye, {{"id", 7}}));
}

}  // namespace
}  // namespace kestrune::app::play::hold
