// The host's clipboard handler over the simulated clipboard: what the watch
// thread sends the sessions that watch (and what it keeps back), and the
// paste of a viewer's item, pulled from an in-process viewer whose real part
// server answers the paste's requests into the host's real file receiving
// code, with the session rights, the busy and repeat rules, the permits, the
// limits and the paste folders.

#include "app/clipboard/host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/clipboard/os.hpp"
#include "app/clipboard/pull.hpp"
#include "app/clipboard/serve_part.hpp"
#include "app/dragdrop/host.hpp"
#include "app/host/serve.hpp"
#include "app/host/file_receive.hpp"
#include "app/host/handler_contexts.hpp"
#include "app/host/session_registry.hpp"
#include "files/inbound_support.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/sim/clipboard.hpp"
#include "platform/sim/dragdrop.hpp"
#include "support/env.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::clipboard {
namespace {

namespace stdfs = std::filesystem;
namespace wire = core::service::wire;
namespace log = core::log;
using files::testing::ReceiveHome;
using namespace std::chrono_literals;

// Capacity in messages, used for a session's queue to its viewer and for the viewer's queue back
// to the host.
constexpr std::size_t kHcQueue = 8192;

// The process keeps the first handle the clipboard host is given: one app for all.
testing::SimApp& hc_app() {
  // Allocated once and not deleted, so handles kept by the process stay valid up to its exit.
  // Tests share its recorded events and clear them before they look for their own.
  static auto* app = new testing::SimApp({"fs-access", "session"});
  return *app;
}

// Polls `done` on the calling thread every 5 ms. `done` runs many times, so one that drains a
// queue must keep what it found outside itself. A timeout answers false and fails nothing by
// itself, so callers wrap the call in an expectation where it matters.
bool hc_wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// A session's rights, shared with whatever of the handler outlives the session.
struct HcRights {
  std::mutex mu;
  std::optional<std::string> refusal;  // guarded by mu
  // Atomic because the test flips it while handler work on other threads may read it.
  std::atomic<bool> files{true};
};

// A session as the watch and the paste see it: its queue to the viewer and its rights.
struct HcSession {
  // Builds the queue to the viewer and keeps both ends: the handler gets a copy of the sender, and
  // the receiver stays here for `drain`. Without `input` the session has no port for pointer and
  // key events.
  explicit HcSession(std::uint64_t id, shell::AppHandle app, std::shared_ptr<host::HostInputPort> input = nullptr)
      : sid(id) {
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(kHcQueue);
    queue = tx;
    rx_.emplace(std::move(rx));
    // Both rights callbacks capture the shared `rights`, not `this`. Work that is still running
    // when the session is destroyed can then go on asking without touching a dead object.
    handler = host_setup(
        std::move(app), "viewer " + std::to_string(id), id, tx,
        [r = rights]() -> std::optional<std::string> {
          std::scoped_lock lock(r->mu);
          return r->refusal;
        },
        [r = rights] { return r->files.load(); }, std::move(input));
  }
  // The handler goes while the receiver still exists; by member order alone `rx_` would be
  // destroyed first.
  ~HcSession() { handler.reset(); }

