// Recording on the host's side: starts at stream starts with the setting on,
// the session's slot fed with RTP made by ffmpeg, the real recorder and
// ffmpeg writing the file; the viewer's notices against a manual clock.
#include "app/recording/host_side.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/audit_watch/port.hpp"
#include "app/state/app_state.hpp"
#include "common/testing/process.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "recording/media_fixture.hpp"
#include "support/env.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::recording::host_side::tests {
namespace {

namespace stdfs = std::filesystem;
namespace wire = core::service::wire;
namespace log = core::log;
using namespace std::chrono_literals;

// Polls in real time, whatever the manual clock says. The condition is tested before the deadline,
// so one that already holds returns without a sleep.
bool hs_wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The static local is built on the first call and shared by later tests in the process, so ffmpeg
// runs once for it. A failed capture would be kept as well.
const std::vector<fixture::Datagram>& hs_media() {
  static const std::vector<fixture::Datagram> media = [] {
    fixture::CaptureSpec spec;
    spec.video = fixture::Video::H264;
    spec.audio = true;
    spec.seconds = 2.0;
    return fixture::capture_rtp(kestrune::testing::scratch_dir("rec_host_media"), spec);
  }();
  return media;
}

// The parameters are taken by value so that the coroutine's frame owns them. If the wait in
// hs_stop times out, the late set_value still finds the shared promise alive.
core::runtime::Task<> hs_stop_into(shell::AppHandle app, std::uint64_t sid, std::shared_ptr<std::promise<void>> done) {
  co_await stop(app, sid);
  done->set_value();
}

// Replaces the host environment and the audit port with callbacks that write into this object, so
// both must be put back before it is destroyed.
class HostRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kestrune::testing::scratch_dir(std::string("rec_host_") +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    HostEnv env;
    env.clock = &clock_;
    env.ffmpeg = [] { return std::string("ffmpeg"); };
    env.recordings_dir = [this](const shell::AppHandle&) { return stdfs::path(dir_); };
    env.peer_name = [](std::string_view id) { return id == "p-1" ? std::string("Pat") : std::string(); };
    env.finish = [this](Recorder& r) -> RecordingOutcome {
      if (fail_finish_) throw std::runtime_error("finish job failed");
      return r.finish();
    };
    set_host_env(std::move(env));
    audit_watch::AuditPort port;
    // An entry reads kind, name, id, detail with single spaces between, so an empty name leaves
    // two spaces in a row. The lock is needed because audits also come from other threads, such as
    // the watch's.
    port.record = [this](const shell::AppHandle&, audit_watch::AuditInput in) {
      std::scoped_lock hold(mu_);
      audits_.push_back(in.kind + " " + in.peer_name + " " + in.peer_id + " " + in.detail.to_text());
    };
    audit_watch::set_port(std::move(port));
    state_->settings->with([](core::config::Config& c) { c.record_incoming = true; });
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
    sender_ = tx;
    rx_.emplace(std::move(rx));
  }
  void TearDown() override {
    // Each stop is awaited to its end: it reaches this fixture until then.
    for (auto sid : sids_) hs_stop(sid);
    // Comes after the stops and before the resets below, while the callbacks are still in place.
    // An id stands in the list once per start_stream, so one started three times is stopped and
    // ended three times.
    for (auto sid : sids_) session_ended(app_.handle(), sid);
    audit_watch::clear_port();
    set_host_env({});
  }
  // Turns the asynchronous stop into a blocking call. A failed ASSERT_EQ leaves this helper only;
  // the caller goes on.
  void hs_stop(std::uint64_t sid) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    core::runtime::spawn(hs_stop_into(app_.handle(), sid, done), "hs-test-stop");
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  }
  // A stop started elsewhere has ended once its last event is out.
  void wait_saved(std::size_t n) {
    ASSERT_TRUE(hs_wait([&] { return events(kHostRecordingSavedEvent).size() >= n; }));
    // Cuts at the first comma: {"sid":700,"files":... gives {"sid":700, which can be compared
    // across the two kinds of event.
    const auto sid_text = [](const std::string& saved) { return saved.substr(0, saved.find(',')); };
    // Seeing the saved event is not enough: the newest host-recording event must also be for that
    // session and say host false.
    ASSERT_TRUE(hs_wait([&] {
      const auto saved = events(kHostRecordingSavedEvent);
      const auto last = events(kHostRecordingEvent);
      return !last.empty() && sid_text(last.back()) == sid_text(saved.back()) &&
             last.back().find(R"("host":false)") != std::string::npos;
    }));
  }
  void start_stream(std::uint64_t sid, std::string_view codec) {
    sids_.push_back(sid);
    start(app_.handle(), state_, sid, "p-1", sender_, codec);
  }
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [n, payload] : app_.events())
      if (n == name) out.push_back(payload);
    return out;
  }
  std::vector<std::string> audits() {
    std::scoped_lock hold(mu_);
    return audits_;
  }
  void feed(FeedSlot& slot) {
    for (const auto& d : hs_media()) {
      if (d.is_video)
        slot.push_video(std::make_shared<const Bytes>(d.data));
      else
        slot.push_audio(d.data);
      std::this_thread::sleep_for(100us);
    }
  }

  // Stands still unless a test calls advance. Declared first, it is destroyed last and outlives
  // the members below.
  core::runtime::ManualClock clock_;
  testing::SimApp app_{"host-recording", "host-recording-saved", "peer-recording"};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(app::testing::env_of({}));
  std::string dir_;
  SessionSender sender_;
  std::optional<core::runtime::Receiver<wire::DataMsg>> rx_;
  std::vector<std::uint64_t> sids_;
  std::mutex mu_;
  std::vector<std::string> audits_;
  bool fail_finish_ = false;
};

