// The viewer's clipboard record against a scripted host: the test holds the
// receiving end of the session's data queue, answers as a host would, and
// records the keys that reach the host through the input route. Drops on the
// video and drag-outs run against the same scripted host; the local drag is
// a stand-in that keeps what it was given. The local clipboard is the sim.
// Takes over a sealed session between two nodes: client_nodes_test.cpp.

#include "app/clipboard/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/clipboard/encode.hpp"
#include "app/clipboard/os.hpp"
#include "app/dragdrop/client.hpp"
#include "app/i18n/tr.hpp"
#include "app/files/transfer_dir.hpp"
#include "app/play/hold/hold.hpp"
#include "app/play/hold/messages.hpp"
#include "clipboard/client_support.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/sim/clipboard.hpp"
#include "support/env.hpp"

namespace kestrune::app::clipboard {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using client_support::clip_folders;
using client_support::key;
using client_support::route_key;
using client_support::run_take;
using client_support::ScopedEnv;
using client_support::Seen;

std::string text_of(std::size_t n, char c = 'a') { return std::string(n, c); }

// The process's transfer folder, where takes make their working folders,
// is chosen at its first use: a test run alone (as CTest runs each) gets one
// of its own instead of the user's, which other test processes share.
std::string own_data_home() { return (app::testing::test_dir() / "data").string(); }

// Base fixture for the viewer side. The records under test live outside the fixture, in state that
// clear_sessions empties, so it is emptied both before and after each test. Session ids can
// therefore be reused between tests, and a test needs different ids only for sessions that exist
// side by side.
class ClientTest : public ::testing::Test {
 protected:
  // A member rather than a line in SetUp, so the variable is in place before SetUp runs and before
  // any test code can make the first use of the transfer folder.
  ScopedEnv data_home_{"KESTRUNE_HOME", own_data_home()};

  // The raw pointer is taken before the simulated clipboard is handed over, because the unique_ptr
  // is null after the move. Tests use sim_ to fill the clipboard that the client code then reads
  // through its usual access.
  void SetUp() override {
    auto sim = std::make_unique<platform::sim::SimClipboard>();
    sim_ = sim.get();
    replace_access(std::move(sim));
    clear_sessions();
  }
  // The order matters: transfers are cancelled while their records still exist, then the records
  // go, and only then the clipboard access and the clock that running tasks may use are put back.
  // Resetting a receiver drops only the fixture's share, since the answering task holds another.
  void TearDown() override {
    for (auto id : started_) clip_cancel(id);
    clear_sessions();
    for (auto& rx : receivers_) rx.reset();
    replace_access(nullptr);
    set_client_clock(nullptr);
  }

  // `token`, when given, lives as long as the copies of this handle do: the
  // record's and those of the tasks it starts.
  ClipApp app(std::shared_ptr<const int> token = nullptr) {
    // Every callback captures shared pointers instead of the fixture, because copies of this
    // handle travel into tasks on the runtime's threads.
    ClipApp a;
    a.emit = [seen = seen_, token](std::string_view event, const json::Value& payload) {
      // An event is kept as one string, the name, a space and the JSON text, so whole events can
      // be compared in order. For example, a progress event begins with "clip-progress {".
      seen->add_event(std::string(event) + " " + payload.to_text());
    };
    // The set is read at each call, so a test can insert an id after the session has started and
    // the running session becomes view only at once.
    a.view_only = [vo = view_only_](std::uint64_t id) { return vo->contains(id); };
    return a;
  }

  // A session whose host answers each paste offer with `answer` (none: stays silent).
  void start(std::uint64_t id, std::vector<std::string> features = {"clip", "drop"},
             std::optional<wire::ClipDone> answer = std::nullopt, std::shared_ptr<const int> token = nullptr) {
    // The client gets the sending end and the test keeps the receiving end, which makes the test
    // the host. The receiver is shared because both the fixture and the answering task hold it.
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
    auto holder = std::make_shared<core::runtime::Receiver<wire::DataMsg>>(std::move(rx));
    receivers_.push_back(holder);
    // The false is the game mode flag; with true no record would be made. The last argument is the
    // input route: replayed keys arrive there and land in the same host list as the offers, so
    // their relative order can be checked.
    start_session_sync(app(std::move(token)), id, features, false, tx, [seen = seen_](wire::InputEvent ev) {
      return route_key(seen, std::move(ev));
    });
    started_.push_back(id);
    // Plays the host until the queue closes, when receive yields nothing and the task returns.
    asio::co_spawn(
        core::runtime::executor(rt_),
        [holder, seen = seen_, answer, id, a = app()]() -> asio::awaitable<void> {
          for (;;) {
            auto msg = co_await holder->receive();
            if (!msg) co_return;
            const auto& v = static_cast<const wire::DataMsgVariant&>(*msg);
            // Offers alone are recorded. Other messages on this queue, such as the ClipWatch
            // renewals that each record sends, are taken off it and ignored, so they never disturb
            // the sizes the tests wait for.
            if (const auto* o = std::get_if<wire::ClipOffer>(&v)) {
              {
                std::scoped_lock l(seen->mu);
                seen->offers.push_back(*o);
              }
              seen->add_host("offer " + o->kind + " paste=" + (o->paste ? "1" : "0") +
                             " text=" + std::to_string(o->text.size()));
              // The scripted answer is a template: its clip number is overwritten with that of the
              // offer just received. A test can pass ClipDone{0, true, ""} and still have every
              // offer confirmed under the right number.
              if (answer) {
                auto done = *answer;
                done.clip = o->clip;
                on_clip_message(a, id, wire::DataMsg{done});
              }
            }
          }
        },
        [](std::exception_ptr) {});
  }

  // True when both Ctrl events pass and both V events are swallowed. All four calls are made
  // before the results are combined; written as one && chain, an unexpected result would skip the
  // remaining events and leave keys held in the record.
  bool ctrl_v(std::uint64_t id) {
    bool a = filter_key(id, key(keys::kLeftCtrl, true));
    bool b = filter_key(id, key(keys::kV, true));
    bool c = filter_key(id, key(keys::kV, false));
    bool d = filter_key(id, key(keys::kLeftCtrl, false));
    return a && !b && !c && d;
  }

  // The replay holds the Ctrl events as well, although filter_key let them pass. Passing is only a
  // return value here, nobody forwards those keys, so the host list contains just what the client
  // itself replays. The last digit is 1 for a press and 0 for a release.
  std::vector<std::string> replay_ctrl_v() { return {"key 29 1", "key 47 1", "key 47 0", "key 29 0"}; }