  // Takes effect at the handler's next question, also in the middle of a paste. `nullopt` lifts
  // the refusal.
  void refuse(std::optional<std::string> why) {
    std::scoped_lock lock(rights->mu);
    rights->refusal = std::move(why);
  }
  void allow_files(bool on) { rights->files = on; }
  void handle(wire::DataMsg m) { host_handle(*handler, std::move(m)); }
  // Whatever came since the last call.
  std::vector<wire::DataMsg> drain() {
    std::vector<wire::DataMsg> out;
    // After `close` there is no receiver, and the answer is an empty list.
    if (!rx_) return out;
    while (auto m = rx_->try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // Destroying the receiver is how a test makes the viewer's end vanish while the handler is still
  // there.
  void close() { rx_.reset(); }

  std::uint64_t sid;
  std::shared_ptr<HcRights> rights = std::make_shared<HcRights>();
  file_send::SessionSender queue;
  std::unique_ptr<HostClipHandler> handler;

 private:
  std::optional<core::runtime::Receiver<wire::DataMsg>> rx_;
};

// Copies out the messages of one type in the order they came and leaves `got` as it was.
template <class T>
std::vector<T> hc_only(const std::vector<wire::DataMsg>& got) {
  std::vector<T> out;
  for (const auto& m : got) {
    if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
  }
  return out;
}

// The session's input as the drag's host side hands it on, with when each came.
struct HcInput : host::HostInputPort {
  // The arrival time is stored with the event so that a test can measure the pause between two
  // inputs. The lock is needed because the handler's work and the test run on different threads.
  void handle(const wire::InputEvent& event) override {
    std::scoped_lock lock(mu);
    events.emplace_back(event, std::chrono::steady_clock::now());
  }
  void check_control() override {}
  // Returns a copy and clears nothing, so a second call answers the earlier events again.
  std::vector<std::pair<wire::InputEvent, std::chrono::steady_clock::time_point>> taken() {
    std::scoped_lock lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::pair<wire::InputEvent, std::chrono::steady_clock::time_point>> events;  // guarded by mu
};

// The watch over the simulated clipboard.
class HostWatch : public ::testing::Test {
 protected:
  // `replace_access` takes ownership of the simulated clipboard, and `sim_` is a plain pointer
  // into it, valid until the access is replaced again. The app is shared by the whole process, so
  // events of earlier tests are cleared.
  HostWatch() {
    auto sim = std::make_unique<platform::sim::SimClipboard>();
    sim_ = sim.get();
    replace_access(std::move(sim));
    hc_app().clear();
  }
  // The sessions must go first, since the watch ends when nobody is left to watch. Waiting for
  // that keeps a leftover thread from reading the next test's clipboard.
  ~HostWatch() override {
    sessions_.clear();
    EXPECT_TRUE(hc_wait([] { return !watch_running().load(); })) << "the watch outlived its sessions";
  }

  // The session sits behind a `unique_ptr`, so the returned reference survives later `add` calls
  // that grow the vector.
  HcSession& add(std::uint64_t sid) {
    sessions_.push_back(std::make_unique<HcSession>(sid, hc_app().handle()));
    return *sessions_.back();
  }
  static void watch(HcSession& s, bool on) { s.handle(wire::ClipWatch{on}); }

  // Changes the clipboard until `s` hears of it: from then on the watch
  // compares against a start it has read.
  void settle(HcSession& s) {
    // A probe that lands before the watch's first read becomes part of its start and is not sent.
    // Each round therefore writes a new text and gives it one second.
    for (int i = 0; i < 200; ++i) {
      const std::string probe = "probe " + std::to_string(i);
      sim_->put_text(probe);
      if (hc_wait([&] { return got_text(s, probe); }, 1s)) return;
    }
    // `FAIL` leaves this helper only; the calling test goes on and reports its own failures too.
    FAIL() << "the watch never offered a change";
  }
  // Whether a Clipboard text arrived; everything received is kept.
  bool got_text(HcSession& s, const std::string& text) {
    // Moves the queue's content into `heard_`, so a text that came during an earlier call is still
    // found. A later `drain` no longer sees those messages.
    auto& seen = heard_[s.sid];
    for (auto& m : s.drain()) seen.push_back(std::move(m));
    // Matches texts sent whole. An offer for a longer text is kept in `heard_` but does not count
    // as a match.
    for (const auto& c : hc_only<wire::Clipboard>(seen)) {
      if (c.value == text) return true;
    }
    return false;
  }
  // Waits for `text` as the next marker and answers what arrived before it.
  std::vector<wire::DataMsg> until_marker(HcSession& s, const std::string& text) {
    // Shows that something was not sent: the queue keeps its order, so whatever the watch sent for
    // an earlier change stands before the marker. Clearing `heard_` leaves unread messages in the
    // queue, and they are part of the answer. The marker must be new to the watch and short enough
    // to go whole.
    heard_[s.sid].clear();
    sim_->put_text(text);
    EXPECT_TRUE(hc_wait([&] { return got_text(s, text); })) << text;
    auto got = heard_[s.sid];
    heard_[s.sid].clear();
    // The marker itself is taken out, so an empty answer means that nothing else was sent.
    std::erase_if(got, [&](const wire::DataMsg& m) {
      const auto* c = std::get_if<wire::Clipboard>(&m);
      return c && c->value == text;
    });
    return got;
  }
  // Lets the watch run a few ticks over a change it should keep back.
  static void let_ticks() { std::this_thread::sleep_for(1200ms); }

  // Not owned: the clipboard access holds the object.
  platform::sim::SimClipboard* sim_ = nullptr;
  std::vector<std::unique_ptr<HcSession>> sessions_;
  // Messages by session id, filled by `got_text`; tests clear it to start from a clean record.
  std::map<std::uint64_t, std::vector<wire::DataMsg>> heard_;
  log::CaptureSink cap_;
};

TEST_F(HostWatch, OffersEachNewChangeOnceAndNothingThePeersKnow) {
  // Written before any watch runs, so it belongs to the start the watch compares against and must
  // not be sent.
  sim_->put_text("on the clipboard before the watch");
  auto& a = add(101);
  watch(a, true);
  settle(a);
  EXPECT_FALSE(got_text(a, "on the clipboard before the watch"));

  // Copied again: a new change count, a known fingerprint.
  const std::string again = "probe again";
  // Here the text under test is its own marker: it must arrive once, with nothing ahead of it. The
  // second write of the same text is the repeat that has to stay unsent.
  EXPECT_TRUE(until_marker(a, again).empty());
  sim_->put_text(again);
  let_ticks();
  EXPECT_TRUE(until_marker(a, "after the copy again").empty());

  // The viewer's own text landing here.
  note_own_text("sent by the viewer");
  // The text is noted before it reaches the clipboard. In the other order the watch could see it
  // as new and send it back to the viewer it came from.
  sim_->put_text("sent by the viewer");
  let_ticks();
  EXPECT_TRUE(until_marker(a, "after the viewer's text").empty());

  // Our own write: skipped by its change count, without a read.
  const auto asked_before = sim_->asked_targets().size();
  ASSERT_TRUE(write_host_clipboard(Text{"pasted by a viewer"}).ok());
  let_ticks();
  // The number of content requests to the clipboard must not move while the watch passes over the
  // own write.
  EXPECT_EQ(sim_->asked_targets().size(), asked_before);
  EXPECT_TRUE(until_marker(a, "after the own write").empty());
}

TEST_F(HostWatch, ShortTextsGoWholeLongerOnesAsOffersAndTooLongNotAtAll) {
  auto& a = add(102);
  watch(a, true);
  settle(a);
  hc_app().clear();

  // 5998 characters is the longest text here that goes whole as a Clipboard message; one more,
  // below, turns it into an offer.
  const std::string inline_text(5998, 'i');
  sim_->put_text(inline_text);
  EXPECT_TRUE(hc_wait([&] { return got_text(a, inline_text); }));
  // The event gets a wait of its own, so the test does not depend on it being recorded before the
  // message arrives.
  EXPECT_TRUE(hc_wait([&] {
    for (const auto& [name, payload] : hc_app().events()) {
      if (name == "fs-access" &&
          payload == R"j({"sid":102,"peer":"viewer 102","kind":"get","path":"clipboard text (5998 characters)"})j")
        return true;
    }
    return false;
  }));

  const std::string offered(5999, 'o');
  sim_->put_text(offered);
  std::vector<wire::ClipOffer> offers;
  // The offers are gathered outside the lambda because each `drain` empties the queue, and a later
  // poll would not see them again.
  EXPECT_TRUE(hc_wait([&] {
    for (auto& m : a.drain()) {
      if (auto* o = std::get_if<wire::ClipOffer>(&m)) offers.push_back(*o);
    }
    return !offers.empty();
  }));
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].kind, "text");
  EXPECT_EQ(offers[0].count, 1u);
  EXPECT_EQ(offers[0].total, 5999u);
  // The offer carries the size but not the content, which the viewer has to request by the offer's
  // id.
  EXPECT_TRUE(offers[0].text.empty());
  EXPECT_FALSE(offers[0].paste);
  // The id must resolve in this session's own store.
  EXPECT_TRUE(a.handler->store->find(offers[0].clip) != nullptr);
  EXPECT_TRUE(cap_.contains(log::Level::Info, kHostLogTarget, kChangeOffered,
                            {{"kind", "text"}, {"bytes", "5999"}, {"entries", "1"}}));

  // One byte over 1024 × 1024, the smallest text that is too long to be offered at all.
  sim_->put_text(std::string(1024 * 1024 + 1, 'x'));
  EXPECT_TRUE(hc_wait([&] { return cap_.count(log::Level::Info, kHostLogTarget, kChangeDoesNotGo) == 1; }));
  EXPECT_TRUE(cap_.contains(log::Level::Info, kHostLogTarget, kChangeDoesNotGo,
                            {{"kind", "text"}, {"e", "the text is longer than 1024 KB"}}));
  EXPECT_TRUE(until_marker(a, "after the long text").empty());
}

TEST_F(HostWatch, RefusedSessionsStartNothingAndHearNothing) {
  auto& v = add(103);
  v.refuse(std::string(host::kRefusalViewOnly));
  watch(v, true);
  // Checked without waiting: an allowed watch sets this flag before `handle` returns, so a thread
  // started by mistake would already show.
  EXPECT_FALSE(watch_running().load());
  EXPECT_FALSE(anyone_watching());

  auto& a = add(104);
  auto& nofiles = add(105);
  nofiles.allow_files(false);
  watch(a, true);
  watch(nofiles, true);
  // Settling on one session is enough, since both hear from the same watch; the other's messages
  // pile up in its queue meanwhile.
  settle(a);
  // The session without files still hears of texts.
  ASSERT_TRUE(hc_wait([&] {
    (void)got_text(nofiles, "");
    // `got_text` is called just for moving the queue into `heard_`; its answer does not matter.
    return !heard_[nofiles.sid].empty();
  }));

  // Copied files reach only the session that may use files.
  const stdfs::path dir = app::testing::test_dir() / "copied";
  stdfs::create_directories(dir);
  std::ofstream(dir / "one.txt") << "one";
  // Messages from the settling are dropped here, so what is read afterwards belongs to the copied
  // folder or the marker.
  heard_.clear();
  (void)v.drain();
  (void)nofiles.drain();
  sim_->put_files({dir});
  std::vector<wire::ClipOffer> offers;
  ASSERT_TRUE(hc_wait([&] {
    for (auto& m : a.drain()) {
      if (auto* o = std::get_if<wire::ClipOffer>(&m)) offers.push_back(*o);
    }
    return !offers.empty();
  }));
  EXPECT_EQ(offers[0].kind, "files");
  // The offer names the copied top entry, not the file inside it.
  EXPECT_EQ(offers[0].names, std::vector<std::string>{"copied"});
  // An offer sent to this session by mistake would still be in its queue ahead of the marker and
  // would show up here.
  const auto marker_nofiles = until_marker(nofiles, "after the files");
  EXPECT_TRUE(hc_only<wire::ClipOffer>(marker_nofiles).empty());
  EXPECT_TRUE(v.drain().empty());

  // A ClipGet of the refused session never reaches the part server; one for
  // an unknown offer of an allowed session does.
  v.handle(wire::ClipGet{77, 0, 5});
  // The part server logs an id it does not know, so the missing log line shows that the request
  // was stopped before it.
  EXPECT_EQ(cap_.count(log::Level::Info, kOffersLogTarget, kUnknownOffer), 0u);
  a.handle(wire::ClipGet{77, 0, 5});
  EXPECT_EQ(cap_.count(log::Level::Info, kOffersLogTarget, kUnknownOffer), 1u);
  // A files offer asked for by a session without files is dropped too.
  const std::uint32_t kept = nofiles.handler->store->add(a.handler->store->find(offers[0].clip));
  // The same offer is put into this session's store by hand, past the watch that kept it back. The
  // request thus names an offer that exists, and the missing files right is what stops it.
  nofiles.handle(wire::ClipGet{kept, 0, 6});
  nofiles.handle(wire::ClipGet{kept + 1, 0, 7});
  // One from the allowed session and one for `kept + 1`. The second shows that this session's
  // requests do reach the part server when no files are involved.
  EXPECT_EQ(cap_.count(log::Level::Info, kOffersLogTarget, kUnknownOffer), 2u);
  EXPECT_TRUE(hc_only<wire::FileBegin>(nofiles.drain()).empty());
}

TEST_F(HostWatch, TheThreadEndsAfterTheLastWatcherAndALaterWatchStartsAnother) {
  auto& a = add(106);
  watch(a, true);
  settle(a);
  EXPECT_TRUE(watch_running().load());
  // The session never says it stops watching; losing its receiver must be enough to end the
  // thread.
  a.close();  // the session's queue is gone
  EXPECT_TRUE(hc_wait([] { return !watch_running().load(); }));
  EXPECT_TRUE(hc_wait([&] { return cap_.count(log::Level::Info, kHostLogTarget, kWatchStops) == 1; }));
  sessions_.clear();

  auto& b = add(107);
  watch(b, true);
  // Checked right after the call, so the flag has to be set by the time `handle` returns, not once
  // the new thread gets going.
  EXPECT_TRUE(watch_running().load());
  settle(b);
  EXPECT_EQ(cap_.count(log::Level::Info, kHostLogTarget, kWatchStarts), 2u);
  // The orderly way out: switching the watch off ends the thread although the session and its
  // queue live on.
  watch(b, false);
  EXPECT_TRUE(hc_wait([] { return !watch_running().load(); }));
  EXPECT_EQ(cap_.count(log::Level::Info, kHostLogTarget, kWatchStops), 2u);
}

TEST_F(HostWatch, WithoutAChangeCountTheContentIsPolledAndNeverAsAnImage) {
  // Without a change count the watch cannot tell cheaply that something happened; it has to read
  // the content and compare it with what it knows.
  sim_->set_change_count(std::nullopt);
  sim_->put_text("on the clipboard before the polling watch");
  auto& a = add(108);
  watch(a, true);
  settle(a);
  EXPECT_FALSE(got_text(a, "on the clipboard before the polling watch"));

  // An image alone: the poll reads no images, so nothing goes.
  platform::clipboard::Image picture;
  picture.width = 2;
  picture.height = 1;
  picture.rgba = {1, 2, 3, 255, 4, 5, 6, 255};
  // The clipboard is emptied first, so no text is left beside the picture for the poll to find.
  sim_->clear();
  sim_->put_image(picture);
  let_ticks();
  EXPECT_TRUE(until_marker(a, "after the image").empty());

  // The same content read again by the next polls: nothing more.
  let_ticks();
  EXPECT_TRUE(until_marker(a, "after the unchanged polls").empty());
  // The texts of this test are short and go whole, so a single logged offer would have to come
  // from the picture.
  EXPECT_EQ(cap_.count(log::Level::Info, kHostLogTarget, kChangeOffered), 0u);
}

// ---- the paste ----

// The viewer: its offers, served by its real part server over its own queue
// into the host's real file receiving code; ClipGets it holds back until told.
class HostPaste : public ::testing::Test {
 protected:
  // Wires both directions. The session's queue is read by the pump, which plays the viewer; the
  // viewer's queue is read by `to_host_`, which feeds the host's file receiver. The threads start
  // last because they use the members set up above them.
  HostPaste() {
    auto sim = std::make_unique<platform::sim::SimClipboard>();
    sim_ = sim.get();
    replace_access(std::move(sim));
    hc_app().clear();
    app_ = hc_app().handle();
    // The app gets the temporary home's environment, so paste and drop folders are created below
    // it and the tests can list them.
    app_.env = home_.env;
    session_ = std::make_unique<HcSession>(201, app_, input_);
    // Pastes run on the fixture's own runtime, which lets the destructor end them at a known
    // point.
    session_->handler->runtime = &rt_;
    auto [vtx, vrx] = core::runtime::make_channel<wire::DataMsg>(kHcQueue);
    viewer_tx_ = vtx;
    registry_->insert(session_->sid, host::new_registry_entry("viewer 201", 0, false, false));
    ctx_ = std::make_shared<host::FileReceiveContext>(
        host::file_receive_context(app_, "viewer 201", session_->queue, session_->sid));
    ctx_->transfers = home_.table();
    ctx_->registry = registry_;
    ctx_->registry_sid = session_->sid;
    ctx_->runtime = &rt_;
    // Takes the viewer's messages one at a time in queue order. `try_receive` does not block, so
    // the loop sees `stop_` within about a millisecond when the queue is empty.
    to_host_ = std::thread([this, rx = std::move(vrx)]() mutable {
      while (!stop_) {
        auto m = rx.try_receive();
        if (!m) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        host::handlers::receive_file(*ctx_, std::move(*m));
      }
    });
    to_viewer_ = std::thread([this] {
      while (!stop_) {
        pump_once();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~HostPaste() override {
    // Both threads use the session and the receive context, so they are stopped and joined before
    // either of those goes.
    stop_ = true;
    to_host_.join();
    to_viewer_.join();
    // Pastes still running end with the runtime, before what they use goes.
    rt_storage_.reset();
    session_.reset();
  }

  // One turn of the viewer: records what the host sent, then answers the requests that are not
  // held back.
  void pump_once() {
    std::vector<wire::ClipGet> serve_now;
    {
      std::scoped_lock lock(mu_);
      for (auto& m : session_->drain()) {
        if (auto* g = std::get_if<wire::ClipGet>(&m)) {
          gets_.push_back(*g);
          // The hook runs on the pump thread with `mu_` locked. It must not call a helper that
          // takes `mu_`, or the pump locks up.
          if (on_get_) on_get_(*g);
          if (held_.contains(g->clip)) {
            parked_.push_back(*g);
          } else {
            serve_now.push_back(*g);
          }
        } else if (auto* d = std::get_if<wire::ClipDone>(&m)) {
          dones_.push_back(*d);
        } else if (auto* o = std::get_if<wire::DragOffer>(&m)) {
          drag_offers_.push_back(*o);
        }
      }
      // While any id is held the parked requests stay parked, and just the new ones for other ids
      // are served. This return serves with `mu_` still locked, so `serve` must not take it.
      if (!held_.empty()) return serve(serve_now);
      // With nothing held any more, the parked requests are answered after the new ones of this
      // turn.
      for (auto& p : parked_) serve_now.push_back(p);
      parked_.clear();
    }
    serve(serve_now);
  }
  // The answers go onto the viewer's queue, from where `to_host_` hands them to the receiver the
  // paste is waiting on.
  void serve(const std::vector<wire::ClipGet>& gets) {
    for (const auto& g : gets) {
      PartServe ps;
      ps.store = viewer_store_;
      ps.queue = viewer_tx_;
      ps.runtime = &rt_;
      serve_part_request(ps, g.clip, g.index, g.xfer);
    }
  }
  // Must come before the paste that asks for this id, or the pump may already have answered the
  // request.
  void hold(std::uint32_t clip) {
    std::scoped_lock lock(mu_);
    held_.insert(clip);
  }
  void release_all() {
    std::scoped_lock lock(mu_);
    // Serves nothing itself; the pump's next turn finds `held_` empty and answers the parked
    // requests.
    held_.clear();
  }

  std::uint32_t offer_of(const ClipItem& item) {
    // The predicate accepts every path, so no entry is left out of the offer on its account.
    auto built = offer_from_item(item, [](const stdfs::path&) { return true; });
    EXPECT_TRUE(built.ok()) << built.error();
    return viewer_store_->add(std::make_shared<const Offer>(std::move(built.value())));
  }
  // Builds an offer by hand, so its bytes may be invalid UTF-8 or fewer than the paste announces.
  // The store's kind stays "text" even where a test pastes it as an image, since the kind the host
  // sees comes from the paste message.
  std::uint32_t raw_text_offer(std::vector<std::uint8_t> bytes) {
    auto offer = std::make_shared<Offer>();
    offer->kind = "text";
    offer->total = bytes.size();
    offer->count = 1;
    // Read before `bytes` is moved into the part, after which its size can no longer be relied on.
    const auto size = bytes.size();
    offer->parts.push_back(std::make_shared<const OfferPart>(
        OfferPart{std::string(kTextPartName), std::make_shared<const Bytes>(std::move(bytes)), size}));
    // An empty path beside the one part, which lives in memory and has no file.
    offer->local_paths.emplace_back();
    return viewer_store_->add(offer);
  }
  // Asks the host to paste; `clip` is the offer's id in the viewer's store.
  void paste(std::uint32_t clip, std::string kind, std::uint64_t total, std::uint32_t count = 1,
             std::string text = {}) {
    // The last field marks the offer as a request to paste. The names stay empty, and `text`
    // carries an inline text when there is one.
    session_->handle(wire::ClipOffer{clip, std::move(kind), count, total, {}, std::move(text), true});
  }
  // Waits for the first answer and returns the latest one recorded. For an id that was answered
  // before, wait on `dones_for` first, or the old answer comes back.
  std::optional<wire::ClipDone> done_of(std::uint32_t clip, std::chrono::milliseconds limit = 60s) {
    std::optional<wire::ClipDone> found;
    hc_wait(
        [&] {
          std::scoped_lock lock(mu_);
          for (const auto& d : dones_) {
            if (d.clip == clip) found = d;
          }
          return found.has_value();
        },
        limit);
    return found;
  }
  std::size_t dones_for(std::uint32_t clip) {
    std::scoped_lock lock(mu_);
    return static_cast<std::size_t>(std::count_if(dones_.begin(), dones_.end(), [&](auto& d) { return d.clip == clip; }));
  }
  std::size_t gets_for(std::uint32_t clip) {
    std::scoped_lock lock(mu_);
    return static_cast<std::size_t>(std::count_if(gets_.begin(), gets_.end(), [&](auto& g) { return g.clip == clip; }));
  }
  // Dereferences the directory without a check, which relies on the temporary home's environment
  // yielding one.
  stdfs::path paste_parent() const { return *core::fs::local_data_dir(home_.env) / "clipboard"; }
  std::vector<stdfs::path> clip_folders() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    // With the error code form a missing parent gives an empty list instead of an exception, which
    // is what a test sees when nothing was pasted.
    for (const auto& e : stdfs::directory_iterator(paste_parent(), ec)) out.push_back(e.path());
    return out;
  }

  platform::sim::SimClipboard* sim_ = nullptr;
  std::shared_ptr<HcInput> input_ = std::make_shared<HcInput>();
  ReceiveHome home_;
  shell::AppHandle app_;
  // Optional so that the destructor can end the runtime ahead of the other members.
  std::optional<core::runtime::Runtime> rt_storage_{std::in_place, 2, 2};
  // Declared after the storage it refers to, and dangling once the destructor has reset that
  // storage.
  core::runtime::Runtime& rt_ = *rt_storage_;
  std::shared_ptr<host::SessionRegistry> registry_ = std::make_shared<host::SessionRegistry>();
  std::shared_ptr<host::FileReceiveContext> ctx_;
  std::unique_ptr<HcSession> session_;
  std::shared_ptr<OfferStore> viewer_store_ = std::make_shared<OfferStore>();
  file_send::SessionSender viewer_tx_;
  std::mutex mu_;  // guards what the pump records and holds
  std::vector<wire::ClipGet> gets_;
  std::vector<wire::ClipDone> dones_;
  std::vector<wire::DragOffer> drag_offers_;
  std::set<std::uint32_t> held_;
  // Requests taken from the queue but not yet answered; the pump serves them after `release_all`.
  std::vector<wire::ClipGet> parked_;
  // Called for each request, before the decision to hold or serve it. Set and cleared under `mu_`.
  std::function<void(const wire::ClipGet&)> on_get_;
  std::atomic<bool> stop_{false};
  std::thread to_host_;
  std::thread to_viewer_;
  log::CaptureSink cap_;
};

TEST_F(HostPaste, TextsInlineAndFetchedReachTheHostClipboard) {
  struct Case {
    const char* name;
    std::string kind;
    std::string text;
    std::uint64_t total;
    std::optional<std::vector<std::uint8_t>> part;  // served by the viewer
    bool ok;
    std::string want;  // the host's text, or the error
  };
  const std::vector<Case> cases = {
      {"empty inline", "text", "", 0, std::nullopt, true, ""},
      {"inline", "text", "hello host", 10, std::nullopt, true, "hello host"},
      {"fetched", "text", "", 5, std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e'}, true, "abcde"},
      {"fetched, not UTF-8", "text", "", 2, std::vector<std::uint8_t>{0xff, 0xfe}, false, std::string(kTextNotUtf8)},
      {"too long, before any request", "text", "", kPasteTextLimit + 1, std::nullopt, false,
       std::string(kPasteTextTooLong)},
      {"image too large, before any request", "image", "", kPasteImageLimit + 1, std::nullopt, false,
       std::string(kImageTooLarge)},
      {"too many files", "files", "", 10, std::nullopt, false, std::string(kTooManyFiles)},
      {"files too large", "files", "", kPasteFilesLimit + 1, std::nullopt, false, std::string(kTooManyFiles)},
      {"unknown kind", "video", "", 3, std::nullopt, false, "unknown item video"},
  };
  // Ids for offers the viewer's store does not have. They start high to stay clear of the ids the
  // store gives out in this test.
  std::uint32_t next = 90000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row with a part gets a real offer; the others must be settled from the paste message
    // alone. An empty text with total 0 is complete, while an empty text with total 5 has to be
    // fetched.
    const std::uint32_t clip = c.part ? raw_text_offer(*c.part) : ++next;
    const std::uint32_t count = std::string(c.name) == "too many files" ? kPasteMaxFiles + 1 : 1;
    paste(clip, c.kind, c.total, count, c.text);
    auto done = done_of(clip);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ok, c.ok) << done->error;
    if (c.ok) {
      EXPECT_EQ(done->error, "");
      // Reads the clipboard back through the same access the paste wrote to, so this checks the
      // result and not just the answer.
      auto text = with_access([](platform::clipboard::ClipboardAccess& a) { return a.get_text(); });
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(text.value(), c.want);
      EXPECT_TRUE(hc_wait([&] {
        for (const auto& [name, payload] : hc_app().events()) {
          if (name == "session" && payload == R"j({"kind":"clipboard","peer":"viewer 201","sid":201,"detail":"text"})j")
            return true;
        }
        return false;
      }));
    } else {
      EXPECT_EQ(done->error, c.want);
      EXPECT_TRUE(cap_.contains(log::Level::Info, kHostLogTarget, kPasteFailed,
                                {{"clip", std::to_string(clip)}, {"e", c.want}}));
    }
    if (!c.part) {
      // Limits, unknown kinds and inline texts must be dealt with before anything is asked of the
      // viewer.
      EXPECT_EQ(gets_for(clip), 0u) << "a request went out";
    }
    // The event for a pasted text is the same in each row, so an old one left here would satisfy
    // the next row's wait.
    hc_app().clear();
  }
}

TEST_F(HostPaste, ExactLimitsAreAskedFor) {
  // The viewer's real part is smaller than announced: the request went out and the size check answers.
  const std::uint32_t image = raw_text_offer({1, 2, 3});
  // Announces exactly the limit, which is still allowed; one byte more is refused without a
  // request in the test above.
  paste(image, "image", kPasteImageLimit);
  auto done = done_of(image);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok);
  EXPECT_GE(gets_for(image), 1u);
  EXPECT_NE(done->error, kImageTooLarge);

  const std::uint32_t text = raw_text_offer({'a'});
  paste(text, "text", kPasteTextLimit);
  done = done_of(text);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok);
  EXPECT_GE(gets_for(text), 1u);
  EXPECT_NE(done->error, kPasteTextTooLong);

