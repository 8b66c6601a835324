// The viewer's clipboard record against a scripted host: the test holds the
// receiving end of the session's data queue, answers as a host would, and
// records the keys that reach the host through the input route. Drops on the
// video and drag-outs run against the same scripted host; the local drag is
// a stand-in that keeps what it was given. The local
// clipboard is the sim, or a private X server with xclip as the other
// program. Takes that fetch run over a sealed session between two nodes.

#include "app/clipboard/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "app/clipboard/serve_part.hpp"
#include "app/dragdrop/client.hpp"
#include "app/i18n/tr.hpp"
#include "app/files/transfer_dir.hpp"
#include "app/play/hold/files.hpp"
#include "app/play/hold/hold.hpp"
#include "app/play/hold/messages.hpp"
#include "common/overloaded.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xclip.hpp"
#include "common/testing/xvfb.hpp"
#include "file_send/two_node_support.hpp"
#include "files/inbound_support.hpp"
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

// Everything the host and the pages saw, in order.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> host;    // "offer <kind> paste=<0|1> text=<n>", "key <code> <0|1>"
  std::vector<std::string> events;  // "<event> <payload>"
  std::vector<wire::ClipOffer> offers;

  void add_host(std::string s) {
    std::scoped_lock l(mu);
    host.push_back(std::move(s));
    cv.notify_all();
  }
  void clear_events() {
    std::scoped_lock l(mu);
    events.clear();
  }
  void add_event(std::string s) {
    std::scoped_lock l(mu);
    events.push_back(std::move(s));
    cv.notify_all();
  }
  // Generous: the suite runs loaded and under sanitizers.
  bool wait(const std::function<bool()>& ready, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, ready);
  }
  std::vector<std::string> keys() {
    std::scoped_lock l(mu);
    return keys_held();
  }
  std::vector<std::string> events_named(std::string_view name) {
    std::scoped_lock l(mu);
    return events_named_held(name);
  }
  // The two below read with `mu` already held: inside a `wait` predicate.
  std::vector<std::string> keys_held() const {
    std::vector<std::string> k;
    for (const auto& h : host) {
      if (h.starts_with("key ")) k.push_back(h);
    }
    return k;
  }
  std::vector<std::string> events_named_held(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.starts_with(std::string(name) + " ")) out.push_back(e.substr(name.size() + 1));
    }
    return out;
  }
};

asio::awaitable<bool> route_key(std::shared_ptr<Seen> seen, wire::InputEvent event) {
  if (const auto* k = std::get_if<wire::Key>(&static_cast<const wire::InputEventVariant&>(event))) {
    seen->add_host("key " + std::to_string(k->code) + " " + (k->down ? "1" : "0"));
  }
  co_return true;
}

wire::InputEvent key(std::uint32_t code, bool down) { return wire::InputEvent{wire::Key{code, down}}; }

std::string text_of(std::size_t n, char c = 'a') { return std::string(n, c); }

// An environment variable set for one test and put back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The process's transfer folder, where takes make their working folders,
// is chosen at its first use: a test run alone (as CTest runs each) gets one
// of its own instead of the user's, which other test processes share.
std::string own_data_home() { return (app::testing::test_dir() / "data").string(); }

class ClientTest : public ::testing::Test {
 protected:
  ScopedEnv data_home_{"KESTRUNE_HOME", own_data_home()};