// The codec is compared as a whole and without regard to case: aV1 is refused, av1x is recorded.
// The ids run from 501 to 505, so 501 is the refused AV1 stream that the restart at the end picks
// up again.
TEST_F(HostRecordingTest, TheCodecDecidesAndOnlyTheFirstStartRecords) {
  struct Case {
    const char* codec;
    bool recorded;
  };
  const std::vector<Case> cases = {{"AV1", false}, {"aV1", false}, {"av1", false}, {"av1x", true}, {"h264", true}};
  std::uint64_t sid = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    log::CaptureSink cap;
    start_stream(++sid, c.codec);
    EXPECT_EQ(status(sid).host, c.recorded);
    EXPECT_EQ(cap.count(log::Level::Info, kHostTarget, kAv1NotRecordedLog), c.recorded ? 0u : 1u);
  }
  // An AV1 first stream, then an H.264 restart: that one records.
  start_stream(501, "h264");
  EXPECT_TRUE(status(501).host);
}

// The setting counts when a stream starts. One id goes through three starts: the refused one does
// not block the next, and the last one, with the setting off again, leaves the running recording
// alone.
TEST_F(HostRecordingTest, TheSettingOffStartsNothingAndTurningItOffEndsNothing) {
  state_->settings->with([](core::config::Config& c) { c.record_incoming = false; });
  start_stream(600, "h264");
  EXPECT_FALSE(status(600).host);
  state_->settings->with([](core::config::Config& c) { c.record_incoming = true; });
  start_stream(600, "h264");
  ASSERT_TRUE(status(600).host);
  state_->settings->with([](core::config::Config& c) { c.record_incoming = false; });
  start_stream(600, "h264");
  EXPECT_TRUE(status(600).host);
}