  const std::uint32_t set = 4242;  // unknown to the viewer: its list is asked for, never answered
  hold(set);
  paste(set, "files", kPasteFilesLimit, kPasteMaxFiles);
  // The test ends with this paste still waiting for its list, and the fixture's destructor ends it
  // with the runtime.
  EXPECT_TRUE(hc_wait([&] { return gets_for(set) >= 1; }));
}

TEST_F(HostPaste, AnImageIsDecodedIntoTheHostClipboard) {
  Image picture;
  picture.width = 3;
  picture.height = 2;
  // Six distinct opaque pixels, so swapped channels or rows would show: pixel 2 is 80, 175, 14,
  // 255.
  for (int i = 0; i < 6; ++i) {
    for (std::uint8_t b : {std::uint8_t(i * 40), std::uint8_t(255 - i * 40), std::uint8_t(7 * i), std::uint8_t(255)})
      picture.rgba.push_back(b);
  }
  const std::uint32_t clip = offer_of(picture);
  // The announced total is the built offer's own, not the 24 bytes of raw pixels.
  const auto total = viewer_store_->find(clip)->total;
  paste(clip, "image", total);
  auto done = done_of(clip);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->error;
  auto image = with_access([](platform::clipboard::ClipboardAccess& a) { return a.get_image(); });
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image.value().width, 3u);
  EXPECT_EQ(image.value().height, 2u);
  EXPECT_EQ(image.value().rgba, picture.rgba);
  EXPECT_TRUE(hc_wait([&] {
    for (const auto& [name, payload] : hc_app().events()) {
      if (name == "session" && payload == R"j({"kind":"clipboard","peer":"viewer 201","sid":201,"detail":"image 3×2"})j")
        return true;
    }
    return false;
  }));
}

TEST_F(HostPaste, FilesLandInAFolderOfTheirOwnAndOlderPastesArePruned) {
  const stdfs::path src = home_.root / "src";
  stdfs::create_directories(src / "tree" / "inner");
  std::ofstream(src / "tree" / "inner" / "a.txt") << "alpha";
  std::ofstream(src / "tree" / "b.bin") << std::string(7000, 'b');
  std::ofstream(src / "top.txt") << "top";

  std::vector<stdfs::path> made;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Two top entries with three files below them. The event at the end counts the entries: "2
    // files".
    const std::uint32_t clip = offer_of(Files{{src / "tree", src / "top.txt"}});
    const auto offer = viewer_store_->find(clip);
    paste(clip, "files", offer->total, static_cast<std::uint32_t>(offer->count));
    auto done = done_of(clip);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->ok) << done->error;
    EXPECT_EQ(done->error, "");
    auto listed = with_access([](platform::clipboard::ClipboardAccess& a) { return a.get_file_list(); });
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed.value().size(), 2u);
    const stdfs::path folder = listed.value()[0].parent_path();
    EXPECT_EQ(folder.parent_path(), paste_parent());
    // `rfind` with position 0 tests whether the name starts with "clip-".
    EXPECT_EQ(folder.filename().string().rfind("clip-", 0), 0u);
    EXPECT_EQ(listed.value()[0].filename(), "tree");
    EXPECT_EQ(app::testing::slurp(folder / "tree" / "inner" / "a.txt"), "alpha");
    EXPECT_EQ(app::testing::slurp(folder / "tree" / "b.bin"), std::string(7000, 'b'));
    EXPECT_EQ(app::testing::slurp(folder / "top.txt"), "top");
    made.push_back(folder);
    // Distinct modification times order the folders for the pruning.
    std::this_thread::sleep_for(20ms);
  }
  // Five pastes leave four folders, so the fifth costs the oldest one and none before it does.
  EXPECT_FALSE(stdfs::exists(made[0]));
  for (std::size_t i = 1; i < made.size(); ++i) EXPECT_TRUE(stdfs::exists(made[i])) << i;
  // Counts whatever lies in the parent, so a leftover working folder would fail here too.
  EXPECT_EQ(clip_folders().size(), 4u);
  EXPECT_TRUE(hc_wait([&] {
    for (const auto& [name, payload] : hc_app().events()) {
      if (name == "session" &&
          payload == R"j({"kind":"clipboard","peer":"viewer 201","sid":201,"detail":"2 files"})j")
        return true;
    }
    return false;
  }));
}