  void SetUp() override {
    auto sim = std::make_unique<platform::sim::SimClipboard>();
    sim_ = sim.get();
    replace_access(std::move(sim));
    clear_sessions();
  }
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
    ClipApp a;
    a.emit = [seen = seen_, token](std::string_view event, const json::Value& payload) {
      seen->add_event(std::string(event) + " " + payload.to_text());
    };
    a.view_only = [vo = view_only_](std::uint64_t id) { return vo->contains(id); };
    return a;
  }

  // A session whose host answers each paste offer with `answer` (none: stays silent).
  void start(std::uint64_t id, std::vector<std::string> features = {"clip", "drop"},
             std::optional<wire::ClipDone> answer = std::nullopt, std::shared_ptr<const int> token = nullptr) {
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
    auto holder = std::make_shared<core::runtime::Receiver<wire::DataMsg>>(std::move(rx));
    receivers_.push_back(holder);
    start_session_sync(app(std::move(token)), id, features, false, tx, [seen = seen_](wire::InputEvent ev) {
      return route_key(seen, std::move(ev));
    });
    started_.push_back(id);
    asio::co_spawn(
        core::runtime::executor(rt_),
        [holder, seen = seen_, answer, id, a = app()]() -> asio::awaitable<void> {
          for (;;) {
            auto msg = co_await holder->receive();
            if (!msg) co_return;
            const auto& v = static_cast<const wire::DataMsgVariant&>(*msg);
            if (const auto* o = std::get_if<wire::ClipOffer>(&v)) {
              {
                std::scoped_lock l(seen->mu);
                seen->offers.push_back(*o);
              }
              seen->add_host("offer " + o->kind + " paste=" + (o->paste ? "1" : "0") +
                             " text=" + std::to_string(o->text.size()));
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

  bool ctrl_v(std::uint64_t id) {
    bool a = filter_key(id, key(keys::kLeftCtrl, true));
    bool b = filter_key(id, key(keys::kV, true));
    bool c = filter_key(id, key(keys::kV, false));
    bool d = filter_key(id, key(keys::kLeftCtrl, false));
    return a && !b && !c && d;
  }

  std::vector<std::string> replay_ctrl_v() { return {"key 29 1", "key 47 1", "key 47 0", "key 29 0"}; }

  core::runtime::Runtime rt_{1, 2};
  platform::sim::SimClipboard* sim_ = nullptr;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<std::set<std::uint64_t>> view_only_ = std::make_shared<std::set<std::uint64_t>>();
  std::vector<std::shared_ptr<core::runtime::Receiver<wire::DataMsg>>> receivers_;
  std::vector<std::uint64_t> started_;
};

// --- the paste-shortcut hold

TEST_F(ClientTest, PasteChordsAreSwallowedAndReplayedOthersPassUnchanged) {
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
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    start(id, c.features);
    for (auto m : c.mods) EXPECT_TRUE(filter_key(id, key(m, true)));
    EXPECT_EQ(filter_key(id, key(c.key, true)), !c.shortcut);
    EXPECT_EQ(filter_key(id, key(c.key, false)), !c.shortcut);
    for (auto m = c.mods.rbegin(); m != c.mods.rend(); ++m) EXPECT_TRUE(filter_key(id, key(*m, false)));
    if (!c.shortcut) continue;
    // The clipboard is empty: nothing goes to the host and the keys are let through.
    std::vector<std::string> want;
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
    seen_->host.clear();
  }
  // No record: every key goes on.
  EXPECT_TRUE(filter_key(999, key(keys::kLeftCtrl, true)));
  EXPECT_TRUE(filter_key(999, key(keys::kV, true)));
  // Not a key: goes on.
  EXPECT_TRUE(filter_key(101, wire::InputEvent{wire::Char{}}));
}

TEST_F(ClientTest, ASecondPasteWhilePendingStartsNothing) {
  start(7);
  {
    // The send task's clipboard read waits for this lock, so the first paste stays pending.
    std::scoped_lock busy(clipboard_lock());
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
  start(1);
  auto a = app();
  std::vector<std::string> names;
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
  EXPECT_EQ(begin_take(1, std::make_shared<std::atomic<bool>>(false), 50, nullptr).error(), TakeRefusal::NotCurrent);
  // Clips 2 to 8 fill the map; the ninth empties it first.
  for (std::uint32_t clip = 2; clip <= 9; ++clip) {
    on_clip_message(a, 1, wire::DataMsg{wire::ClipOffer{clip, "text", 1, 3, {}, "", false}});
  }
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
  const std::vector<Case> cases = {{"", std::string(kHostCouldNotSend)},
                                   {text_of(500, 'e'), text_of(200, 'e')},
                                   {text_of(199, 'e') + "é" + "tail", text_of(199, 'e') + "é"}};
  for (const auto& c : cases) {
    auto slot = std::make_shared<PullErrorSlot>();
    (void)begin_take(2, std::make_shared<std::atomic<bool>>(false), 5, slot);
    on_clip_message(app(), 2, wire::DataMsg{wire::ClipDone{6, false, "another clip"}});
    EXPECT_FALSE(slot->text.has_value());
    on_clip_message(app(), 2, wire::DataMsg{wire::ClipDone{5, true, ""}});
    EXPECT_FALSE(slot->text.has_value());
    on_clip_message(app(), 2, wire::DataMsg{wire::ClipDone{5, false, c.error}});
    EXPECT_EQ(slot->text, c.want);
    EXPECT_TRUE(end_take(2, 5));
  }
}

TEST_F(ClientTest, PartRequestsFindOnlyYoungOwnOffersAndCountEarlierParts) {
  static core::runtime::ManualClock clock;  // outlives the lease task sleeping on it
  set_client_clock(&clock);
  start(3);
  auto offer = std::make_shared<Offer>();
  offer->kind = "files";
  for (std::uint64_t size : {10, 20, 30}) {
    auto p = std::make_shared<OfferPart>();
    p->name = "f" + std::to_string(size);
    p->size = size;
    p->source = std::make_shared<const std::vector<std::uint8_t>>(size, 1);
    offer->parts.push_back(p);
  }
  offer->total = 60;
  auto [tx, rx] = core::runtime::make_oneshot<DoneResult>();
  auto reg = register_offer(3, offer, std::make_shared<std::atomic<bool>>(false), std::move(tx));
  ASSERT_TRUE(reg);
  EXPECT_EQ(offer_pulled(3, reg->clip), false);
  on_clip_message(app(), 3, wire::DataMsg{wire::ClipGet{reg->clip, 2, 0}});
  EXPECT_EQ(offer_pulled(3, reg->clip), true);
  EXPECT_EQ(send_progress(3)->done, 30u);
  on_clip_message(app(), 3, wire::DataMsg{wire::ClipGet{reg->clip, kManifestPart, 0}});
  EXPECT_EQ(send_progress(3)->done, 30u);
  // Thirty-one minutes on, the offer is no longer served or counted as pulled.
  EXPECT_TRUE(end_offer(3, reg->clip, DoneResult{true, ""}));
  auto [tx2, rx2] = core::runtime::make_oneshot<DoneResult>();
  auto old = register_offer(3, offer, std::make_shared<std::atomic<bool>>(false), std::move(tx2));
  clock.advance(31min);
  on_clip_message(app(), 3, wire::DataMsg{wire::ClipGet{old->clip, 0, 0}});
  EXPECT_EQ(offer_pulled(3, old->clip), false);
  EXPECT_EQ(send_progress(3)->quiet, std::chrono::nanoseconds(31min));
  EXPECT_FALSE(offer_pulled(99, 1).has_value());
}

TEST_F(ClientTest, TheWatchLeaseRenewsAtItsTimes) {
  static core::runtime::ManualClock clock;
  set_client_clock(&clock);
  const auto t0 = clock.now();
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
  start_session_sync(app(), 4, {}, false, tx, {});
  std::vector<platform::MonoTime> sent;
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
  for (auto gap : {1500ms, 4000ms, 20000ms, 20000ms}) {
    // The lease is asleep until its next time, then sends at once.
    for (int i = 0; i < 3000 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(10ms);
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
  EXPECT_TRUE(has_record(4));
  clock.advance(20s);
  for (int i = 0; i < 3000 && has_record(4); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(has_record(4));
}

TEST_F(ClientTest, ProgressIsEmittedAtMostEvery200Ms) {
  static core::runtime::ManualClock clock;
  set_client_clock(&clock);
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
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 5; }));
  std::vector<std::string> want{"offer text paste=1 text=100"};
  for (auto& k : replay_ctrl_v()) want.push_back(k);
  {
    std::scoped_lock l(seen_->mu);
    EXPECT_EQ(seen_->host, want);
    EXPECT_EQ(seen_->offers.at(0).text, text_of(100));
  }
  EXPECT_TRUE(seen_->events_named(kClipProgressEvent).empty());
  EXPECT_TRUE(seen_->events_named(kClipDoneEvent).empty());
  // The same text again: nothing is sent, the keys go on.
  EXPECT_TRUE(ctrl_v(10));
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 9; }));
  std::scoped_lock l(seen_->mu);
  EXPECT_EQ(seen_->offers.size(), 1u);
}

TEST_F(ClientTest, ASendThatFailsReportsAndDecidesTheKeys) {
  core::log::CaptureSink logs;
  struct Case {
    const char* name;
    std::function<void(std::uint64_t)> setup;  // after the press
    std::string item;                          // "files", "long"
    std::string error;
    bool keys;
  };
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
    if (c.item == "long") sim_->put_text(text_of(kMaxTextBytes + 1));
    EXPECT_TRUE(ctrl_v(id));
    if (c.setup) {
      ASSERT_TRUE(seen_->wait([&] { return !seen_->host.empty(); }));
      c.setup(id);
    }
    ASSERT_TRUE(seen_->wait([&] { return !seen_->events_named_held(kClipDoneEvent).empty(); }));
    auto done = seen_->events_named(kClipDoneEvent);
    EXPECT_EQ(done.at(0), R"({"id":)" + std::to_string(id) + R"(,"phase":"paste","ok":false,"error":")" + c.error +
                              R"(","kind":")" + (c.item == "long" ? "text" : "files") +
                              R"(","paths":[],"clipboard":false})");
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
    std::scoped_lock l(seen_->mu);
    seen_->host.clear();
    seen_->events.clear();
  }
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
  start(30, {"clip"}, std::nullopt, std::move(token));
  sim_->put_text(text_of(100));
  EXPECT_TRUE(ctrl_v(30));
  ASSERT_TRUE(seen_->wait([&] { return !seen_->host.empty(); }));
  clear_sessions();
  // The send task notices at its next cycle and ends; whatever it would have
  // sent or reported is out by then.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!alive.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(alive.expired()) << "the send task did not end after the session ended";
  EXPECT_TRUE(seen_->keys().empty());
  EXPECT_TRUE(seen_->events_named(kClipDoneEvent).empty());
}

// --- taking a host item

std::set<stdfs::path> clip_folders() {
  std::set<stdfs::path> out;
  auto dir = files::transfer_folder().dir();
  if (!dir) return out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir.value(), ec)) {
    if (e.path().filename().string().starts_with("clip-")) out.insert(e.path());
  }
  return out;
}