TEST_F(HostRecordingTest, ARestartKeepsOneRecordingFedThroughTheSameSlotAndTheEndSavesIt) {
  if (!kestrune::testing::have_program("ffmpeg") || !kestrune::testing::have_program("ffprobe"))
    GTEST_SKIP() << "skipped: ffmpeg or ffprobe missing";
  ASSERT_GT(hs_media().size(), 50u);
  start_stream(700, "h264");
  auto slot = feed_slot(700);
  ASSERT_TRUE(slot->holds_feed());
  start_stream(700, "h265");  // a restart: the running recording goes on
  // The same slot object must come back: whoever holds it from the first start keeps feeding the
  // recording after a restart.
  EXPECT_EQ(feed_slot(700).get(), slot.get());
  EXPECT_EQ(audits(), std::vector<std::string>{R"(recording_on Pat p-1 {"by":"me"})"});
  feed(*slot);
  ASSERT_TRUE(hs_wait([&] { return !status(700).file.empty(); }));
  EXPECT_EQ(stdfs::path(status(700).file).filename().string().rfind("Kestrune Pat 2", 0), 0u);
  session_ended(app_.handle(), 700);
  wait_saved(1);
  const auto text = events(kHostRecordingSavedEvent)[0];
  EXPECT_NE(text.find(R"("error":"")"), std::string::npos) << text;
  const auto at = text.find(R"("files":[")");
  ASSERT_NE(at, std::string::npos) << text;
  // The searched text "files":[" is 10 characters long, so first is the index of the path's first
  // character; the path then runs to the next quote.
  const auto first = at + 10;
  const auto path = text.substr(first, text.find('"', first) - first);
  EXPECT_EQ(fixture::lines_of(fixture::run_capture("ffprobe -v error -show_entries stream=codec_name -of "
                                                   "default=nw=1:nk=1 '" + path + "' 2>&1")),
            (std::vector<std::string>{"h264", "opus"}));
  EXPECT_EQ(events(kHostRecordingEvent).back(), R"({"sid":700,"client":false,"host":false,"file":""})");
  ASSERT_TRUE(hs_wait([&] { return audits().size() == 2; }));
  EXPECT_EQ(audits()[1].rfind(R"(recording_off Pat p-1 {"by":"me","file":")", 0), 0u) << audits()[1];
  // The slot stays empty until the table forgets it with the session.
  EXPECT_FALSE(feed_slot(700)->holds_feed());
}

TEST_F(HostRecordingTest, TwoStartsAtOnceMakeOneRecorder) {
  // Ten rounds give the race ten chances. No recording is stopped here, so the audits come from
  // the starts: one per id, 10 in all, though start ran 20 times.
  for (std::uint64_t sid = 800; sid < 810; ++sid) {
    sids_.push_back(sid);
    auto a = std::async(std::launch::async, [&] { start(app_.handle(), state_, sid, "p-1", sender_, "h264"); });
    auto b = std::async(std::launch::async, [&] { start(app_.handle(), state_, sid, "p-1", sender_, "h264"); });
    a.get();
    b.get();
    EXPECT_TRUE(status(sid).host);
  }
  EXPECT_EQ(audits().size(), 10u);
}

TEST_F(HostRecordingTest, TheSessionEndDuringTheStartStopsWhatTheStartMade) {
  // The start is held where it asks for the folder, after it holds the id.
  std::promise<void> asked;
  std::promise<void> go;
  // Shared, because the environment is copied when it is set, and a callback that captured a plain
  // std::future could not be copied.
  auto go_signal = go.get_future().share();
  HostEnv env;
  env.clock = &clock_;
  env.ffmpeg = [] { return std::string("ffmpeg"); };
  env.recordings_dir = [this, &asked, go_signal](const shell::AppHandle&) {
    asked.set_value();
    go_signal.wait();
    return stdfs::path(dir_);
  };
  set_host_env(env);
  sids_.push_back(1300);
  auto starting = std::async(std::launch::async, [&] { start(app_.handle(), state_, 1300, "p-1", sender_, "h264"); });
  ASSERT_EQ(asked.get_future().wait_for(20s), std::future_status::ready);
  // A second start meanwhile begins nothing.
  start(app_.handle(), state_, 1300, "p-1", sender_, "h264");
  EXPECT_FALSE(status(1300).host);
  hs_stop(1300);  // finds the start in progress and marks it
  go.set_value();
  starting.get();
  // Once released, the start finishes making its recorder, finds the mark and stops it, so a saved
  // event and two audits come out although the stop was asked for first.
  wait_saved(1);
  EXPECT_FALSE(status(1300).host);
  EXPECT_EQ(audits().size(), 2u);
}

TEST_F(HostRecordingTest, AFailedFinishIsReportedAsAFailure) {
  // The finish callback now throws instead of returning an outcome. The saved event must still go
  // out, with no files, zero duration and a fixed error text. The comparison ends at since_ms,
  // whose value is not checked.
  fail_finish_ = true;
  start_stream(900, "h264");
  session_ended(app_.handle(), 900);
  wait_saved(1);
  const auto saved = events(kHostRecordingSavedEvent)[0];
  EXPECT_EQ(saved.rfind(R"({"sid":900,"files":[],"duration_ms":0,"error":"the recording could not be finished","since_ms":)", 0),
            0u)
      << saved;
}

TEST_F(HostRecordingTest, TheListHoldsEachRecordedSessionOnceInOrder) {
  // The table is shared by the whole process, so this needs earlier tests to have ended their
  // sessions, as TearDown does.
  EXPECT_EQ(host_recordings(), "[]");
  start_stream(1002, "h264");
  {
    PeerRecordingWatch watch(app_.handle(), 1002, "p-1");
    watch.notice(true);
    PeerRecordingWatch other(app_.handle(), 1001, "p-2");
    other.notice(true);
    // 1001 joined last but is listed first: the order is by id. Session 1002 has both a recorder
    // and a recording viewer and still makes one entry. When the watches go out of scope, 1001 has
    // neither flag left and drops out.
    EXPECT_EQ(host_recordings(), R"([{"sid":1001,"client":true,"host":false,"file":""},)"
                                 R"({"sid":1002,"client":true,"host":true,"file":""}])");
  }
  EXPECT_EQ(host_recordings(), R"([{"sid":1002,"client":false,"host":true,"file":""}])");
}

TEST_F(HostRecordingTest, TheViewersFlagTurnsOffFifteenToTwentySecondsAfterItsLastNotice) {
  log::CaptureSink cap;
  PeerRecordingWatch watch(app_.handle(), 1100, "p-1");
  watch.notice(false);  // off while off: nothing
  EXPECT_TRUE(events(kPeerRecordingEvent).empty());
  // Notices fall at 0, 5, 10 and 15 s of the manual clock, which then stands at 20 s. They make
  // one event, since a notice while the flag is on only renews it.
  for (int i = 0; i < 4; ++i) {
    watch.notice(true);
    // The watch's task must have set its next timer before time moves; an advance made too early
    // would pass it by, and the steps would no longer add up.
    ASSERT_TRUE(hs_wait([&] { return clock_.pending_timers() >= 1; }));
    clock_.advance(5s);
  }
  EXPECT_EQ(events(kPeerRecordingEvent), std::vector<std::string>{R"({"sid":1100,"peer":"p-1","on":true})"});
  // The last notice was 5 s ago; the flag holds through 15 s and is off by 20 s.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(hs_wait([&] { return clock_.pending_timers() >= 1; }));
    clock_.advance(5s);
    // Gives the watch's thread real time to act on the step; without it the check could pass
    // before a wrong switch-off had happened. The two steps end 10 s and 15 s after the last
    // notice.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(status(1100).client) << i;
  }
  ASSERT_TRUE(hs_wait([&] { return clock_.pending_timers() >= 1; }));
  clock_.advance(5s);
  // The flag goes first, its event and audit just after it on the watch's thread.
  ASSERT_TRUE(hs_wait([&] { return !status(1100).client; }));
  ASSERT_TRUE(hs_wait([&] { return events(kPeerRecordingEvent).size() >= 2 && audits().size() >= 2; }));
  EXPECT_EQ(events(kPeerRecordingEvent).size(), 2u);
  EXPECT_EQ(events(kPeerRecordingEvent).back(), R"({"sid":1100,"peer":"p-1","on":false})");
  EXPECT_EQ(audits(), (std::vector<std::string>{R"(recording_on Pat p-1 {"by":"peer"})",
                                                R"(recording_off Pat p-1 {"by":"peer"})"}));
  EXPECT_EQ(cap.count(log::Level::Info, kHostTarget, kClientRecordsLog), 2u);
}