TEST_F(HostPaste, ASessionTurnedViewOnlyDuringThePullKeepsNothing) {
  const stdfs::path src = home_.root / "src";
  stdfs::create_directories(src / "d");
  std::ofstream(src / "d" / "x.txt") << "x";
  const std::uint32_t clip = offer_of(Files{{src / "d"}});
  {
    std::scoped_lock lock(mu_);
    // The right goes at the first request, when the paste has already been accepted. `refuse`
    // takes the lock of the rights and not `mu_`, so it may be called from the hook.
    on_get_ = [this](const wire::ClipGet&) { session_->refuse(std::string(host::kRefusalViewOnly)); };
  }
  const auto offer = viewer_store_->find(clip);
  paste(clip, "files", offer->total, static_cast<std::uint32_t>(offer->count));
  auto done = done_of(clip);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok);
  EXPECT_EQ(done->error, host::kRefusalViewOnly);
  EXPECT_TRUE(clip_folders().empty());
  // At least two requests means the pull went on after the refusal; the rights are asked again at
  // its end, and the folder is then removed.
  EXPECT_GE(gets_for(clip), 2u) << "the pull did not run to its end";
}

TEST_F(HostPaste, RightsBusyAndRepeatedOffers) {
  // Refused sessions and files without the right are answered at once.
  session_->refuse(std::string(host::kRefusalGameMode));
  // An empty inline text would otherwise be pasted at once, so the refusal is the one reason left
  // for an error.
  paste(11, "text", 0);
  auto done = done_of(11);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, host::kRefusalGameMode);
  session_->refuse(std::nullopt);
  session_->allow_files(false);
  paste(12, "files", 1);
  done = done_of(12);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, kNoFilesRight);
  session_->allow_files(true);

  // One paste at a time; the same id again is not answered while it runs or for 10 s after.
  const std::uint32_t slow = raw_text_offer({'s', 'l', 'o', 'w'});
  hold(slow);
  paste(slow, "text", 4);
  // The request on its way proves that the paste has started; an offer sent earlier might not find
  // the session busy.
  ASSERT_TRUE(hc_wait([&] { return gets_for(slow) >= 1; }));
  paste(13, "text", 0, 1, "other");
  done = done_of(13);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, kPasteInProgress);
  // A repeat while the paste runs. It must not even get the busy answer, which the count below
  // would show.
  paste(slow, "text", 4);
  release_all();
  done = done_of(slow);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->error;
  paste(slow, "text", 4);
  std::this_thread::sleep_for(2s);
  // One answer in total covers both repeats, the one during the paste and the one just after it.
  EXPECT_EQ(dones_for(slow), 1u);
  // Offered again once the hold is over, it is pasted again.
  std::this_thread::sleep_for(kSeenHold);
  paste(slow, "text", 4);
  EXPECT_TRUE(hc_wait([&] { return dones_for(slow) == 2; }, 60s));
  // The busy answer did not mark its id: offered again it is pasted.
  paste(13, "text", 0, 1, "other");
  EXPECT_TRUE(hc_wait([&] { return dones_for(13) == 2; }));
}