// Runs a take to its end, bounded; nullopt when it did not end in time.
std::optional<Result<std::vector<std::string>, std::string>> run_take(core::runtime::Runtime& rt, const ClipApp& app,
                                                                      std::uint64_t id, std::uint32_t clip,
                                                                      std::string mode,
                                                                      std::chrono::seconds limit = 30s) {
  auto wrapped = [](ClipApp a, std::uint64_t i, std::uint32_t c,
                    std::string m) -> asio::awaitable<std::optional<Result<std::vector<std::string>, std::string>>> {
    co_return co_await clip_take(std::move(a), i, c, std::move(m));
  };
  auto fut = asio::co_spawn(core::runtime::executor(rt), wrapped(app, id, clip, std::move(mode)), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

TEST_F(ClientTest, TakesRefusedBeforeAnythingIsFetched) {
  start(40);
  auto a = app();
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
  const std::vector<Case> cases = {
      {40, 99, "clipboard", std::string(kNewerItem), ""},
      {41, 1, "clipboard", "session not found", ""},
      {40, 1, "clipboard", std::string(kTakeTextTooLong), "text"},
      {40, 2, "download", std::string(kTakeImageTooLarge), "image"},
      {40, 3, "download", std::string(kTakeTooMany), "files"},
      {40, 4, "clipboard", std::string(kTakeTooMany), "files"},
      {40, 5, "clipboard", "unknown item sound", "sound"},
  };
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


// --- takes over a sealed session between two nodes
//
// The scripted host serves its offers with the real part server over a
// session between two nodes on 127.0.0.1; the viewer's side runs the hold
// task's hand-over (its file road and the clipboard record) on the
// session's payloads.

namespace two = file_send::two_nodes;

constexpr std::uint64_t kNodeId = 61;

// What the host does with the part requests, and a budget of chunks after
// which its sending stalls until the budget is raised.
struct NodeHost {
  std::mutex mu;
  std::vector<wire::ClipGet> gets;
  std::function<bool(const wire::ClipGet&)> on_get;  // false: not served
  std::atomic<long> chunk_budget{-1};                // negative: no limit
  std::atomic<bool> stalled{false};
};

asio::awaitable<void> node_host_pump(core::runtime::Receiver<wire::DataMsg> rx,
                                     std::shared_ptr<core::connection::Session> s, std::shared_ptr<NodeHost> host) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto m = co_await rx.receive();
    if (!m) co_return;
    if (std::get_if<wire::FileBin>(&*m) || std::get_if<wire::FileChunk>(&*m)) {
      while (host->chunk_budget.load() == 0) {
        host->stalled = true;
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      long left = host->chunk_budget.load();
      if (left > 0) host->chunk_budget.compare_exchange_strong(left, left - 1);
    }
    co_await two::send_on(s, std::move(*m));
  }
}

asio::awaitable<void> node_host_reader(std::shared_ptr<core::connection::Session> s, PartServe serve,
                                       std::shared_ptr<NodeHost> host, core::runtime::Runtime* rt) {
  for (;;) {
    auto payload = co_await s->recv();
    if (!payload) co_return;
    auto decoded = wire::Message::decode(*payload);
    if (!decoded) continue;
    auto* data = std::get_if<wire::Message::Data>(&decoded->value);
    if (!data) continue;
    if (auto* a = std::get_if<wire::FileAck>(&data->msg)) {
      file_send::on_ack(serve.queue, a->id, a->got, a->high, std::move(a->missing));
    } else if (auto* r = std::get_if<wire::FileResend>(&data->msg)) {
      core::runtime::spawn(core::runtime::executor(*rt),
                           [m = std::move(r->missing), q = serve.queue, x = r->id]() mutable -> core::runtime::Task<> {
                             (void)co_await file_send::on_resend(std::move(m), q, x);
                           });
    } else if (auto* g = std::get_if<wire::ClipGet>(&data->msg)) {
      std::function<bool(const wire::ClipGet&)> decide;
      {
        std::scoped_lock l(host->mu);
        host->gets.push_back(*g);
        decide = host->on_get;
      }
      if (!decide || decide(*g)) serve_part_request(serve, g->clip, g->index, g->xfer);
    }
  }
}

asio::awaitable<void> node_viewer_reader(std::shared_ptr<core::connection::Session> s, play::hold::HoldFiles* road,
                                         const play::hold::HoldApp* app) {
  play::hold::MessageEnv env{.app = app, .session_id = kNodeId, .files = road};
  for (;;) {
    auto payload = co_await s->recv();
    if (!payload) co_return;
    auto decoded = wire::Message::decode(*payload);
    if (!decoded) continue;
    if (auto* data = std::get_if<wire::Message::Data>(&decoded->value)) {
      play::hold::handle_data(env, std::move(data->msg));
    }
  }
}

asio::awaitable<void> node_viewer_tick(play::hold::HoldFiles* road, std::shared_ptr<std::atomic<bool>> stop) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!stop->load()) {
    tick.expires_after(20ms);
    co_await tick.async_wait(asio::use_awaitable);
    play::hold::flush_held_acks(*road);
  }
}

std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = stdfs::relative(it->path(), root).generic_string();
    out[it->is_directory() ? rel + "/" : rel] = it->is_directory() ? "" : app::testing::slurp(it->path());
  }
  return out;
}

std::string mixed_bytes(std::size_t n, unsigned seed) {
  std::string b(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<char>(x & 0xff);
  }
  return b;
}

class TakeOverNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    install_clipboard();
    if (HasFatalFailure() || IsSkipped()) return;
    clear_sessions();
    stdfs::create_directories(home_.root / "home");
    pair_ = two::NodePair::open(rt_);
    if (!pair_) GTEST_SKIP() << "two nodes could not open a session on 127.0.0.1 here";
    auto [htx, hrx] = core::runtime::make_channel<wire::DataMsg>(two::kQueueCapacity);
    auto [vtx, vrx] = core::runtime::make_channel<wire::DataMsg>(two::kQueueCapacity);
    host_tx_ = htx;
    asio::co_spawn(core::runtime::executor(rt_), node_host_pump(std::move(hrx), pair_->sending(), host_),
                   asio::detached);
    asio::co_spawn(core::runtime::executor(rt_), two::pump(std::move(vrx), pair_->receiving(), {}), asio::detached);
    serve_ = PartServe{store_, htx, nullptr, std::nullopt, &rt_};
    asio::co_spawn(asio::make_strand(core::runtime::executor(rt_)),
                   node_host_reader(pair_->sending(), serve_, host_, &rt_), asio::detached);

    road_.transfers = home_.table();
    road_.transfers.clock = &platform::system_clock();
    road_.queue = vtx;
    road_.runtime = &rt_;
    road_.received_dir = [dir = received()] { return std::optional<stdfs::path>(dir); };
    hold_app_.emit = [seen = seen_](std::string_view event, const json::Value& payload) {
      seen->add_event(std::string(event) + " " + payload.to_text());
    };
    hold_app_.clip_message = [a = app()](std::uint64_t id, const wire::DataMsg& m) { on_clip_message(a, id, m); };
    hold_app_.host_clipboard = [](std::uint64_t id, std::string_view text) { note_host_text(id, text); };
    start_session_sync(app(), kNodeId, {"clip", "drop"}, false, vtx, [seen = seen_](wire::InputEvent ev) {
      return route_key(seen, std::move(ev));
    });
    auto strand = asio::make_strand(core::runtime::executor(rt_));
    asio::co_spawn(strand, node_viewer_reader(pair_->receiving(), &road_, &hold_app_), asio::detached);
    ticks_ = asio::co_spawn(strand, node_viewer_tick(&road_, stop_), asio::use_future);
    folders_before_ = clip_folders();
  }
  void TearDown() override {
    clip_cancel(kNodeId);
    clear_sessions();
    *stop_ = true;
    if (ticks_.valid()) ticks_.wait_for(10s);
    host_->chunk_budget = -1;
    serve_.queue = {};
    host_tx_ = {};
    road_.queue.reset();
    rt_.shutdown();
    replace_access(nullptr);
  }

  virtual void install_clipboard() {
    auto sim = std::make_unique<platform::sim::SimClipboard>();
    sim_ = sim.get();
    replace_access(std::move(sim));
  }

  ClipApp app() {
    ClipApp a;
    a.emit = [seen = seen_](std::string_view event, const json::Value& payload) {
      seen->add_event(std::string(event) + " " + payload.to_text());
    };
    return a;
  }
  stdfs::path received() const { return home_.root / "home" / "Kestrune Received"; }

  // The host announces `offer`, with its own count and total unless told
  // otherwise; answers the clip once the pages have been shown the offer.
  std::uint32_t announce(SharedOffer offer, std::optional<std::uint32_t> count = std::nullopt,
                         std::optional<std::uint64_t> total = std::nullopt) {
    const std::uint32_t clip = store_->add(offer);
    auto message = clip_offer_message(*offer, clip, false);
    if (count) message.count = *count;
    if (total) message.total = *total;
    EXPECT_TRUE(host_tx_.send_blocking(wire::DataMsg{message}));
    const std::string mark = R"("clip":)" + std::to_string(clip) + ",";
    EXPECT_TRUE(seen_->wait([&] {
      for (const auto& e : seen_->events_named_held(kClipOfferEvent)) {
        if (e.find(mark) != std::string::npos) return true;
      }
      return false;
    })) << "the offer never reached the pages";
    return clip;
  }
  std::uint32_t announce(const ClipItem& item) {
    auto built = offer_from_item(item, [](const stdfs::path&) { return true; });
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    return announce(std::make_shared<const Offer>(std::move(built.value())));
  }
  // An offer of `kind` whose one part holds exactly these bytes, announced
  // with their size unless told otherwise.
  std::uint32_t announce_raw_text(const std::string& bytes, std::optional<std::uint64_t> total = std::nullopt,
                                  std::string kind = "text") {
    auto offer = std::make_shared<Offer>();
    offer->kind = std::move(kind);
    offer->total = bytes.size();
    offer->count = 1;
    offer->parts.push_back(std::make_shared<const OfferPart>(OfferPart{
        std::string(kTextPartName), std::make_shared<const Bytes>(bytes.begin(), bytes.end()), bytes.size()}));
    offer->local_paths.emplace_back();
    return announce(offer, std::nullopt, total);
  }

  // The one clip-done of the take just run, without its "paths".
  std::string done_event() {
    auto done = seen_->events_named(kClipDoneEvent);
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? "" : done.back();
  }
  std::string done_of(bool ok, std::string_view error, std::string_view kind, const std::vector<std::string>& paths,
                      bool clipboard) {
    return clip_done_payload(kNodeId, "take", ok, error, kind, paths, clipboard).to_text();
  }

  files::testing::ReceiveHome home_;
  // The received-files folder is in the home folder.
  ScopedEnv home_env_{"HOME", (home_.root / "home").string()};
  ScopedEnv data_home_{"KESTRUNE_HOME", (home_.root / "data").string()};
  core::runtime::Runtime rt_{2, 4};
  std::unique_ptr<two::NodePair> pair_;
  std::shared_ptr<NodeHost> host_ = std::make_shared<NodeHost>();
  std::shared_ptr<OfferStore> store_ = std::make_shared<OfferStore>();
  PartServe serve_;
  file_send::SessionSender host_tx_;
  play::hold::HoldFiles road_;
  play::hold::HoldApp hold_app_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::future<void> ticks_;
  std::set<stdfs::path> folders_before_;
  platform::sim::SimClipboard* sim_ = nullptr;
};