  // Declared first and so destroyed last of these members. Tasks may still be running when the
  // pointers below are released, which works because each task captured its own shared copy.
  core::runtime::Runtime rt_{1, 2};
  // Not owned: valid from SetUp until TearDown replaces the clipboard access.
  platform::sim::SimClipboard* sim_ = nullptr;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<std::set<std::uint64_t>> view_only_ = std::make_shared<std::set<std::uint64_t>>();
  std::vector<std::shared_ptr<core::runtime::Receiver<wire::DataMsg>>> receivers_;
  // Ids that TearDown cancels. Sessions a test starts directly through start_session_sync are not
  // listed here and are ended by clear_sessions alone.
  std::vector<std::uint64_t> started_;
};

// --- the paste-shortcut hold

TEST_F(ClientTest, PasteChordsAreSwallowedAndReplayedOthersPassUnchanged) {
  // Modifiers are pressed in the listed order and released in reverse. With shortcut set, the main
  // key must be swallowed at press and release and come back later as a replay; otherwise each
  // event must pass straight through.
  struct Case {
    const char* name;
    std::vector<std::string> features;
    std::vector<std::uint32_t> mods;
    std::uint32_t key;
    bool shortcut;
  };
  const std::vector<Case> cases = {
      {"Ctrl+V", {"clip"}, {keys::kLeftCtrl}, keys::kV, true},
      {"RightCtrl+V", {"clip"}, {keys::kRightCtrl}, keys::kV, true},
      {"Ctrl+Shift+V", {"clip"}, {keys::kLeftCtrl, keys::kLeftShift}, keys::kV, true},
      {"Meta+V", {"clip"}, {keys::kLeftMeta}, keys::kV, true},
      {"Shift+Insert", {"clip"}, {keys::kRightShift}, keys::kInsert, true},
      {"Ctrl+Alt+V", {"clip"}, {keys::kLeftCtrl, keys::kLeftAlt}, keys::kV, false},
      {"Shift+Ctrl+Insert", {"clip"}, {keys::kLeftShift, keys::kLeftCtrl}, keys::kInsert, false},
      {"V alone", {"clip"}, {}, keys::kV, false},
      {"Ctrl+C", {"clip"}, {keys::kLeftCtrl}, 46, false},
      {"Ctrl+V without the host's clip", {"drop", "drag-out"}, {keys::kLeftCtrl}, keys::kV, false},
  };
  // Each case gets a fresh session, so no modifier state carries over. The first is 101, a session
  // with "clip", which the check at the end of the test uses again for an event that is not a key.
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    start(id, c.features);
    for (auto m : c.mods) EXPECT_TRUE(filter_key(id, key(m, true)));
    // filter_key returns true for "send it on". The release has to follow the press: if only the
    // press were swallowed, the host would see a release for a key that never went down.
    EXPECT_EQ(filter_key(id, key(c.key, true)), !c.shortcut);
    EXPECT_EQ(filter_key(id, key(c.key, false)), !c.shortcut);
    for (auto m = c.mods.rbegin(); m != c.mods.rend(); ++m) EXPECT_TRUE(filter_key(id, key(*m, false)));
    // Keys that passed are not replayed, so there is nothing to wait for.
    if (!c.shortcut) continue;
    // The clipboard is empty: nothing goes to the host and the keys are let through.
    std::vector<std::string> want;
    // The replay presses modifiers in ascending key code order, whatever order the user pressed
    // them in, and releases them in descending order. Ctrl+Shift+V therefore gives six events: two
    // modifier presses, V down and up, two modifier releases.
    std::vector<std::uint32_t> sorted = c.mods;
    std::sort(sorted.begin(), sorted.end());
    for (auto m : sorted) want.push_back("key " + std::to_string(m) + " 1");
    want.push_back("key " + std::to_string(c.key) + " 1");
    want.push_back("key " + std::to_string(c.key) + " 0");
    for (auto m = sorted.rbegin(); m != sorted.rend(); ++m) want.push_back("key " + std::to_string(*m) + " 0");
    ASSERT_TRUE(seen_->wait([&] {
      std::size_t n = 0;
      for (const auto& h : seen_->host) n += h.starts_with("key ");
      return n >= want.size();
    }));
    EXPECT_EQ(seen_->keys(), want);
    std::scoped_lock l(seen_->mu);
    // Emptied so that the next case counts only its own keys; otherwise its wait would be
    // satisfied by these.
    seen_->host.clear();
  }
  // No record: every key goes on.
  EXPECT_TRUE(filter_key(999, key(keys::kLeftCtrl, true)));
  EXPECT_TRUE(filter_key(999, key(keys::kV, true)));
  // Not a key: goes on.
  EXPECT_TRUE(filter_key(101, wire::InputEvent{wire::Char{}}));
}

// Three presses must give two replays. The first two come while one send is pending and share its
// replay of four keys, and the third starts a send of its own, so eight keys arrive instead of
// twelve. The clipboard is empty, so no offer mixes into the list.
TEST_F(ClientTest, ASecondPasteWhilePendingStartsNothing) {
  start(7);
  {
    // The send task's clipboard read waits for this lock, so the first paste stays pending.
    std::scoped_lock busy(clipboard_lock());
    // Both presses are swallowed, also the one that starts nothing: a V let through now would
    // reach the host ahead of the pending paste.
    EXPECT_TRUE(ctrl_v(7));
    EXPECT_TRUE(ctrl_v(7));
  }
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 4; }));
  // A later third press sends one more replay: had the second started a
  // send, eight keys would come before it.
  EXPECT_TRUE(ctrl_v(7));
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 8; }));
  auto want = replay_ctrl_v();
  auto twice = want;
  twice.insert(twice.end(), want.begin(), want.end());
  EXPECT_EQ(seen_->keys(), twice);
}

// --- the host's offers and messages

TEST_F(ClientTest, HostOffersAreShownInDisplayFormAndAtMostEightKept) {
  // The offers are handed straight to on_clip_message, as if they had come from the host, and the
  // test looks at the events shown and at which clips begin_take still accepts.
  start(1);
  auto a = app();
  std::vector<std::string> names;
  // Eight names go in and five come out. The first, 100 letters long, is cut to 79 and an
  // ellipsis, 80 characters in all. The event's count and total are the host's own figures, not
  // derived from the names.
  for (int i = 0; i < 8; ++i) names.push_back("n" + std::to_string(i));
  names[0] = text_of(100, 'x');
  on_clip_message(a, 1, wire::DataMsg{wire::ClipOffer{1, "files", 8, 42, names, "inline", false}});
  auto shown = seen_->events_named(kClipOfferEvent);
  ASSERT_EQ(shown.size(), 1u);
  const std::string cut = text_of(79, 'x') + "…";
  EXPECT_EQ(shown[0], R"({"id":1,"clip":1,"kind":"files","count":8,"total":42,"names":[")" + cut +
                          R"(","n1","n2","n3","n4"]})");
  // A paste offer is the host's own business.
  on_clip_message(a, 1, wire::DataMsg{wire::ClipOffer{50, "text", 1, 3, {}, "abc", true}});
  EXPECT_EQ(seen_->events_named(kClipOfferEvent).size(), 1u);
  // Neither shown nor stored: a take of clip 50 finds nothing, just as for a number that was never
  // offered.
  EXPECT_EQ(begin_take(1, std::make_shared<std::atomic<bool>>(false), 50, nullptr).error(), TakeRefusal::NotCurrent);
  // Clips 2 to 8 fill the map; the ninth empties it first.
  for (std::uint32_t clip = 2; clip <= 9; ++clip) {
    on_clip_message(a, 1, wire::DataMsg{wire::ClipOffer{clip, "text", 1, 3, {}, "", false}});
  }
  // Clip 8 is the telling one. If the map dropped just its oldest entry, 8 would still be there;
  // since the whole map is emptied before 9 goes in, 9 is the only clip left to take.
  EXPECT_EQ(begin_take(1, std::make_shared<std::atomic<bool>>(false), 1, nullptr).error(), TakeRefusal::NotCurrent);
  EXPECT_EQ(begin_take(1, std::make_shared<std::atomic<bool>>(false), 8, nullptr).error(), TakeRefusal::NotCurrent);
  EXPECT_TRUE(begin_take(1, std::make_shared<std::atomic<bool>>(false), 9, nullptr).ok());
  // Without a record nothing is shown.
  const auto before = seen_->events_named(kClipOfferEvent).size();
  on_clip_message(a, 77, wire::DataMsg{wire::ClipOffer{3, "text", 1, 3, {}, "", false}});
  EXPECT_EQ(seen_->events_named(kClipOfferEvent).size(), before);
  // Game mode makes no record.
  start_session_sync(a, 78, {"clip"}, true, {}, {});
  EXPECT_FALSE(has_record(78));
}