TEST_F(HostPaste, TwoPullsTakeThePermitsAndInlineTextsStillGo) {
  // Two other sessions' pulls, each held at its first request.
  std::vector<std::unique_ptr<HcSession>> others;
  for (std::uint64_t sid : {202, 203}) {
    others.push_back(std::make_unique<HcSession>(sid, app_));
    others.back()->handler->runtime = &rt_;
    // Both sessions use the id 7, as ids belong to one viewer each. Nobody answers their requests,
    // so each pull goes on waiting and keeps its permit.
    others.back()->handle(wire::ClipOffer{7, "files", 1, 10, {}, {}, true});
  }
  for (auto& o : others) {
    // A request in the queue shows that this session's pull has its permit; without the wait the
    // paste below could take it first.
    ASSERT_TRUE(hc_wait([&] {
      for (auto& m : o->drain()) {
        if (std::holds_alternative<wire::ClipGet>(m)) return true;
      }
      return false;
    }));
  }
  const std::uint32_t image = raw_text_offer({1});
  paste(image, "image", 1);
  auto done = done_of(image);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, kNoPermitFree);
  EXPECT_EQ(gets_for(image), 0u);
  // The permit comes before the kind: with one free, the same offer is answered "unknown item
  // video".
  paste(31, "video", 1);
  done = done_of(31);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, kNoPermitFree);
  // The whole text is in the message, so no pull and no permit are needed.
  paste(32, "text", 6, 1, "inline");
  done = done_of(32);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->error;
  // Permits belong to the process, so the test can ask directly; both are still taken after the
  // three pastes.
  EXPECT_FALSE(try_host_pull_permit().has_value());
}