std::optional<std::string> local_text() {
  auto t = with_access([](platform::clipboard::ClipboardAccess& a) { return a.get_text(); });
  if (!t) return std::nullopt;
  return t.value();
}

TEST_F(TakeOverNodes, TextsAreFetchedIntoTheClipboardInEitherMode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string mode;
    std::string error;                      // empty: taken
    std::optional<std::uint64_t> announced;  // none: the size of the bytes
  };
  std::string mib(kTakeTextLimit, 'm');
  for (std::size_t i = 0; i < mib.size(); i += 61) mib[i] = static_cast<char>('a' + (i / 61) % 26);
  const std::vector<Case> cases = {
      {"exactly 1 MiB", mib, "clipboard", "", std::nullopt},
      {"download still goes into the clipboard", "a short text from the host, fetched", "download", "", std::nullopt},
      {"not UTF-8", std::string("ab\xff\xfe"), "clipboard", std::string(kNotUtf8), std::nullopt},
      {"a byte more than announced", mib + "m", "clipboard", "the size is wrong (1048577 bytes, not 1048576)",
       kTakeTextLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->put_text("before the take");
    seen_->clear_events();
    const std::uint32_t clip = announce_raw_text(c.bytes, c.announced);
    auto r = run_take(rt_, app(), kNodeId, clip, c.mode, 120s);
    ASSERT_TRUE(r.has_value()) << "the take did not end";
    if (c.error.empty()) {
      ASSERT_TRUE(r->ok()) << r->error();
      EXPECT_TRUE(r->value().empty());
      EXPECT_EQ(local_text(), c.bytes);
      EXPECT_EQ(done_event(), done_of(true, "", "text", {}, c.mode != "download"));
      if (c.bytes.size() == kTakeTextLimit) {
        EXPECT_FALSE(seen_->events_named(kClipProgressEvent).empty());
      }
    } else {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error(), c.error);
      EXPECT_EQ(local_text(), "before the take");
      EXPECT_EQ(done_event(), done_of(false, c.error, "text", {}, false));
    }
    EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";
  }
}

Image test_image(std::uint32_t w, std::uint32_t h) {
  Image picture;
  picture.width = w;
  picture.height = h;
  const auto noise = mixed_bytes(std::size_t{w} * h * 3, 5);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    picture.rgba.push_back(static_cast<std::uint8_t>(noise[i * 3]));
    picture.rgba.push_back(static_cast<std::uint8_t>(noise[i * 3 + 1]));
    picture.rgba.push_back(static_cast<std::uint8_t>(noise[i * 3 + 2]));
    picture.rgba.push_back(255);
  }
  return picture;
}

std::string part_bytes(const Offer& offer) {
  const auto* shared = std::get_if<file_send::SharedBytes>(&offer.parts.at(0)->source);
  if (!shared || !*shared) return {};
  return std::string((*shared)->begin(), (*shared)->end());
}

TEST_F(TakeOverNodes, AnImageGoesIntoTheClipboardOrIsSavedUnderAFreeName) {
  const Image picture = test_image(300, 200);
  auto built = offer_from_item(picture, [](const stdfs::path&) { return true; });
  ASSERT_TRUE(built.ok()) << built.error();
  auto offer = std::make_shared<const Offer>(std::move(built.value()));
  const std::string png = part_bytes(*offer);
  ASSERT_FALSE(png.empty());
  const std::uint32_t clip = announce(offer);

  // Saved twice: the second under the next free name; the clipboard keeps what it had.
  sim_->put_text("kept");
  for (const char* name : {"Clipboard image.png", "Clipboard image (1).png"}) {
    SCOPED_TRACE(name);
    seen_->clear_events();
    auto r = run_take(rt_, app(), kNodeId, clip, "download", 60s);
    ASSERT_TRUE(r.has_value()) << "the take did not end";
    ASSERT_TRUE(r->ok()) << r->error();
    const std::string path = (received() / name).string();
    EXPECT_EQ(r->value(), std::vector<std::string>{path});
    EXPECT_EQ(app::testing::slurp(received() / name), png);
    EXPECT_EQ(done_event(), done_of(true, "", "image", {path}, false));
    EXPECT_EQ(local_text(), "kept");
    EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";
  }

  seen_->clear_events();
  auto r = run_take(rt_, app(), kNodeId, clip, "clipboard", 60s);
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_TRUE(r->value().empty());
  EXPECT_EQ(done_event(), done_of(true, "", "image", {}, true));
  auto local = with_access([](platform::clipboard::ClipboardAccess& a) { return a.get_image(); });
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local.value().width, 300u);
  EXPECT_EQ(local.value().height, 200u);
  EXPECT_EQ(local.value().rgba, picture.rgba);
  EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";

  // What the host calls an image but is none: into the clipboard it fails
  // with the decoder's text; saved, it fails when the folder cannot take it.
  const std::uint32_t junk = announce_raw_text("no picture at all", std::nullopt, "image");
  sim_->put_text("kept");
  seen_->clear_events();
  r = run_take(rt_, app(), kNodeId, junk, "clipboard", 60s);
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_FALSE(r->ok());
  EXPECT_FALSE(r->error().empty());
  EXPECT_EQ(done_event(), done_of(false, r->error(), "image", {}, false));
  EXPECT_EQ(local_text(), "kept");
  stdfs::remove_all(received());
  app::testing::put(received(), "a file where the folder belongs");
  seen_->clear_events();
  r = run_take(rt_, app(), kNodeId, clip, "download", 60s);
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), kImageNotSaved);
  EXPECT_EQ(done_event(), done_of(false, kImageNotSaved, "image", {}, false));
  EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";
}