TEST_F(ClientTest, AFailureTheHostReportsForTheRunningTakeIsLeftInTheSlot) {
  start(2);
  struct Case {
    std::string error;
    std::string want;
  };
  // The limit is 200 characters, not bytes. In the last case 199 letters and the two-byte é are
  // kept, 201 bytes in all, so the cut never splits a character. An empty error is replaced by a
  // standard text, since an empty message would tell the user nothing.
  const std::vector<Case> cases = {{"", std::string(kHostCouldNotSend)},
                                   {text_of(500, 'e'), text_of(200, 'e')},
                                   {text_of(199, 'e') + "é" + "tail", text_of(199, 'e') + "é"}};
  for (const auto& c : cases) {
    // The slot is filled by a ClipDone only when it names the running take and reports a failure.
    // Clip 6 belongs to another item and the first message for clip 5 is a success, so both leave
    // the slot empty.
    auto slot = std::make_shared<PullErrorSlot>();
    (void)begin_take(2, std::make_shared<std::atomic<bool>>(false), 5, slot);
    on_clip_message(app(), 2, wire::DataMsg{wire::ClipDone{6, false, "another clip"}});
    EXPECT_FALSE(slot->text.has_value());
    on_clip_message(app(), 2, wire::DataMsg{wire::ClipDone{5, true, ""}});
    EXPECT_FALSE(slot->text.has_value());
    on_clip_message(app(), 2, wire::DataMsg{wire::ClipDone{5, false, c.error}});
    EXPECT_EQ(slot->text, c.want);
    // Ends the take that matches both session and clip, so that the next case starts with none
    // running and with its own slot.
    EXPECT_TRUE(end_take(2, 5));
  }
}

TEST_F(ClientTest, PartRequestsFindOnlyYoungOwnOffersAndCountEarlierParts) {
  static core::runtime::ManualClock clock;  // outlives the lease task sleeping on it
  set_client_clock(&clock);
  start(3);
  auto offer = std::make_shared<Offer>();
  offer->kind = "files";
  // Three parts of 10, 20 and 30 bytes held in memory. The sizes differ so that the progress
  // figure below shows exactly which parts were counted.
  for (std::uint64_t size : {10, 20, 30}) {
    auto p = std::make_shared<OfferPart>();
    p->name = "f" + std::to_string(size);
    p->size = size;
    p->source = std::make_shared<const std::vector<std::uint8_t>>(size, 1);
    offer->parts.push_back(p);
  }
  offer->total = 60;
  // The sending half goes into the record with the offer, and end_offer is what finishes it. The
  // results are not read in this test, only the offer's bookkeeping is.
  auto [tx, rx] = core::runtime::make_oneshot<DoneResult>();
  auto reg = register_offer(3, offer, std::make_shared<std::atomic<bool>>(false), std::move(tx));
  ASSERT_TRUE(reg);
  // False means the offer is known but the host has not asked for any part yet.
  EXPECT_EQ(offer_pulled(3, reg->clip), false);
  on_clip_message(app(), 3, wire::DataMsg{wire::ClipGet{reg->clip, 2, 0}});
  EXPECT_EQ(offer_pulled(3, reg->clip), true);
  // Parts are numbered from zero and a request for part 2 takes the ones before it as delivered:
  // 10 + 20 = 30 of 60.
  EXPECT_EQ(send_progress(3)->done, 30u);
  on_clip_message(app(), 3, wire::DataMsg{wire::ClipGet{reg->clip, kManifestPart, 0}});
  // A request for the manifest is not a request for content and must not move the progress.
  EXPECT_EQ(send_progress(3)->done, 30u);
  // Thirty-one minutes on, the offer is no longer served or counted as pulled.
  EXPECT_TRUE(end_offer(3, reg->clip, DoneResult{true, ""}));
  auto [tx2, rx2] = core::runtime::make_oneshot<DoneResult>();
  auto old = register_offer(3, offer, std::make_shared<std::atomic<bool>>(false), std::move(tx2));
  clock.advance(31min);
  on_clip_message(app(), 3, wire::DataMsg{wire::ClipGet{old->clip, 0, 0}});
  EXPECT_EQ(offer_pulled(3, old->clip), false);
  // The late request does not count as activity either: the quiet time is still the full 31
  // minutes since the offer was registered.
  EXPECT_EQ(send_progress(3)->quiet, std::chrono::nanoseconds(31min));
  // Without a record the answer is empty, which differs from the false of a known offer that
  // nobody has pulled.
  EXPECT_FALSE(offer_pulled(99, 1).has_value());
}

TEST_F(ClientTest, TheWatchLeaseRenewsAtItsTimes) {
  static core::runtime::ManualClock clock;
  set_client_clock(&clock);
  const auto t0 = clock.now();
  // The test keeps the receiver itself instead of using start, because it has to see each
  // ClipWatch and later close the queue.
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
  start_session_sync(app(), 4, {}, false, tx, {});
  std::vector<platform::MonoTime> sent;
  // Waits up to 30 seconds of real time for the next message; the manual clock has no influence on
  // that limit. False means a time-out, a closed queue or some other message. On success the
  // manual time of arrival is recorded.
  auto next_watch = [&] {
    auto fut = asio::co_spawn(core::runtime::executor(rt_), rx.receive(), asio::use_future);
    if (fut.wait_for(30s) != std::future_status::ready) return false;
    auto m = fut.get();
    if (!m || !std::holds_alternative<wire::ClipWatch>(static_cast<const wire::DataMsgVariant&>(*m))) return false;
    EXPECT_TRUE(std::get<wire::ClipWatch>(static_cast<const wire::DataMsgVariant&>(*m)).value);
    sent.push_back(clock.now());
    return true;
  };
  ASSERT_TRUE(next_watch());
  // The gaps grow from 1.5 to 4 to 20 seconds and then stay at 20. Added up from the first message
  // at zero they give the times checked below: 1500, 5500, 25500 and 45500 ms.
  for (auto gap : {1500ms, 4000ms, 20000ms, 20000ms}) {
    // The lease is asleep until its next time, then sends at once.
    for (int i = 0; i < 3000 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The clock may only be advanced once the task sleeps; otherwise the sleep would start from
    // the later time and the deadline would shift. Checking the deadline first also shows that the
    // renewal is not due earlier.
    ASSERT_EQ(clock.next_deadline(), sent.back() + gap);
    clock.advance(gap);
    ASSERT_TRUE(next_watch());
  }
  std::vector<std::chrono::milliseconds> at;
  for (auto t : sent) at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0));
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{0ms, 1500ms, 5500ms, 25500ms, 45500ms}));
  // The queue closes: the record goes at the next renewal.
  for (int i = 0; i < 3000 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  // Closing the queue is not noticed by itself. The record stays until the sleeping task wakes and
  // tries to send, which the next 20 second step brings about.
  EXPECT_TRUE(has_record(4));
  clock.advance(20s);
  // The task removes the record on a runtime thread, so the test polls for at most 30 seconds of
  // real time.
  for (int i = 0; i < 3000 && has_record(4); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(has_record(4));
}

TEST_F(ClientTest, ProgressIsEmittedAtMostEvery200Ms) {
  static core::runtime::ManualClock clock;
  set_client_clock(&clock);
  // The sink measures from its last emitted event. The first call is emitted at once, the second
  // comes after 50 ms and is dropped, the third comes after 50 + 150 = 200 ms and is emitted. The
  // dropped value is not delivered later.
  auto sink = progress_sink(app(), 5, "receive");
  (*sink)(1, 10);
  clock.advance(50ms);
  (*sink)(2, 10);
  clock.advance(150ms);
  (*sink)(3, 10);
  EXPECT_EQ(seen_->events_named(kClipProgressEvent),
            (std::vector<std::string>{R"({"id":5,"phase":"receive","done":1,"total":10})",
                                      R"({"id":5,"phase":"receive","done":3,"total":10})"}));
  clip_cancel(12345);  // no record: nothing happens
}

// --- sending before a paste

TEST_F(ClientTest, AnInlineTextArrivesBeforeTheKeysAndIsNotSentTwice) {
  start(10, {"clip"}, wire::ClipDone{0, true, ""});
  sim_->put_text(text_of(100));
  EXPECT_TRUE(ctrl_v(10));
  // One offer and four replayed keys. Both kinds go into the same list, so comparing the list
  // proves that the text was confirmed before the first key.
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 5; }));
  std::vector<std::string> want{"offer text paste=1 text=100"};
  for (auto& k : replay_ctrl_v()) want.push_back(k);
  {
    std::scoped_lock l(seen_->mu);
    EXPECT_EQ(seen_->host, want);
    EXPECT_EQ(seen_->offers.at(0).text, text_of(100));
  }
  // A paste that succeeds quickly is silent for the user: no progress and no result event.
  EXPECT_TRUE(seen_->events_named(kClipProgressEvent).empty());
  EXPECT_TRUE(seen_->events_named(kClipDoneEvent).empty());
  // The same text again: nothing is sent, the keys go on.
  EXPECT_TRUE(ctrl_v(10));
  // Five entries from the first paste and four keys from the second make nine; an offer sent again
  // would show up in the offers count below.
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 9; }));
  std::scoped_lock l(seen_->mu);
  EXPECT_EQ(seen_->offers.size(), 1u);
}