// The host side of a viewer's drop and drag-out over the simulated desktop.
class HostDrag : public HostPaste {
 protected:
  // The simulated desktop is a process-wide setting; the destructor takes it back so that later
  // tests do not find it.
  HostDrag() { platform::dragdrop::set_drag_desktop(desk_); }
  ~HostDrag() override { platform::dragdrop::set_drag_desktop(nullptr); }

  void drop(std::uint32_t clip, double x, double y, std::uint32_t count, std::uint64_t total) {
    session_->handle(wire::DropFiles{clip, x, y, count, total, {}});
  }
  std::uint32_t drop_offer(const std::vector<stdfs::path>& paths) {
    const std::uint32_t clip = offer_of(Files{paths});
    const auto offer = viewer_store_->find(clip);
    // A point well inside the unit square, so the clamping plays no part in tests that use this
    // helper.
    drop(clip, 0.25, 0.75, static_cast<std::uint32_t>(offer->count), offer->total);
    return clip;
  }
  stdfs::path drops_parent() const { return *core::fs::local_data_dir(home_.env) / "drops"; }
  std::vector<stdfs::path> drop_folders() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(drops_parent(), ec)) out.push_back(e.path());
    return out;
  }
  std::optional<wire::DragOffer> drag_offer_of(std::uint32_t seq) {
    std::optional<wire::DragOffer> found;
    hc_wait([&] {
      std::scoped_lock lock(mu_);
      for (const auto& o : drag_offers_) {
        if (o.seq == seq) found = o;
      }
      return found.has_value();
    });
    return found;
  }
  // Creates a folder with small numbered files. With 0 files it is empty, and a pull of it needs
  // no file content.
  stdfs::path tree(const std::string& name, int files) {
    const stdfs::path dir = home_.root / name;
    stdfs::create_directories(dir);
    for (int i = 0; i < files; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "file " << i;
    return dir;
  }
  // The simulated target's answer: the files taken as a copy, or the drop cancelled with nothing
  // taken.
  static platform::dragdrop::DropReport taken(bool dropped) {
    return platform::dragdrop::DropReport{dropped ? "drop" : "cancel", dropped ? "copy" : "none", 0, "copy",
                                          dropped, {}};
  }
  bool session_event(const std::string& payload) {
    return hc_wait([&] {
      for (const auto& [name, p] : hc_app().events()) {
        if (name == "session" && p == payload) return true;
      }
      return false;
    });
  }

  std::shared_ptr<platform::sim::SimDragDesktop> desk_ = std::make_shared<platform::sim::SimDragDesktop>();
};