TEST_F(TakeOverNodes, AThousandEntriesAnnouncedAsTwoGiBArePulledAndListed) {
  // One folder holding 999 entries: sub folders, empty files and a few with content.
  const stdfs::path set = home_.root / "host" / "Set of 1000";
  stdfs::create_directories(set);
  int entries = 1;
  for (int d = 0; d < 9; ++d) {
    stdfs::create_directories(set / ("dir " + std::to_string(d)));
    ++entries;
  }
  for (int i = 0; entries < 1000; ++i, ++entries) {
    const auto where = set / ("dir " + std::to_string(i % 9)) / ("f" + std::to_string(i) + ".txt");
    app::testing::put(where, i % 50 == 0 ? mixed_bytes(3000 + i, i) : std::string());
  }
  auto built = build_offer(std::vector<stdfs::path>{set}, [](const stdfs::path&) { return true; });
  ASSERT_TRUE(built.ok()) << built.error();
  ASSERT_EQ(built.value().count, 1000u);
  const auto offer = std::make_shared<const Offer>(std::move(built.value()));

  struct Case {
    const char* mode;
    bool clipboard;
  };
  for (const Case c : {Case{"clipboard", true}, Case{"download", false}}) {
    SCOPED_TRACE(c.mode);
    stdfs::remove_all(received());
    sim_->put_text("before the take");
    seen_->clear_events();
    const std::uint32_t clip = announce(offer, kTakeMaxEntries, kTakeFilesLimit);
    auto r = run_take(rt_, app(), kNodeId, clip, c.mode, 240s);
    ASSERT_TRUE(r.has_value()) << "the take did not end";
    ASSERT_TRUE(r->ok()) << r->error();
    const std::string top = (received() / "Set of 1000").string();
    EXPECT_EQ(r->value(), std::vector<std::string>{top});
    EXPECT_EQ(tree_of(received() / "Set of 1000"), tree_of(set));
    EXPECT_EQ(done_event(), done_of(true, "", "files", {top}, c.clipboard));
    auto listed = with_access([](platform::clipboard::ClipboardAccess& a) { return a.get_file_list(); });
    if (c.clipboard) {
      ASSERT_TRUE(listed.ok());
      EXPECT_EQ(listed.value(), std::vector<stdfs::path>{received() / "Set of 1000"});
    } else {
      EXPECT_EQ(local_text(), "before the take");
    }
    EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";
  }
}