// Each failure must be reported once with its text, and the keys are then either replayed or
// dropped. Replaying suits a host that gave no answer, while a cancelled or oversized paste must
// not make the host paste whatever its own clipboard holds.
TEST_F(ClientTest, ASendThatFailsReportsAndDecidesTheKeys) {
  core::log::CaptureSink logs;
  struct Case {
    const char* name;
    std::function<void(std::uint64_t)> setup;  // after the press
    std::string item;                          // "files", "long"
    std::string error;
    bool keys;
  };
  // The process id keeps test processes that run at the same time from sharing, and removing, the
  // same file.
  const stdfs::path file = stdfs::temp_directory_path() / ("kestrune-client-test-" + std::to_string(::getpid()));
  { std::ofstream(file) << "content"; }
  const std::vector<Case> cases = {
      {"silent host", {}, "files", std::string(kHostNoAnswer), true},
      {"cancelled", [](std::uint64_t id) { clip_cancel(id); }, "files", std::string(kCancelled), false},
      {"too long", {}, "long", "the text is longer than 1024 KB", false},
  };
  std::uint64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    start(id, {"clip"});
    if (c.item == "files") sim_->put_files({file});
    // One byte over the limit, so the text is refused before any offer is made.
    if (c.item == "long") sim_->put_text(text_of(kMaxTextBytes + 1));
    EXPECT_TRUE(ctrl_v(id));
    if (c.setup) {
      // The cancel has to hit a send that is already waiting for the host, so it comes only after
      // the offer has arrived.
      ASSERT_TRUE(seen_->wait([&] { return !seen_->host.empty(); }));
      c.setup(id);
    }
    // This wait is on real time. For the silent host it lasts until the client has used up all its
    // attempts.
    ASSERT_TRUE(seen_->wait([&] { return !seen_->events_named_held(kClipDoneEvent).empty(); }));
    auto done = seen_->events_named(kClipDoneEvent);
    EXPECT_EQ(done.at(0), R"({"id":)" + std::to_string(id) + R"(,"phase":"paste","ok":false,"error":")" + c.error +
                              R"(","kind":")" + (c.item == "long" ? "text" : "files") +
                              R"(","paths":[],"clipboard":false})");
    // With a silent host the error is reported and the keys go on all the same. The unanswered
    // offer is sent five times in all before the client gives up.
    if (c.keys) {
      ASSERT_TRUE(seen_->wait([&] { return seen_->keys_held().size() >= 4; }));
      EXPECT_EQ(seen_->keys(), replay_ctrl_v());
      std::scoped_lock l(seen_->mu);
      std::size_t offers = 0;
      for (const auto& h : seen_->host) offers += h.starts_with("offer files paste=1");
      EXPECT_EQ(offers, 5u);
    } else {
      // The hold is over (a new press starts a new send), and no key came.
      EXPECT_TRUE(finish_paste_hold(id, true).has_value());
      EXPECT_TRUE(seen_->keys().empty());
    }
    // The lists are emptied so that the next case does not take this case's result event for its
    // own.
    std::scoped_lock l(seen_->mu);
    seen_->host.clear();
    seen_->events.clear();
  }
  // The two outcomes are logged under different messages: a paste that was refused outright and
  // one that went ahead without the clipboard's content.
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kClientTarget, kNotToHost,
                            {{"e", "the text is longer than 1024 KB"}, {"kind", "text"}}));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kClientTarget, kPasteMissed,
                            {{"e", std::string(kHostNoAnswer)}, {"kind", "files"}}));
  stdfs::remove(file);
}

TEST_F(ClientTest, TheSessionEndingDuringTheWaitReportsNothingAndDropsTheKeys) {
  // The send task holds a copy of the session's handle until it has ended.
  auto token = std::make_shared<const int>(0);
  std::weak_ptr<const int> alive = token;
  // The token is moved in, so the test keeps only the weak pointer. The answering task in start
  // captures a handle without a token, so expiry depends solely on the record and the tasks it
  // started.
  start(30, {"clip"}, std::nullopt, std::move(token));
  sim_->put_text(text_of(100));
  EXPECT_TRUE(ctrl_v(30));
  ASSERT_TRUE(seen_->wait([&] { return !seen_->host.empty(); }));
  // Drops the record's copy of the handle. From here only the send task keeps the token alive.
  clear_sessions();
  // The send task notices at its next cycle and ends; whatever it would have
  // sent or reported is out by then.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!alive.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  // Must hold before the two checks below mean anything: while the task still runs, empty lists
  // would only show that it has not reported yet.
  ASSERT_TRUE(alive.expired()) << "the send task did not end after the session ended";
  EXPECT_TRUE(seen_->keys().empty());
  EXPECT_TRUE(seen_->events_named(kClipDoneEvent).empty());
}

// --- taking a host item