TEST_F(HostRecordingTest, TheSessionEndWhileTheViewerRecordsReportsOneOff) {
  {
    PeerRecordingWatch watch(app_.handle(), 1200, "p-1");
    watch.notice(true);
    EXPECT_TRUE(status(1200).client);
  }
  // The watch's destructor has run. Flag, event and audit are read without a wait, so it must have
  // reported before it returned.
  EXPECT_FALSE(status(1200).client);
  EXPECT_EQ(events(kPeerRecordingEvent).size(), 2u);
  EXPECT_EQ(audits().size(), 2u);
  // The watch task finds the state gone and ends.
  clock_.advance(30s);
  // The 30 s are past the longest timeout of 20 s, so a task that still acted on the flag would
  // send a second off in this pause.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(events(kPeerRecordingEvent).size(), 2u);
}

TEST_F(HostRecordingTest, ThePeersNameComesFromTheAuditWatchThenTheAppThenTheId) {
  audit_watch::AuditPort port;
  port.incoming_session_peer = [](std::uint64_t sid) -> std::optional<audit_watch::PeerIdentity> {
    if (sid == 1) return audit_watch::PeerIdentity{"Ann", "a-1"};
    if (sid == 2) return audit_watch::PeerIdentity{"", "a-2"};
    return std::nullopt;
  };
  audit_watch::set_port(std::move(port));
  struct Case {
    std::uint64_t sid;
    std::string peer_id;
    std::pair<std::string, std::string> expected;
  };
  // Name and id are taken together from one source. In the second row the audit watch's a-2 is
  // dropped along with its empty name, and the caller's p-1 comes back with Pat.
  const Case cases[] = {
      {1, "p-1", {"Ann", "a-1"}},  // the audit watch knows the session
      {2, "p-1", {"Pat", "p-1"}},  // it has no name: the application's name for the peer
      {3, "p-1", {"Pat", "p-1"}},  // it does not know the session
      {3, "p-9", {"", "p-9"}},     // nobody knows a name: the id alone
  };
  for (const auto& c : cases) EXPECT_EQ(peer_identity(c.sid, c.peer_id), c.expected) << c.sid << " " << c.peer_id;
}