TEST_F(HostDrag, ADropIsPulledIntoItsOwnFolderAndDroppedAtThePointerOnce) {
  const stdfs::path src = tree("src", 0);
  stdfs::create_directories(src / "inner");
  std::ofstream(src / "inner" / "deep.txt") << "deep";
  std::ofstream(home_.root / "single.txt") << "single";
  // Queued before the drop, because the pull and the drop run on their own once the message is
  // handled.
  desk_->push_drop(taken(true));
  const std::uint32_t clip = offer_of(Files{{src, home_.root / "single.txt"}});
  const auto offer = viewer_store_->find(clip);
  // Repeats while the viewer waits start nothing more; the point is clamped.
  for (int i = 0; i < 3; ++i) drop(clip, 1.7, -0.2, static_cast<std::uint32_t>(offer->count), offer->total);
  auto done = done_of(clip);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->error;
  EXPECT_EQ(done->error, "");
  EXPECT_EQ(dones_for(clip), 1u);
  const auto calls = desk_->calls();
  ASSERT_EQ(calls.drops.size(), 1u);
  ASSERT_EQ(calls.drops[0].size(), 2u);
  const stdfs::path folder = calls.drops[0][0].parent_path();
  EXPECT_EQ(folder.parent_path(), drops_parent());
  EXPECT_EQ(folder.filename().string().rfind("clip-", 0), 0u);
  EXPECT_EQ(app::testing::slurp(folder / "src" / "inner" / "deep.txt"), "deep");
  EXPECT_EQ(app::testing::slurp(folder / "single.txt"), "single");
  const auto input = input_->taken();
  ASSERT_EQ(input.size(), 1u);
  // Each coordinate is limited to 0 to 1: 1.7 becomes 1.0 and -0.2 becomes 0.0. One motion for
  // three messages shows that the repeats moved nothing.
  EXPECT_EQ(input[0].first, wire::InputEvent(wire::PointerMotion{1.0, 0.0}));
  EXPECT_TRUE(session_event(R"j({"kind":"drop","peer":"viewer 201","sid":201,"detail":"2 files"})j"));
  // Still seen after the answer.
  drop(clip, 0.5, 0.5, static_cast<std::uint32_t>(offer->count), offer->total);
  drop(clip + 1, std::nan(""), 0.5, 1, 1);
  // The bad point gets a quick error, and that answer is the sign to go on: the repeat sent just
  // before it has been handled by then.
  ASSERT_TRUE(done_of(clip + 1));
  EXPECT_EQ(dones_for(clip), 1u);
  EXPECT_EQ(desk_->calls().drops.size(), 1u);
}

TEST_F(HostDrag, FailedDropsAnswerTheirTextAndLeaveNoFolderUnlessTheDropMayStillRun) {
  // An empty folder: the pull is its list alone, as the failures come after it.
  const stdfs::path src = tree("src", 0);
  struct Case {
    const char* name;
    Result<platform::dragdrop::DropReport, std::string> answer;
    std::string error;
    bool folder_stays;
  };
  // The first row is a drop that ran but found no taker; the other two are errors of the drop
  // itself. After a drop that did not end, the target may still be reading the files, so that
  // folder stays.
  const std::vector<Case> cases = {
      {"nothing took them", taken(false), std::string(dragdrop_host::kNothingTookFiles), false},
      {"no pointer", err(std::string(platform::dragdrop::kNoPointer)), std::string(platform::dragdrop::kNoPointer),
       false},
      {"the drop did not end", err(std::string(platform::dragdrop::kDropDidNotEnd)),
       std::string(platform::dragdrop::kDropDidNotEnd), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared with the count before the row, so a folder kept by an earlier row would not disturb
    // this one.
    const auto before = drop_folders().size();
    desk_->push_drop(c.answer);
    const std::uint32_t clip = drop_offer({src});
    auto done = done_of(clip);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->ok);
    EXPECT_EQ(done->error, c.error);
    EXPECT_EQ(drop_folders().size(), before + (c.folder_stays ? 1 : 0));
    EXPECT_TRUE(cap_.contains(log::Level::Info, dragdrop_host::kLogTarget, dragdrop_host::kDropFailed,
                              {{"clip", static_cast<std::uint64_t>(clip)}, {"e", c.error}}));
  }
}

TEST_F(HostDrag, BadDropsAreRefusedBeforeAnythingIsTaken) {
  // 2,147,483,648 is 2 to the power of 31; the last row announces one byte more.
  constexpr std::uint64_t kTwoGiB = 2'147'483'648ULL;
  struct Case {
    const char* name;
    double x;
    std::uint32_t count;
    std::uint64_t total;
    std::string_view error;
  };
  const Case cases[] = {
      {"NaN", std::nan(""), 1, 1, dragdrop_host::kBadDropPoint},
      {"infinite", HUGE_VAL, 1, 1, dragdrop_host::kBadDropPoint},
      {"1001 files", 0.5, 1001, 1, kTooManyFiles},
      {"a byte over 2 GiB", 0.5, 1, kTwoGiB + 1, kTooManyFiles},
  };
  std::uint32_t clip = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drop(++clip, c.x, 0.5, c.count, c.total);
    auto done = done_of(clip);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, c.error);
    // The refusal comes from the numbers in the message, so nothing is asked of the viewer. The
    // ids are not in its store either.
    EXPECT_EQ(gets_for(clip), 0u);
  }
  EXPECT_TRUE(drop_folders().empty());
  // The pointer must not move for a drop that is refused.
  EXPECT_TRUE(input_->taken().empty());
  // Both permits held elsewhere: the third pull of the process is refused.
  auto first = try_host_pull_permit();
  // The returned objects hold the permits until the test ends, so the drop below finds none
  // although no pull is running.
  auto second = try_host_pull_permit();
  ASSERT_TRUE(first && second);
  drop(++clip, 0.5, 0.5, 1, 1);
  auto done = done_of(clip);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, kNoPermitFree);
  EXPECT_TRUE(drop_folders().empty());
}