TEST_F(ClientTest, TakesRefusedBeforeAnythingIsFetched) {
  start(40);
  auto a = app();
  // Each offer breaks one rule. Text and image are one byte over their limits, the third has one
  // file too many, and the fourth has an allowed count of 1000 but a total one byte over, so its
  // refusal can only come from the size.
  on_clip_message(a, 40, wire::DataMsg{wire::ClipOffer{1, "text", 1, kTakeTextLimit + 1, {}, "", false}});
  on_clip_message(a, 40, wire::DataMsg{wire::ClipOffer{2, "image", 1, kTakeImageLimit + 1, {}, "", false}});
  on_clip_message(a, 40, wire::DataMsg{wire::ClipOffer{3, "files", 1001, 10, {}, "", false}});
  on_clip_message(a, 40, wire::DataMsg{wire::ClipOffer{4, "files", 1000, kTakeFilesLimit + 1, {}, "", false}});
  on_clip_message(a, 40, wire::DataMsg{wire::ClipOffer{5, "sound", 1, 10, {}, "", false}});
  struct Case {
    std::uint64_t id;
    std::uint32_t clip;
    std::string mode;
    std::string error;
    std::string kind;  // empty: no clip-done
  };
  // The first two cases name an item or a session that the client does not have, so there is no
  // kind to report and no event. The others know the item and report it with its kind, and the
  // mode makes no difference.
  const std::vector<Case> cases = {
      {40, 99, "clipboard", std::string(kNewerItem), ""},
      {41, 1, "clipboard", "session not found", ""},
      {40, 1, "clipboard", std::string(kTakeTextTooLong), "text"},
      {40, 2, "download", std::string(kTakeImageTooLarge), "image"},
      {40, 3, "download", std::string(kTakeTooMany), "files"},
      {40, 4, "clipboard", std::string(kTakeTooMany), "files"},
      {40, 5, "clipboard", "unknown item sound", "sound"},
  };
  // Compared after the loop: a refused take must not leave a working folder behind.
  const auto before = clip_folders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    seen_->clear_events();
    auto r = run_take(rt_, a, c.id, c.clip, c.mode);
    ASSERT_TRUE(r.has_value()) << "the take did not end";
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), c.error);
    auto done = seen_->events_named(kClipDoneEvent);
    if (c.kind.empty()) {
      EXPECT_TRUE(done.empty());
    } else {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0], R"({"id":40,"phase":"take","ok":false,"error":")" + c.error + R"(","kind":")" + c.kind +
                             R"(","paths":[],"clipboard":false})");
    }
  }
  EXPECT_EQ(clip_folders(), before);
  // View only: refused without an event.
  view_only_->insert(40);
  seen_->clear_events();
  auto r = run_take(rt_, a, 40, 1, "clipboard");
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), kViewOnly);
  EXPECT_TRUE(seen_->events_named(kClipDoneEvent).empty());
}


// --- drops on the video and drag-outs, against a scripted host that
// answers DropFiles and DragOut as the test tells it

std::string wire_text(const wire::DataMsg& m) {
  // Turns a drag message into one line of text that tests can compare. The generic overload is
  // chosen only when none of the others matches and yields an empty string, which start_host uses
  // to skip everything else on the queue.
  return std::visit(overloaded{
                        [](const wire::DropFiles& d) {
                          // The point is written through the JSON value so that whole numbers keep
                          // their fraction, as in "x=0.0".
                          std::string s = "drop x=" + json::Value(d.x).to_text() + " y=" + json::Value(d.y).to_text() +
                                          " count=" + std::to_string(d.count) + " total=" + std::to_string(d.total);
                          for (const auto& n : d.names) s += " " + n;
                          return s;
                        },
                        [](const wire::DragOut& o) { return "dragout " + std::to_string(o.seq); },
                        [](const wire::DragEnd& e) {
                          return "dragend " + std::to_string(e.seq) + " " + (e.dropped ? "1" : "0") + " " +
                                 (e.release ? "1" : "0");
                        },
                        [](const auto&) { return std::string(); },
                    },
                    static_cast<const wire::DataMsgVariant&>(m));
}

// Adds a host whose answers can be changed while it runs, and a local drag that is only recorded.
// A drag test usually sets the answer, runs a command to its end, and then reads what the host saw
// and what the local drag was given.
class DragClientTest : public ClientTest {
 protected:
  using Answer = std::function<void(const wire::DataMsg&)>;

  void TearDown() override {
    ClientTest::TearDown();
    set_client_clock(nullptr);
  }

  // A session whose host hands every drag message to `answer_` (a DropFiles
  // is answered with a ClipDone ok unless the answer says otherwise).
  void start_host(std::uint64_t id, std::vector<std::string> features, bool game_mode = false) {
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
    auto holder = std::make_shared<core::runtime::Receiver<wire::DataMsg>>(std::move(rx));
    receivers_.push_back(holder);
    // No input route is given, as these tests replay no keys.
    start_session_sync(app(), id, features, game_mode, tx, {});
    started_.push_back(id);
    asio::co_spawn(
        core::runtime::executor(rt_),
        [holder, seen = seen_, answer = answer_, id, a = app()]() -> asio::awaitable<void> {
          for (;;) {
            auto msg = co_await holder->receive();
            if (!msg) co_return;
            auto text = wire_text(*msg);
            if (text.empty()) continue;
            seen->add_host(text);
            Answer f;
            {
              // The function is copied under the lock and called after it is released, so
              // answer_with can swap it at any time and the answer may call back into the client
              // without holding this lock.
              std::scoped_lock l(answer->mu);
              f = answer->f;
            }
            // An answer that is set replaces the default entirely: if it ignores a DropFiles, the
            // host stays silent and sends no ClipDone by itself.
            if (f) {
              f(*msg);
            } else if (const auto* d = std::get_if<wire::DropFiles>(&static_cast<const wire::DataMsgVariant&>(*msg))) {
              on_clip_message(a, id, wire::DataMsg{wire::ClipDone{d->clip, true, ""}});
            }
          }
        },
        [](std::exception_ptr) {});
  }
  void answer_with(Answer f) {
    std::scoped_lock l(answer_->mu);
    answer_->f = std::move(f);
  }

  // Runs a command on the runtime and blocks the test thread until its result is there. An
  // exception from the command comes out of get and fails the test.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto fut = asio::co_spawn(core::runtime::executor(rt_), std::move(task), asio::use_future);
    EXPECT_EQ(fut.wait_for(60s), std::future_status::ready) << "the command did not end";
    return fut.get();
  }
  // Returns a copy made under the lock, so the caller can walk through it while the host goes on
  // recording.
  std::vector<std::string> host_seen() {
    std::scoped_lock l(seen_->mu);
    return seen_->host;
  }
  std::vector<std::string> drag_ends() {
    std::vector<std::string> out;
    for (auto& h : host_seen()) {
      if (h.starts_with("dragend ")) out.push_back(h);
    }
    return out;
  }
  void clear_seen() {
    std::scoped_lock l(seen_->mu);
    seen_->host.clear();
    seen_->events.clear();
  }

  // The local drag stands in: run_on_main runs at once and the inputs are kept.
  dragdrop::DragApp drag_app() {
    // The closure runs on the calling thread before run_on_main returns, so when a drag-out has
    // answered true its inputs are already in the list.
    dragdrop::DragApp d;
    d.clip = app();
    d.runtime = &rt_;
    d.run_on_main = [](std::function<void()> closure) -> Result<void, std::string> {
      closure();
      return {};
    };
    d.local_drag = [drags = drags_](dragdrop::win::local_drag::LocalDragInputs in) {
      std::scoped_lock l(drags->mu);
      drags->list.push_back(std::move(in));
    };
    return d;
  }

  // Shared with the answering tasks, which look the function up again for each message.
  struct AnswerSlot {
    std::mutex mu;
    Answer f;
  };
  struct Drags {
    std::mutex mu;
    std::vector<dragdrop::win::local_drag::LocalDragInputs> list;
  };
  std::shared_ptr<AnswerSlot> answer_ = std::make_shared<AnswerSlot>();
  std::shared_ptr<Drags> drags_ = std::make_shared<Drags>();
};