TEST_F(TakeOverNodes, ACancelOrAHostFailureMidPullLeavesNothingBehind) {
  const stdfs::path set = home_.root / "host" / "Half";
  app::testing::put(set / "a small one.txt", "small");
  app::testing::put(set / "inner" / "big.bin", mixed_bytes(400'000, 3));
  app::testing::put(set / "zz after.txt", "after");
  auto built = build_offer(std::vector<stdfs::path>{set}, [](const stdfs::path&) { return true; });
  ASSERT_TRUE(built.ok()) << built.error();
  const auto offer = std::make_shared<const Offer>(std::move(built.value()));
  std::uint32_t big_index = 0;
  for (std::uint32_t i = 0; i < offer->parts.size(); ++i) {
    if (offer->parts[i] && offer->parts[i]->size == 400'000) big_index = i;
  }
  ASSERT_NE(big_index, 0u);

  struct Case {
    const char* name;
    std::string error;
  };
  const std::vector<Case> cases = {{"cancelled", std::string(kCancelled)}, {"the host fails", "the host's disk failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(received());
    seen_->clear_events();
    const std::uint32_t clip = announce(offer);
    const bool cancel = c.error == kCancelled;
    std::atomic<bool> reached{false};
    {
      std::scoped_lock l(host_->mu);
      host_->on_get = [&, clip, cancel](const wire::ClipGet& g) {
        if (g.index != big_index) return true;
        reached = true;
        if (cancel) {
          // The big file stops after a few chunks, part of it on the viewer's disk.
          host_->chunk_budget = 20;
          return true;
        }
        (void)host_tx_.try_send(wire::DataMsg{wire::ClipDone{clip, false, "the host's disk failed"}});
        return false;
      };
    }
    auto fut = asio::co_spawn(
        core::runtime::executor(rt_),
        [a = app(), clip]() -> asio::awaitable<std::optional<Result<std::vector<std::string>, std::string>>> {
          co_return co_await clip_take(a, kNodeId, clip, "clipboard");
        },
        asio::use_future);
    if (cancel) {
      ASSERT_TRUE(files::testing::wait_until([&] { return host_->stalled.load(); }, 60s))
          << "the big file never started";
      clip_cancel(kNodeId);
    }
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << "the take did not end";
    auto r = *fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(reached.load());
    EXPECT_EQ(done_event(), done_of(false, c.error, "files", {}, false));
    std::error_code ec;
    EXPECT_TRUE(!stdfs::exists(received(), ec) || stdfs::is_empty(received(), ec)) << "a part of the set stayed";
    EXPECT_EQ(clip_folders(), folders_before_) << "the working folder stayed";
    // Nothing half written stays in the transfer folder once the rest has gone by.
    host_->chunk_budget = -1;
    EXPECT_TRUE(files::testing::wait_until([&] { return home_.spools().empty(); }, 60s));
    {
      std::scoped_lock l(host_->mu);
      host_->on_get = nullptr;
    }
    host_->stalled = false;
  }
}


// The same road with the viewer's clipboard on a private X server, read and
// written by xclip as another program there would.
class TakeOnX11 : public TakeOverNodes {
 protected:
  void install_clipboard() override {
    ASSERT_TRUE(kestrune::testing::Xclip::installed()) << kestrune::testing::kXclipMissing;
    auto server = kestrune::testing::Xvfb::start({.width = 320, .height = 240});
    if (!server) GTEST_SKIP() << server.error();
    server_ = std::move(server).value();
    replace_access(open_access(server_->display_name()));
    xclip_ = std::make_unique<kestrune::testing::Xclip>(server_->display_name());
  }
  std::optional<std::string> xclip_read(std::string_view target) {
    // The first read may come before our selection owner has answered its first request.
    std::optional<std::string> got;
    for (int i = 0; i < 5 && !got; ++i) got = xclip_->read(target);
    return got;
  }

  std::unique_ptr<kestrune::testing::Xvfb> server_;
  std::unique_ptr<kestrune::testing::Xclip> xclip_;
};

std::string file_uri(const stdfs::path& p) {
  std::string out = "file://";
  for (char ch : p.native()) {
    if (ch == ' ') {
      out += "%20";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

TEST_F(TakeOnX11, ATakenTextAndATakenSetAreWhatAnotherProgramReads) {
  const std::string text = "from the host: ünïcödé, 7000 bytes " + std::string(7000, 'z');
  const std::uint32_t clip = announce_raw_text(text);
  auto r = run_take(rt_, app(), kNodeId, clip, "clipboard", 60s);
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_EQ(xclip_read("UTF8_STRING"), text);

  const stdfs::path set = home_.root / "host" / "Tree";
  app::testing::put(set / "inner" / "a.txt", "alpha");
  app::testing::put(set / "b.bin", mixed_bytes(9000, 4));
  const stdfs::path lone = home_.root / "host" / "lone file.txt";
  app::testing::put(lone, "lone");
  auto built = build_offer(std::vector<stdfs::path>{set, lone}, [](const stdfs::path&) { return true; });
  ASSERT_TRUE(built.ok()) << built.error();
  const std::uint32_t files_clip = announce(std::make_shared<const Offer>(std::move(built.value())));
  r = run_take(rt_, app(), kNodeId, files_clip, "clipboard", 60s);
  ASSERT_TRUE(r.has_value()) << "the take did not end";
  ASSERT_TRUE(r->ok()) << r->error();
  EXPECT_EQ(r->value(), (std::vector<std::string>{(received() / "Tree").string(), (received() / "lone file.txt").string()}));
  EXPECT_EQ(tree_of(received() / "Tree"), tree_of(set));
  EXPECT_EQ(app::testing::slurp(received() / "lone file.txt"), "lone");
  EXPECT_EQ(xclip_read("text/uri-list"),
            file_uri(received() / "Tree") + "\r\n" + file_uri(received() / "lone file.txt") + "\r\n");
}

// The host end of a real hold task: what the task sends goes into the
// test's log; a paste offer is answered as a host that has the item would.
class PasteHost final : public play::hold::HostLink {
 public:
  explicit PasteHost(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {
    auto [tx, rx] = core::runtime::make_unbounded_channel<Bytes>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  asio::awaitable<SendResult> send_message(wire::Message msg) override {
    if (const auto* in = std::get_if<wire::Message::Input>(&msg.value)) {
      if (const auto* k = std::get_if<wire::Key>(&static_cast<const wire::InputEventVariant&>(in->event))) {
        seen_->add_host("sent " + std::to_string(k->code) + " " + (k->down ? "1" : "0"));
      }
    }
    co_return SendResult{};
  }
  asio::awaitable<SendResult> send_data(const wire::DataMsg& msg) override {
    if (const auto* o = std::get_if<wire::ClipOffer>(&msg)) {
      {
        std::scoped_lock held(seen_->mu);
        seen_->offers.push_back(*o);
      }
      seen_->add_host("offer " + o->kind + " paste=" + (o->paste ? "1" : "0"));
      if (o->paste) {
        (void)tx_.try_send(wire::Message::encode(wire::Message{wire::Message::Data{wire::ClipDone{o->clip, true, ""}}}));
      }
    }
    co_return SendResult{};
  }
  asio::awaitable<SendResult> ping() override { co_return SendResult{}; }
  asio::awaitable<SendResult> request_stream(const wire::StreamReq&) override { co_return SendResult{}; }
  asio::awaitable<SendResult> bye() override { co_return SendResult{}; }
  asio::awaitable<std::optional<Bytes>> recv() override { co_return co_await rx_.receive(); }
  std::optional<Bytes> try_recv() override { return rx_.try_receive(); }

 private:
  std::shared_ptr<Seen> seen_;
  core::runtime::Sender<Bytes> tx_;
  core::runtime::Receiver<Bytes> rx_;
};

TEST_F(TakeOnX11, ACtrlVThroughTheHoldTaskSendsAnotherProgramsTextBeforeItsKeys) {
  constexpr std::uint64_t kHoldId = 62;
  const std::string text = "copied by xclip on the viewer's display";
  auto owner = xclip_->offer("UTF8_STRING", text);
  // xclip may take a while to own the clipboard on a loaded machine.
  ASSERT_TRUE(files::testing::wait_until([&] { return local_text() == text; }, 30s)) << "xclip never took the clipboard";

  namespace hold = play::hold;
  auto [itx, irx] = core::runtime::make_channel<wire::InputEvent>(hold::kInputQueue);
  auto [dtx, drx] = core::runtime::make_channel<wire::DataMsg>(hold::kDataQueue);
  auto [stx, srx] = core::runtime::make_channel<play::stream_settings::StreamSettingsChange>(hold::kSettingsQueue);
  auto [qtx, qrx] = core::runtime::make_channel<hold::WindowReply>(hold::kWindowQueryQueue);
  auto [rtx, rrx] = core::runtime::make_channel<hold::RumbleEntry>(hold::kRumbleQueue);
  // The replayed keys take the session's input route, as the play start gives it.
  start_session_sync(app(), kHoldId, {"clip"}, false, dtx,
                     [seen = seen_](wire::InputEvent ev) { return route_key(seen, std::move(ev)); });
  hold::HoldApp hooks;
  hooks.emit = [seen = seen_](std::string_view event, const json::Value& payload) {
    seen->add_event(std::string(event) + " " + payload.to_text());
  };
  hooks.filter_key = [](std::uint64_t id, const wire::InputEvent& e) { return filter_key(id, e); };
  hooks.clip_message = [a = app()](std::uint64_t id, const wire::DataMsg& m) { on_clip_message(a, id, m); };
  core::runtime::ManualClock clock;
  core::adapt::RateSettings rs;
  rs.width = 640;
  rs.height = 360;
  rs.fps = 30;
  rs.max_kbps = 5000;
  wire::StreamReq req;
  req.media_over_session = true;
  req.port = 9;
  req.audio_port = 9;
  auto running = std::make_shared<std::atomic<bool>>(true);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::atomic<bool> finished{false};
  asio::co_spawn(io,
                 hold::run_hold(hold::HoldContext{.stream = req,
                                                  .controller = core::adapt::RateController(rs),
                                                  .app = hooks,
                                                  .client = std::make_unique<PasteHost>(seen_),
                                                  .running = running,
                                                  .input_rx = std::move(irx),
                                                  .data_rx = std::move(drx),
                                                  .settings_rx = std::move(srx),
                                                  .window_query_rx = std::move(qrx),
                                                  .rumble_tx = std::move(rtx),
                                                  .session_id = kHoldId,
                                                  .clock = &clock,
                                                  .data_tx = dtx}),
                 [&](std::exception_ptr) { finished = true; });
  std::thread loop([&] { io.run(); });

  for (auto [code, down] : std::vector<std::pair<std::uint32_t, bool>>{
           {keys::kLeftCtrl, true}, {keys::kV, true}, {keys::kV, false}, {keys::kLeftCtrl, false}}) {
    EXPECT_TRUE(itx.send_blocking(key(code, down)));
  }
  const bool replayed = seen_->wait([&] { return seen_->keys_held().size() >= 4; }, 60s);

  running->store(false);
  clock.advance(1s);
  itx = {};
  work.reset();
  const bool ended = files::testing::wait_until([&] { return finished.load(); }, 30s);
  if (!ended) io.stop();
  loop.join();
  ASSERT_TRUE(ended) << "the hold task did not end";
  ASSERT_TRUE(replayed) << "the held keys never reached the host";

  std::scoped_lock l(seen_->mu);
  // Ctrl itself goes on at once; V waits, and the host has the text before it.
  std::vector<std::string> direct;
  std::vector<std::string> after_offer;
  bool offered = false;
  for (const auto& h : seen_->host) {
    if (h.starts_with("sent ")) direct.push_back(h);
    if (h.starts_with("offer ")) offered = true;
    if (h.starts_with("key ")) {
      EXPECT_TRUE(offered) << "a replayed key came before the offer";
      after_offer.push_back(h);
    }
  }
  EXPECT_EQ(direct, (std::vector<std::string>{"sent 29 1", "sent 29 0"}));
  EXPECT_EQ(after_offer, (std::vector<std::string>{"key 29 1", "key 47 1", "key 47 0", "key 29 0"}));
  ASSERT_EQ(seen_->offers.size(), 1u);
  EXPECT_EQ(seen_->offers[0].kind, "text");
  EXPECT_TRUE(seen_->offers[0].paste);
  EXPECT_EQ(seen_->offers[0].text, text);
}


// --- drops on the video and drag-outs, against a scripted host that
// answers DropFiles and DragOut as the test tells it

std::string wire_text(const wire::DataMsg& m) {
  return std::visit(overloaded{
                        [](const wire::DropFiles& d) {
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
              std::scoped_lock l(answer->mu);
              f = answer->f;
            }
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

  template <class T>
  T run(asio::awaitable<T> task) {
    auto fut = asio::co_spawn(core::runtime::executor(rt_), std::move(task), asio::use_future);
    EXPECT_EQ(fut.wait_for(60s), std::future_status::ready) << "the command did not end";
    return fut.get();
  }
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
  co_return co_await dragdrop::drop_files(std::move(a), id, std::move(paths), x, y);
}

TEST_F(DragClientTest, DropsAreRefusedOrSentWithTheirPointAndReportedOnce) {
  const stdfs::path dir = app::testing::test_dir() / "dropped";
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
  struct Case {
    const char* name;
    std::uint64_t id;
    std::vector<std::string> paths;
    double x, y;
    std::string error;  // empty: taken by the host
    std::string sent;
  };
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
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], clip_done_payload(c.id, "drop", c.error.empty(), c.error, "files", {}, false).to_text());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(seen_->events_named(kClipProgressEvent).empty());
      EXPECT_TRUE(host_seen().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(host_seen().at(0), c.sent);
    std::scoped_lock l(seen_->mu);
    ASSERT_FALSE(seen_->events.empty());
    EXPECT_EQ(seen_->events[0], "clip-progress " + clip_progress_payload(c.id, "prepare", 0, 0).to_text());
  }
  // A path that is not there: the builder's text, told once.
  clear_seen();
  auto r = *run(drop(app(), 4, {(dir / "gone.txt").string()}, 0.5, 0.5));
  ASSERT_FALSE(r.ok());
  auto done = seen_->events_named(kClipDoneEvent);
  ASSERT_EQ(done.size(), 1u);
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
  for (const auto& s : checked->names) {
    EXPECT_EQ(s.find('/'), std::string::npos) << s;
    EXPECT_NE(s, "..");
    EXPECT_FALSE(s.empty());
  }
  EXPECT_EQ(checked->folders, (std::vector<bool>{false, true, false}));
}

asio::awaitable<std::optional<Result<bool, std::string>>> drag_out_of(dragdrop::DragApp a, std::uint64_t id) {
  co_return co_await dragdrop::drag_out(std::move(a), id);
}

wire::DragOffer offer_for(std::uint32_t seq) { return wire::DragOffer{seq, 9, 2, 30, {"a.txt", "A.TXT"}, {false, false}}; }

TEST_F(DragClientTest, DragOutsWithoutTheFeatureOrAnAnswerAndRefusedOffers) {
  core::log::CaptureSink logs;
  start_host(10, {"clip", "drop"});
  start_host(11, {"clip", "drag-out"});
  view_only_->insert(11);
  start_host(12, {"clip", "drag-out"}, true);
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
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 2; }));
  auto seen = host_seen();
  ASSERT_EQ(seen.size(), 2u);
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
    EXPECT_EQ(seen[1], "dragend " + seen[0].substr(8) + " 0 0");
    EXPECT_TRUE(logs.of_target(dragdrop::kClientLogTarget).empty()) << logs.dump();
  }
  std::scoped_lock l(drags_->mu);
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
    EXPECT_EQ(in.names, (std::vector<std::string>{"a.txt", "A (2).TXT"}));
    EXPECT_EQ(in.key, dragdrop::win::local_drag::drag_key().load());
    EXPECT_EQ(in.folder.parent_path().filename(), "drag-out");
    EXPECT_TRUE(stdfs::is_directory(in.folder));
    EXPECT_TRUE(logs.contains(core::log::Level::Info, dragdrop::kClientLogTarget, dragdrop::kHostDragsFiles,
                              {{"id", "20"}, {"seq", std::to_string(seq)}, {"clip", "9"}}));
    const std::string ids = R"({"id":20,"seq":)" + std::to_string(seq);
    in.started();
    in.started();
    EXPECT_EQ(seen_->events_named(dragdrop::kDragOutStarted), std::vector<std::string>{ids + "}"});
    in.ended(c.dropped, c.point);
    in.ended(!c.dropped, std::nullopt);
    EXPECT_EQ(seen_->events_named(dragdrop::kDragOutEnded), std::vector<std::string>{ids + "," + c.payload_tail});
    if (c.pages) {
      run(dragdrop::drag_out_end(20, seq, c.pages->first, c.pages->second));
      ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 2; }));
    }
    const std::string want = "dragend " + std::to_string(seq) + " " +
                             (c.pages ? std::string(c.pages->first ? "1 " : "0 ") + (c.pages->second ? "1" : "0")
                                      : std::string(c.dropped ? "1" : "0") + " 1");
    // The time-out may not sleep yet: time goes on until the host has heard
    // of the end, and a while longer after a confirmation.
    for (int i = 0; i < 3000; ++i) {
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
  ASSERT_TRUE(seen_->wait([&] { return !seen_->host.empty(); }));
  const auto asked = std::stoul(host_seen().at(0).substr(8));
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
  const auto key = dragdrop::win::local_drag::drag_key().load();
  run(dragdrop::drag_out_cancel(30, true));
  EXPECT_EQ(dragdrop::win::local_drag::drag_key().load(), key + 1) << "a posted drag would still start";
  ASSERT_TRUE(seen_->wait([&] { return seen_->host.size() >= 3; }));
  seen = host_seen();
  ASSERT_EQ(seen.size(), 3u);
  const auto first = std::stoul(seen[0].substr(8));
  EXPECT_EQ(seen[1], "dragout " + std::to_string(first + 1));
  EXPECT_EQ(seen[2], "dragend " + std::to_string(first + 1) + " 0 1");
  // An offer nobody waits for is dropped.
  dragdrop::on_drag_offer(30, wire::DataMsg{offer_for(first + 7)});
  dragdrop::on_drag_offer(30, wire::DataMsg{wire::DragOut{1}});
  EXPECT_EQ(host_seen().size(), 3u);
  // The hold task hands the host's DragOffer to its waiter.
  auto [tx, rx] = core::runtime::make_oneshot<wire::DragOffer>();
  (void)dragdrop::add_drag_waiter(31, 77, std::move(tx));
  play::hold::HoldApp hold;
  play::hold::handle_data({.app = &hold, .session_id = 31}, wire::DataMsg{offer_for(77)});
  auto got = run([](core::runtime::OneshotReceiver<wire::DragOffer> r) -> asio::awaitable<std::optional<wire::DragOffer>> {
    co_return co_await r.receive();
  }(std::move(rx)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, offer_for(77));
  EXPECT_FALSE(dragdrop::take_drag_waiter(31, 77));
}

TEST(DragCopy, LinksAreSkippedFoldersCopiedFilesReplaced) {
  const stdfs::path dir = app::testing::test_dir() / "copy";
  stdfs::remove_all(dir);
  app::testing::put(dir / "src" / "a.txt", "a");
  app::testing::put(dir / "src" / "sub" / "b.txt", "b");
  stdfs::create_symlink("/etc/passwd", dir / "src" / "link");
  stdfs::create_directory_symlink(dir / "src" / "sub", dir / "src" / "sublink");
  app::testing::put(dir / "dst" / "a.txt", "old");
  EXPECT_FALSE(dragdrop::copy_tree(dir / "src", dir / "dst"));
  EXPECT_EQ(app::testing::slurp(dir / "dst" / "a.txt"), "a");
  EXPECT_EQ(app::testing::slurp(dir / "dst" / "sub" / "b.txt"), "b");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "dst" / "link")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "dst" / "sublink")));
  EXPECT_TRUE(dragdrop::copy_tree(dir / "none", dir / "dst2"));
  // A move replaces an existing file; a target that cannot be written says so.
  app::testing::put(dir / "m.txt", "moved");
  EXPECT_TRUE(dragdrop::place_item(dir / "m.txt", dir / "dst" / "a.txt").ok());
  EXPECT_EQ(app::testing::slurp(dir / "dst" / "a.txt"), "moved");
  auto failed = dragdrop::place_item(dir / "src" / "a.txt", dir / "no such" / "x" / "a.txt");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("cannot write " + (dir / "no such" / "x" / "a.txt").string() + ": "))
      << failed.error();
}