TEST_F(HostRecordingTest, AnUnnamedPeersFileIsNamedByItsId) {
  if (!kestrune::testing::have_program("ffmpeg")) GTEST_SKIP() << "skipped: ffmpeg missing";
  sids_.push_back(1400);
  start(app_.handle(), state_, 1400, "p-9", sender_, "h264");  // no name anywhere for p-9
  auto slot = feed_slot(1400);
  ASSERT_TRUE(slot->holds_feed());
  feed(*slot);
  ASSERT_TRUE(hs_wait([&] { return !status(1400).file.empty(); }));
  EXPECT_EQ(stdfs::path(status(1400).file).filename().string().rfind("Kestrune p-9 2", 0), 0u) << status(1400).file;
  EXPECT_EQ(audits().at(0), R"(recording_on  p-9 {"by":"me"})");
  session_ended(app_.handle(), 1400);
  wait_saved(1);
}

// The video and the audio forwarder push on their own threads while the
// slot is filled, refilled and emptied under them: nothing crashes, a push
// reaches the feed the slot holds, and once it is emptied no push is taken.
TEST(FeedSlot, PushesOnBothSidesWhileTheFeedChangesReachOnlyAFilledSlot) {
  const std::string dir = kestrune::testing::scratch_dir("feed_slot");
  auto recorder = [&](const std::string& stem) {
    RecorderConfig c;
    c.ffmpeg = "ffmpeg";
    c.dir = dir;
    c.stem = stem;
    c.on_event = [](const RecorderEvent&) {};
    return Recorder::start(std::move(c));
  };
  auto a = recorder("a");
  auto b = recorder("b");
  ASSERT_TRUE(a && b);
  FeedSlot slot;
  const Bytes junk(100, 0);  // no RTP: ignored by the writers
  std::atomic<bool> running{true};
  std::thread video([&] {
    const auto d = std::make_shared<const Bytes>(junk);
    while (running.load(std::memory_order_relaxed)) slot.push_video(d);
  });
  std::thread audio([&] {
    while (running.load(std::memory_order_relaxed)) slot.push_audio(junk);
  });
  // Fills over a filled slot as well as after emptying it. Only this thread calls fill, so
  // holds_feed gives a definite answer here even while both pushers run.
  for (int i = 0; i < 300; ++i) {
    slot.fill(a->feed());
    EXPECT_TRUE(slot.holds_feed());
    slot.fill(b->feed());
    slot.fill(std::nullopt);
    EXPECT_FALSE(slot.holds_feed());
  }
  running = false;
  video.join();
  audio.join();

  const auto after_empty = std::make_shared<const Bytes>(junk);
  slot.push_video(after_empty);
  // The count shows who kept the datagram: 1 means the local pointer alone, so the empty slot
  // stored no copy.
  EXPECT_EQ(after_empty.use_count(), 1);
  slot.fill(a->feed());
  // Taken once the writer has caught up with what the threads left queued:
  // the recorder's queue then keeps a count of it.
  const auto after_fill = std::make_shared<const Bytes>(junk);
  // A push that is not kept leaves the count at 1, so it is tried again every 5 ms, up to 400
  // times or about 2 s.
  for (int i = 0; i < 400 && after_fill.use_count() == 1; ++i) {
    slot.push_video(after_fill);
    if (after_fill.use_count() == 1) std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(after_fill.use_count(), 2);
  slot.fill(std::nullopt);
  // The junk starts with a zero byte, which reads as RTP version 0 instead of 2, so neither
  // recorder had media to write and no file is reported.
  EXPECT_TRUE(a->finish().files.empty());
  EXPECT_TRUE(b->finish().files.empty());
}

}  // namespace
}  // namespace kestrune::app::recording::host_side::tests