// Optional: a future's value needs a default.
asio::awaitable<std::optional<Result<Unit, std::string>>> drop(ClipApp a, std::uint64_t id,
                                                               std::vector<std::string> paths, double x, double y) {
  // The arguments are taken by value and moved on, so the coroutine frame owns them for as long as
  // the command runs.
  co_return co_await dragdrop::drop_files(std::move(a), id, std::move(paths), x, y);
}

TEST_F(DragClientTest, DropsAreRefusedOrSentWithTheirPointAndReportedOnce) {
  const stdfs::path dir = app::testing::test_dir() / "dropped";
  // The contents fix the figures checked below: 3 bytes in one.txt and 9 in inner.txt make a total
  // of 12. The folder counts as an item too, which makes three, while only the two top names are
  // sent.
  app::testing::put(dir / "one.txt", "one");
  app::testing::put(dir / "two" / "inner.txt", "inner two");
  const std::vector<std::string> paths = {(dir / "one.txt").string(), (dir / "two").string()};
  start_host(1, {"clip"});
  start_host(2, {"clip", "drop"});
  view_only_->insert(2);
  start_host(3, {"clip", "drop"}, true);
  start_host(4, {"clip", "drop"});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An empty error means the drop succeeds, and sent is then the line the host must see.
  struct Case {
    const char* name;
    std::uint64_t id;
    std::vector<std::string> paths;
    double x, y;
    std::string error;  // empty: taken by the host
    std::string sent;
  };
  // A point outside the picture is moved to its edge, -0.25 to 0.0 and 1.5 to 1.0, but one that is
  // not finite is refused, as there is no edge to move it to. A session in game mode has no record
  // and so gets the same error as an unknown one.
  const std::vector<Case> cases = {
      {"no drop feature", 1, paths, 0.5, 0.5, std::string(dragdrop::kNoDropFeature), ""},
      {"view only", 2, paths, 0.5, 0.5, std::string(dragdrop::kDropViewOnly), ""},
      {"game mode", 3, paths, 0.5, 0.5, i18n::tr_owned("err.session"), ""},
      {"unknown session", 99, paths, 0.5, 0.5, i18n::tr_owned("err.session"), ""},
      {"NaN", 4, paths, nan, 0.5, std::string(dragdrop::kBadDropPoint), ""},
      {"infinite", 4, paths, 0.5, -inf, std::string(dragdrop::kBadDropPoint), ""},
      {"clamped", 4, paths, -0.25, 1.5, "", "drop x=0.0 y=1.0 count=3 total=12 one.txt two"},
      {"inside", 4, {paths[0]}, 0.25, 0.75, "", "drop x=0.25 y=0.75 count=1 total=3 one.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_seen();
    auto r = *run(drop(app(), c.id, c.paths, c.x, c.y));
    auto done = seen_->events_named(kClipDoneEvent);
    // Exactly one result event, whether the drop was refused or taken.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], clip_done_payload(c.id, "drop", c.error.empty(), c.error, "files", {}, false).to_text());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      // A refusal comes before any preparation, so there is neither progress nor a message to the
      // host.
      EXPECT_TRUE(seen_->events_named(kClipProgressEvent).empty());
      EXPECT_TRUE(host_seen().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(host_seen().at(0), c.sent);
    std::scoped_lock l(seen_->mu);
    ASSERT_FALSE(seen_->events.empty());
    // Preparing is announced with 0 of 0, before the files have been counted.
    EXPECT_EQ(seen_->events[0], "clip-progress " + clip_progress_payload(c.id, "prepare", 0, 0).to_text());
  }
  // A path that is not there: the builder's text, told once.
  clear_seen();
  auto r = *run(drop(app(), 4, {(dir / "gone.txt").string()}, 0.5, 0.5));
  ASSERT_FALSE(r.ok());
  auto done = seen_->events_named(kClipDoneEvent);
  ASSERT_EQ(done.size(), 1u);
  // The expected event is built from the returned error, which checks that the caller and the
  // event get the same text.
  EXPECT_EQ(done[0], clip_done_payload(4, "drop", false, r.error(), "files", {}, false).to_text());
  // The host's own failure is the answer.
  answer_with([a = app()](const wire::DataMsg& m) {
    if (const auto* d = std::get_if<wire::DropFiles>(&static_cast<const wire::DataMsgVariant&>(m))) {
      on_clip_message(a, 4, wire::DataMsg{wire::ClipDone{d->clip, false, "nothing at that place took the files"}});
    }
  });
  clear_seen();
  r = *run(drop(app(), 4, {paths[0]}, 0.5, 0.5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nothing at that place took the files");
  EXPECT_EQ(seen_->events_named(kClipDoneEvent).size(), 1u);
}

TEST(DragOfferCheck, LimitsAndUniqueNames) {
  const std::vector<std::string> one = {"a"};
  std::vector<std::string> n32, n33;
  // The first 32 names go to n32 and only "f32" to n33; the line below puts the others in front of
  // it.
  for (int i = 0; i < 33; ++i) (i < 32 ? n32 : n33).push_back("f" + std::to_string(i));
  n33.insert(n33.begin(), n32.begin(), n32.end());
  struct Case {
    const char* name;
    std::uint32_t clip, count;
    std::uint64_t total;
    std::vector<std::string> names;
    std::size_t folders;
    bool passes;
  };
  // Every refused case breaks one rule and the last sits exactly on the limits: 1000 items, 2^31
  // bytes, 32 names. The names may be fewer than the count, but there must be one folder flag for
  // each name.
  const std::vector<Case> cases = {
      {"clip 0", 0, 1, 1, one, 1, false},
      {"33 names", 5, 33, 1, n33, 33, false},
      {"no names", 5, 0, 0, {}, 0, false},
      {"a folder flag short", 5, 1, 1, {"a", "b"}, 1, false},
      {"a folder flag over", 5, 1, 1, one, 2, false},
      {"total 2^31 + 1", 5, 1, 2147483649ull, one, 1, false},
      {"count 1001", 5, 1001, 1, one, 1, false},
      {"the limits", 5, 1000, 2147483648ull, n32, 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = dragdrop::check_drag_offer(c.clip, c.count, c.total, c.names, std::vector<bool>(c.folders, true));
    EXPECT_EQ(checked.has_value(), c.passes);
  }
  struct Names {
    std::vector<std::string> in, out;
  };
  // Names are compared without regard to case and each result counts as taken. "A" clashes with
  // "a" and becomes "A (2)", so the third name "a (2)" clashes in turn and becomes "a (2) (2)".
  // The number goes before the last extension, a leading dot does not start one, and ß is not
  // equal to SS.
  const std::vector<Names> names = {
      {{"a", "A", "a (2)"}, {"a", "A (2)", "a (2) (2)"}},
      {{"Report.pdf", "report.PDF", "report (2).pdf"}, {"Report.pdf", "report (2).PDF", "report (2) (2).pdf"}},
      {{".config", ".config"}, {".config", ".config (2)"}},
      {{"a.tar.gz", "a.tar.gz"}, {"a.tar.gz", "a.tar (2).gz"}},
      {{"ÉTÉ", "été"}, {"ÉTÉ", "été (2)"}},
      {{"STRASSE", "straße"}, {"STRASSE", "straße"}},
  };
  for (const auto& n : names) EXPECT_EQ(dragdrop::unique_names(n.in), n.out);
  // What the host names goes through the safe display form first.
  auto checked = dragdrop::check_drag_offer(7, 3, 3, {"../up", "", "a/b"}, {false, true, false});
  ASSERT_TRUE(checked);
  // The host's names become file names in a local folder, so none may contain a separator, name
  // the parent folder or be empty.
  for (const auto& s : checked->names) {
    EXPECT_EQ(s.find('/'), std::string::npos) << s;
    EXPECT_NE(s, "..");
    EXPECT_FALSE(s.empty());
  }
  // Changing the names must not disturb the order: each flag still belongs to the name at its
  // position.
  EXPECT_EQ(checked->folders, (std::vector<bool>{false, true, false}));
}

asio::awaitable<std::optional<Result<bool, std::string>>> drag_out_of(dragdrop::DragApp a, std::uint64_t id) {
  co_return co_await dragdrop::drag_out(std::move(a), id);
}

// The two names differ only in case, so an accepted offer also shows that clashing names are made
// unique.
wire::DragOffer offer_for(std::uint32_t seq) { return wire::DragOffer{seq, 9, 2, 30, {"a.txt", "A.TXT"}, {false, false}}; }

TEST_F(DragClientTest, DragOutsWithoutTheFeatureOrAnAnswerAndRefusedOffers) {
  core::log::CaptureSink logs;
  start_host(10, {"clip", "drop"});
  start_host(11, {"clip", "drag-out"});
  view_only_->insert(11);
  start_host(12, {"clip", "drag-out"}, true);
  // No drag-out feature, view only, game mode and no session at all. Each is an ordinary false,
  // not an error, and the host is not asked.
  for (std::uint64_t id : {10u, 11u, 12u, 13u}) {
    auto r = *run(drag_out_of(drag_app(), id));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value()) << id;
  }
  EXPECT_TRUE(host_seen().empty());

  // A silent host: false after the wait, one line and one DragEnd {false, false}.
  start_host(14, {"drag-out"});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = *run(drag_out_of(drag_app(), 14));
  // Measured on the real clock, as this test sets no manual one. It shows that the client really
  // waited for the host before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 2; }));
  auto seen = host_seen();
  ASSERT_EQ(seen.size(), 2u);
  // The client chooses the number, so the test reads it from the request and expects the same one
  // in the DragEnd.
  const std::string seq = seen[0].substr(std::string("dragout ").size());
  EXPECT_EQ(seen[1], "dragend " + seq + " 0 0");
  EXPECT_TRUE(logs.contains(core::log::Level::Info, dragdrop::kClientLogTarget, dragdrop::kNoDragAnswer,
                            {{"id", "14"}, {"seq", seq}}))
      << logs.dump();

  // A host that offers nothing, or too much: refused the same way, nothing logged.
  std::vector<wire::DragOffer> bad = {wire::DragOffer{0, 0, 0, 0, {}, {}}, wire::DragOffer{0, 9, 1001, 1, {"a"}, {false}}};
  for (const auto& b : bad) {
    clear_seen();
    answer_with([b](const wire::DataMsg& m) {
      if (const auto* o = std::get_if<wire::DragOut>(&static_cast<const wire::DataMsgVariant&>(m))) {
        auto offer = b;
        // With the requested number the offer reaches the waiting command, so the false below
        // comes from the check of its content and not from a number that nobody waits for.
        offer.seq = o->seq;
        dragdrop::on_drag_offer(14, wire::DataMsg{offer});
      }
    });
    logs.clear();
    r = *run(drag_out_of(drag_app(), 14));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
    ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 2; }));
    seen = host_seen();
    ASSERT_EQ(seen.size(), 2u);
    // The length of "dragout " is 8, so this is the number alone.
    EXPECT_EQ(seen[1], "dragend " + seen[0].substr(8) + " 0 0");
    EXPECT_TRUE(logs.of_target(dragdrop::kClientLogTarget).empty()) << logs.dump();
  }
  std::scoped_lock l(drags_->mu);
  // Neither silence nor a bad offer may start a local drag.
  EXPECT_TRUE(drags_->list.empty());
}

TEST_F(DragClientTest, AnAcceptedDragStartsLocallyAndItsEndIsToldOnce) {
  core::log::CaptureSink logs;
  static core::runtime::ManualClock clock;  // outlives the tasks sleeping on it
  set_client_clock(&clock);
  start_host(20, {"drag-out"});
  answer_with([](const wire::DataMsg& m) {
    if (const auto* o = std::get_if<wire::DragOut>(&static_cast<const wire::DataMsgVariant&>(m))) {
      dragdrop::on_drag_offer(20, wire::DataMsg{offer_for(o->seq)});
    }
  });
  // dropped and point are what the local drag reports at its end; pages is what the user interface
  // confirms afterwards, if it does.
  struct Case {
    const char* name;
    bool dropped;
    std::optional<std::pair<double, double>> point;
    std::optional<std::pair<bool, bool>> pages;  // none: the pages stay silent
    std::string payload_tail;
  };
  const std::vector<Case> cases = {
      {"the pages confirm", true, std::nullopt, std::pair{true, true}, R"("dropped":true,"x":null,"y":null})"},
      {"back over the video", false, std::pair{12.5, 40.0}, std::pair{false, false},
       R"("dropped":false,"x":12.5,"y":40.0})"},
      {"the pages stay silent", true, std::nullopt, std::nullopt, R"("dropped":true,"x":null,"y":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_seen();
    logs.clear();
    auto r = *run(drag_out_of(drag_app(), 20));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r.value());
    dragdrop::win::local_drag::LocalDragInputs in;
    {
      std::scoped_lock l(drags_->mu);
      ASSERT_EQ(drags_->list.size(), 1u);
      in = std::move(drags_->list.back());
      drags_->list.clear();
    }
    const auto seq = std::stoul(host_seen().at(0).substr(8));
    // The second name clashed with the first when case is ignored and got its number before the
    // extension.
    EXPECT_EQ(in.names, (std::vector<std::string>{"a.txt", "A (2).TXT"}));
    // The drag carries the key that was current when it was posted. A cancel raises the key, which
    // is how a drag still on its way can be told from a current one.
    EXPECT_EQ(in.key, dragdrop::win::local_drag::drag_key().load());
    EXPECT_EQ(in.folder.parent_path().filename(), "drag-out");
    EXPECT_TRUE(stdfs::is_directory(in.folder));
    EXPECT_TRUE(logs.contains(core::log::Level::Info, dragdrop::kClientLogTarget, dragdrop::kHostDragsFiles,
                              {{"id", "20"}, {"seq", std::to_string(seq)}, {"clip", "9"}}));
    const std::string ids = R"({"id":20,"seq":)" + std::to_string(seq);
    // Called twice on purpose: a repeated start must give one event.
    in.started();
    in.started();
    EXPECT_EQ(seen_->events_named(dragdrop::kDragOutStarted), std::vector<std::string>{ids + "}"});
    // The first report wins. The second has the opposite result and must neither change the event
    // nor add another.
    in.ended(c.dropped, c.point);
    in.ended(!c.dropped, std::nullopt);
    EXPECT_EQ(seen_->events_named(dragdrop::kDragOutEnded), std::vector<std::string>{ids + "," + c.payload_tail});
    if (c.pages) {
      run(dragdrop::drag_out_end(20, seq, c.pages->first, c.pages->second));
      ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 2; }));
    }
    // With a confirmation the host gets the two flags the pages sent, so the second case ends with
    // "0 0". Without one it gets the local result and a release, so the silent case ends with "1
    // 1".
    const std::string want = "dragend " + std::to_string(seq) + " " +
                             (c.pages ? std::string(c.pages->first ? "1 " : "0 ") + (c.pages->second ? "1" : "0")
                                      : std::string(c.dropped ? "1" : "0") + " 1");
    // The time-out may not sleep yet: time goes on until the host has heard
    // of the end, and a while longer after a confirmation.
    for (int i = 0; i < 3000; ++i) {
      // Each round goes a full waiting time forward. After a confirmation this is repeated 21
      // times, to show that the time-out does not send a second DragEnd.
      clock.advance(dragdrop::kEndWait);
      if (!c.pages && !drag_ends().empty()) break;
      if (c.pages && i >= 20) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 2; }));
    // Later confirmations find nothing pending.
    run(dragdrop::drag_out_end(20, seq, false, false));
    clock.advance(dragdrop::kEndWait);
    EXPECT_EQ(drag_ends(), std::vector<std::string>{want});
    // The line about the missing confirmation belongs to the time-out alone, once per drag.
    EXPECT_EQ(logs.count(core::log::Level::Info, dragdrop::kClientLogTarget, dragdrop::kUiDidNotEnd),
              c.pages ? 0u : 1u);
  }
}