// --- the drag-out provider over the two nodes: the fetch thread is a plain
// thread of the test

class DragProviderOverNodes : public TakeOverNodes {
 protected:
  std::shared_ptr<dragdrop::DragFiles> drag_files(std::uint32_t clip, std::uint64_t total, std::uint64_t names) {
    auto f = std::make_shared<dragdrop::DragFiles>();
    f->runtime = &rt_;
    f->app = app();
    f->session_id = kNodeId;
    f->clip = clip;
    f->total = total;
    f->outstanding = names;
    return f;
  }
  std::vector<Result<void, std::string>> provide_all(const std::shared_ptr<dragdrop::DragFiles>& f,
                                                     const std::vector<stdfs::path>& planned) {
    std::vector<Result<void, std::string>> out;
    std::thread fetch([&] {
      for (std::size_t i = 0; i < planned.size(); ++i) {
        out.push_back(dragdrop_client::provide_file(f, i, planned[i]));
        if (i == 0) after_first_ = clip_folders().size();
      }
    });
    fetch.join();
    return out;
  }
  std::size_t manifest_gets() {
    std::scoped_lock l(host_->mu);
    return std::count_if(host_->gets.begin(), host_->gets.end(),
                         [](const wire::ClipGet& g) { return g.index == kManifestPart; });
  }
  std::vector<std::string> drag_done() {
    std::vector<std::string> out;
    for (auto& e : seen_->events_named(kClipDoneEvent)) {
      if (e.find(R"("phase":"drag")") != std::string::npos) out.push_back(e);
    }
    return out;
  }
  std::size_t after_first_ = 0;
};