TEST_F(HostDrag, RightsAndABusySessionDecideBeforeAndAfterThePull) {
  const stdfs::path src = tree("src", 0);
  // A paste in progress: the drop is busy and stays out of seen.
  const std::uint32_t slow = raw_text_offer({'s', 'l', 'o', 'w'});
  hold(slow);
  paste(slow, "text", 4);
  ASSERT_TRUE(hc_wait([&] { return gets_for(slow) >= 1; }));
  const std::uint32_t clip = offer_of(Files{{src}});
  const auto offer = viewer_store_->find(clip);
  const auto count = static_cast<std::uint32_t>(offer->count);
  drop(clip, 0.5, 0.5, count, offer->total);
  auto done = done_of(clip);
  ASSERT_TRUE(done);
  // A busy answer leaves the id free, so the same clip can be dropped again below.
  EXPECT_EQ(done->error, kPasteInProgress);
  release_all();
  // The slow paste must be over before the next drop, or that one would be busy too.
  ASSERT_TRUE(done_of(slow));

  // The files right taken away during the pull: nothing is dropped, no folder stays.
  {
    std::scoped_lock lock(mu_);
    on_get_ = [this](const wire::ClipGet&) { session_->allow_files(false); };
  }
  // An answer that would succeed is ready, so the drop can fail only on the right that was
  // withdrawn.
  desk_->push_drop(taken(true));
  drop(clip, 0.5, 0.5, count, offer->total);
  // This id already has its busy answer, and `done_of` alone would return that one at once.
  ASSERT_TRUE(hc_wait([&] { return dones_for(clip) == 2; }));
  done = done_of(clip);
  EXPECT_FALSE(done->ok);
  EXPECT_EQ(done->error, kNoFilesRight);
  EXPECT_TRUE(desk_->calls().drops.empty());
  EXPECT_TRUE(drop_folders().empty());
  // The rights are asked again after the pull and ahead of the pointer's move, so neither the
  // pointer nor the desktop is touched.
  EXPECT_TRUE(input_->taken().empty());

  // A refusing session is answered its text; without the files right nothing is answered.
  {
    std::scoped_lock lock(mu_);
    // Cleared under the lock, because the pump reads the hook under the same one.
    on_get_ = nullptr;
  }
  session_->refuse(std::string(host::kRefusalViewOnly));
  session_->allow_files(true);
  drop(41, 0.5, 0.5, 1, 1);
  done = done_of(41);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, host::kRefusalViewOnly);
  session_->handle(wire::DragOut{5});
  auto empty = drag_offer_of(5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, wire::empty_drag_offer(5));
  // The refused request is answered without asking the desktop what is being dragged.
  EXPECT_EQ(desk_->calls().probes, 0);
  session_->refuse(std::nullopt);
  session_->allow_files(false);
  drop(42, 0.5, 0.5, 1, 1);
  session_->handle(wire::DragOut{6});
  // Once a later request is answered, the dropped ones would have been too.
  session_->allow_files(true);
  // The right is given back straight after the two silent requests, so the test counts on it being
  // read while they are handled.
  session_->handle(wire::DragOut{7});
  ASSERT_TRUE(drag_offer_of(7));
  drop(43, std::nan(""), 0.5, 1, 1);
  ASSERT_TRUE(done_of(43));
  EXPECT_EQ(dones_for(42), 0u);
  {
    std::scoped_lock lock(mu_);
    EXPECT_EQ(std::count_if(drag_offers_.begin(), drag_offers_.end(), [](auto& o) { return o.seq == 6; }), 0);
  }
  // One probe, for request 7; the refused request 5 and the dropped request 6 caused none.
  EXPECT_EQ(desk_->calls().probes, 1);
}

TEST_F(HostDrag, ADragOutOffersTheDraggedFilesOrTheEmptyAnswer) {
  // Thirty-three dragged files, too many entries for one offer, against a single folder with 500
  // files, which is allowed: the limit counts what is dragged, not what lies inside.
  std::vector<stdfs::path> many;
  const stdfs::path wide = tree("wide", 33);
  for (int i = 0; i < 33; ++i) many.push_back(wide / ("f" + std::to_string(i) + ".txt"));
  const stdfs::path deep = tree("deep", 500);
  // The desktop hands out these answers in order, one for each of the four requests below.
  desk_->push_probe(many);
  desk_->push_probe(std::vector<stdfs::path>{deep});
  desk_->push_probe(std::vector<stdfs::path>{});
  desk_->push_probe(err(std::string(platform::dragdrop::kNoPointer)));

  session_->handle(wire::DragOut{1});
  auto got = drag_offer_of(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wire::empty_drag_offer(1));
  EXPECT_TRUE(cap_.contains(log::Level::Info, dragdrop_host::kLogTarget, dragdrop_host::kNoOrTooManyEntries,
                            {{"n", std::uint64_t{33}}}));

  session_->handle(wire::DragOut{2});
  got = drag_offer_of(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->names, std::vector<std::string>{"deep"});
  EXPECT_EQ(got->folders, std::vector<bool>{true});
  // The offer is kept in the session's own store under the id sent, so the viewer can fetch its
  // parts from there.
  const auto offer = session_->handler->store->find(got->clip);
  ASSERT_TRUE(offer);
  EXPECT_EQ(got->count, offer->count);
  EXPECT_EQ(got->total, offer->total);
  EXPECT_GE(got->count, 500u);
  EXPECT_TRUE(cap_.contains(log::Level::Info, dragdrop_host::kLogTarget, dragdrop_host::kClientTakesDrag,
                            {{"seq", std::uint64_t{2}}, {"clip", static_cast<std::uint64_t>(got->clip)}}));

  // Nothing dragged: the empty answer, and no failure logged.
  session_->handle(wire::DragOut{3});
  got = drag_offer_of(3);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wire::empty_drag_offer(3));
  // This log line is for a probe that failed, as in the next request, and not for a drag with
  // nothing in it.
  EXPECT_EQ(cap_.count(log::Level::Info, dragdrop_host::kLogTarget, dragdrop_host::kDragFilesDoNotGo), 0u);

  session_->handle(wire::DragOut{4});
  got = drag_offer_of(4);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wire::empty_drag_offer(4));
  EXPECT_TRUE(cap_.contains(log::Level::Info, dragdrop_host::kLogTarget, dragdrop_host::kDragFilesDoNotGo,
                            {{"e", std::string(platform::dragdrop::kNoPointer)}}));
  std::scoped_lock lock(mu_);
  // One answer for each request, the empty ones included. The lock is needed because the pump may
  // still be adding to the list.
  EXPECT_EQ(drag_offers_.size(), 4u);
}

TEST_F(HostDrag, TheEndOfTheViewersDragLetsGoOfTheHostsOnlyWhenAsked) {
  session_->handle(wire::DragEnd{7, true, false});
  // The desktop's drag is stopped whether or not a release is asked for; the release flag decides
  // about the input alone.
  ASSERT_TRUE(hc_wait([&] { return desk_->calls().stops == 1; }));
  EXPECT_TRUE(input_->taken().empty());
  EXPECT_TRUE(cap_.contains(log::Level::Info, dragdrop_host::kLogTarget, dragdrop_host::kClientDragEnded,
                            {{"seq", std::uint64_t{7}}, {"dropped", true}, {"release", false}, {"sid", std::uint64_t{201}}}));

  session_->handle(wire::DragEnd{8, false, true});
  ASSERT_TRUE(hc_wait([&] { return desk_->calls().stops == 2; }));
  // Read once after the second stop, so the three events must be in by then.
  const auto input = input_->taken();
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[0].first, wire::InputEvent(wire::Key{1, true}));
  EXPECT_EQ(input[1].first, wire::InputEvent(wire::Key{1, false}));
  EXPECT_EQ(input[2].first, wire::InputEvent(wire::PointerButton{0, false}));
  // The key goes down and up first, and the button follows after a pause of at least
  // `kReleasePause`; the recorded arrival times are what makes this measurable.
  EXPECT_GE(input[2].second - input[1].second, dragdrop_host::kReleasePause);
}

}  // namespace
}  // namespace kestrune::app::clipboard