TEST_F(DragClientTest, ACancelDropsALateAnswerAndEndsTheLatestDrag) {
  // The host's answer waits for the test: the wait for it never runs out.
  static core::runtime::ManualClock clock;
  set_client_clock(&clock);
  start_host(30, {"drag-out"});
  auto pending = asio::co_spawn(core::runtime::executor(rt_), drag_out_of(drag_app(), 30), asio::use_future);
  // The cancel must come after the request has gone out, so that there is a number to end and a
  // late answer to drop.
  ASSERT_TRUE(seen_->wait([&] { return !seen_->host.empty(); }));
  const auto asked = std::stoul(host_seen().at(0).substr(8));
  // The cancel alone settles the matter: the offer that follows carries the right number and valid
  // content, yet the command returns false and no local drag starts.
  run(dragdrop::drag_out_cancel(30, true));
  dragdrop::on_drag_offer(30, wire::DataMsg{offer_for(asked)});
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto r = *pending.get();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 2; }));
  auto seen = host_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "dragend " + std::to_string(asked) + " 0 1");
  {
    std::scoped_lock l(drags_->mu);
    EXPECT_TRUE(drags_->list.empty());
  }

  // Two drags in a row use consecutive seqs; a cancel ends the second.
  answer_with([](const wire::DataMsg& m) {
    if (const auto* o = std::get_if<wire::DragOut>(&static_cast<const wire::DataMsgVariant&>(m))) {
      dragdrop::on_drag_offer(30, wire::DataMsg{offer_for(o->seq)});
    }
  });
  clear_seen();
  ASSERT_TRUE((*run(drag_out_of(drag_app(), 30))).value());
  ASSERT_TRUE((*run(drag_out_of(drag_app(), 30))).value());
  // Read after both drags were posted, so the difference of one below is due to the cancel alone.
  const auto key = dragdrop::win::local_drag::drag_key().load();
  run(dragdrop::drag_out_cancel(30, true));
  EXPECT_EQ(dragdrop::win::local_drag::drag_key().load(), key + 1) << "a posted drag would still start";
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 3; }));
  seen = host_seen();
  // Two requests and one end. The cancel tells the host about the latest drag only, the one
  // numbered first + 1.
  ASSERT_EQ(seen.size(), 3u);
  const auto first = std::stoul(seen[0].substr(8));
  EXPECT_EQ(seen[1], "dragout " + std::to_string(first + 1));
  EXPECT_EQ(seen[2], "dragend " + std::to_string(first + 1) + " 0 1");
  // An offer nobody waits for is dropped.
  dragdrop::on_drag_offer(30, wire::DataMsg{offer_for(first + 7)});
  dragdrop::on_drag_offer(30, wire::DataMsg{wire::DragOut{1}});
  // The first of the two calls has a number nobody waits for and the second is not an offer at
  // all; neither leads to an answer to the host.
  EXPECT_EQ(host_seen().size(), 3u);
  // The hold task hands the host's DragOffer to its waiter.
  auto [tx, rx] = core::runtime::make_oneshot<wire::DragOffer>();
  (void)dragdrop::add_drag_waiter(31, 77, std::move(tx));
  play::hold::HoldApp hold;
  play::hold::handle_data({.app = &hold, .session_id = 31}, wire::DataMsg{offer_for(77)});
  // Taking the receiver by value moves it into the coroutine's frame, where it stays for the whole
  // wait.
  auto got = run([](core::runtime::OneshotReceiver<wire::DragOffer> r) -> asio::awaitable<std::optional<wire::DragOffer>> {
    co_return co_await r.receive();
  }(std::move(rx)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, offer_for(77));
  // Delivering the offer removed the waiter, so a second offer with this number would find nobody.
  EXPECT_FALSE(dragdrop::take_drag_waiter(31, 77));
}