TEST_F(DragProviderOverNodes, TheOfferIsPulledOnceAndEachEntryPutInPlace) {
  const stdfs::path host = home_.root / "host";
  app::testing::put(host / "one.txt", "first");
  app::testing::put(host / "folder" / "inner.bin", mixed_bytes(70'000, 4));
  app::testing::put(host / "three.txt", "third");
  struct Case {
    const char* name;
    std::vector<stdfs::path> offered;
    std::uint64_t names;
    std::vector<std::string> errors;  // per call, empty: placed
  };
  const std::vector<Case> cases = {
      {"three of three", {host / "one.txt", host / "folder", host / "three.txt"}, 3, {"", "", ""}},
      {"two for three names", {host / "one.txt", host / "folder"}, 3, {"", "", std::string(dragdrop::kFewerItems)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_->clear_events();
    {
      std::scoped_lock l(host_->mu);
      host_->gets.clear();
    }
    auto built = build_offer(c.offered, [](const stdfs::path&) { return true; });
    ASSERT_TRUE(built.ok()) << built.error();
    const auto offer = std::make_shared<const Offer>(std::move(built.value()));
    const std::uint32_t clip = store_->add(offer);
    const stdfs::path target = home_.root / "target" / c.name;
    stdfs::create_directories(target);
    std::vector<stdfs::path> planned = {target / "one.txt", target / "folder", target / "three.txt"};
    auto f = drag_files(clip, offer->total, c.names);
    auto results = provide_all(f, planned);
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      if (c.errors[i].empty()) {
        EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].error();
      } else {
        ASSERT_FALSE(results[i].ok());
        EXPECT_EQ(results[i].error(), c.errors[i]);
      }
    }
    EXPECT_EQ(app::testing::slurp(target / "one.txt"), "first");
    EXPECT_EQ(tree_of(target / "folder"), tree_of(host / "folder"));
    if (c.offered.size() == 3) {
      EXPECT_EQ(app::testing::slurp(target / "three.txt"), "third");
    }
    EXPECT_EQ(manifest_gets(), 1u) << "the host was asked more than once";
    EXPECT_EQ(after_first_, folders_before_.size() + 1) << "no staging folder while items were outstanding";
    EXPECT_EQ(clip_folders(), folders_before_) << "the staging folder stayed";
    EXPECT_EQ(drag_done(), std::vector<std::string>{clip_done_payload(kNodeId, "drag", true, "", "files", {}, false)
                                                        .to_text()});
    auto progress = seen_->events_named(kClipProgressEvent);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0], clip_progress_payload(kNodeId, "drag", 0, offer->total).to_text());
  }
  // A drag nobody asked for tells nothing.
  seen_->clear_events();
  { auto unused = drag_files(1, 1, 1); }
  EXPECT_TRUE(drag_done().empty());
}

TEST_F(DragProviderOverNodes, AFailedOrCancelledPullAnswersEveryCallTheSame) {
  const stdfs::path host = home_.root / "host";
  app::testing::put(host / "small.txt", "small");
  app::testing::put(host / "big.bin", mixed_bytes(400'000, 9));
  auto built = build_offer(std::vector<stdfs::path>{host / "small.txt", host / "big.bin"},
                           [](const stdfs::path&) { return true; });
  ASSERT_TRUE(built.ok()) << built.error();
  const auto offer = std::make_shared<const Offer>(std::move(built.value()));
  struct Case {
    const char* name;
    std::string error;
  };
  const std::vector<Case> cases = {{"the host fails", "the host's disk failed"}, {"cancelled", std::string(kCancelled)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_->clear_events();
    const std::uint32_t clip = store_->add(offer);
    const bool cancel = c.error == kCancelled;
    {
      std::scoped_lock l(host_->mu);
      host_->gets.clear();
      host_->on_get = [this, clip, cancel](const wire::ClipGet& g) {
        if (cancel) {
          if (g.index == 1) host_->chunk_budget = 10;
          return true;
        }
        (void)host_tx_.try_send(wire::DataMsg{wire::ClipDone{clip, false, "the host's disk failed"}});
        return false;
      };
    }
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([this] {
        if (files::testing::wait_until([&] { return host_->stalled.load(); }, 60s)) clip_cancel(kNodeId);
      });
    }
    const stdfs::path target = home_.root / "target" / c.name;
    stdfs::create_directories(target);
    auto results = provide_all(drag_files(clip, offer->total, 2), {target / "small.txt", target / "big.bin"});
    if (canceller.joinable()) canceller.join();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(manifest_gets(), 1u);
    EXPECT_EQ(clip_folders(), folders_before_) << "the staging folder stayed";
    EXPECT_EQ(drag_done(), std::vector<std::string>{clip_done_payload(kNodeId, "drag", false, c.error, "files", {}, false)
                                                        .to_text()});
    host_->chunk_budget = -1;
    EXPECT_TRUE(files::testing::wait_until([&] { return home_.spools().empty(); }, 60s));
    {
      std::scoped_lock l(host_->mu);
      host_->on_get = nullptr;
    }
    host_->stalled = false;
  }
}

}  // namespace
}  // namespace kestrune::app::clipboard