TEST(DragCopy, LinksAreSkippedFoldersCopiedFilesReplaced) {
  const stdfs::path dir = app::testing::test_dir() / "copy";
  // Starts from nothing, because create_symlink fails when the link already exists.
  stdfs::remove_all(dir);
  app::testing::put(dir / "src" / "a.txt", "a");
  app::testing::put(dir / "src" / "sub" / "b.txt", "b");
  // One link leads to a file outside the tree and one to a folder inside it. Following the first
  // would copy a foreign file, and following the second would copy the folder twice.
  stdfs::create_symlink("/etc/passwd", dir / "src" / "link");
  stdfs::create_directory_symlink(dir / "src" / "sub", dir / "src" / "sublink");
  app::testing::put(dir / "dst" / "a.txt", "old");
  // The result is true when something went wrong, so false is the success here; the links that
  // were skipped do not count as a failure.
  EXPECT_FALSE(dragdrop::copy_tree(dir / "src", dir / "dst"));
  EXPECT_EQ(app::testing::slurp(dir / "dst" / "a.txt"), "a");
  EXPECT_EQ(app::testing::slurp(dir / "dst" / "sub" / "b.txt"), "b");
  // symlink_status looks at the link itself. A plain exists would follow it and miss a copied link
  // whose target is gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "dst" / "link")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "dst" / "sublink")));
  EXPECT_TRUE(dragdrop::copy_tree(dir / "none", dir / "dst2"));
  // A move replaces an existing file; a target that cannot be written says so.
  app::testing::put(dir / "m.txt", "moved");
  EXPECT_TRUE(dragdrop::place_item(dir / "m.txt", dir / "dst" / "a.txt").ok());
  EXPECT_EQ(app::testing::slurp(dir / "dst" / "a.txt"), "moved");
  // The source exists but the target's parent folder does not, so the write has to fail. The
  // message names the target path first and leaves the system's reason open.
  auto failed = dragdrop::place_item(dir / "src" / "a.txt", dir / "no such" / "x" / "a.txt");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("cannot write " + (dir / "no such" / "x" / "a.txt").string() + ": "))
      << failed.error();
}

}  // namespace
}  // namespace kestrune::app::clipboard
