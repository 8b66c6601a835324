// Recording on the viewer's side against a play session whose relays carry
// RTP made by ffmpeg: the real recorder and ffmpeg write the files, ffprobe
// reads them; the audit port and the key request's way out are recorded,
// and a manual clock drives the notices.
#include "app/recording/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/audit_watch/port.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "common/testing/process.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "recording/media_fixture.hpp"
#include "support/env.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::recording::client_tests {
namespace {

namespace stdfs = std::filesystem;
namespace wire = core::service::wire;
namespace log = core::log;
using namespace std::chrono_literals;
using fixture::Video;

// Drives a viewer's recordings from start to stop and checks the events, audit entries, notices
// and files that come out. A test puts a play session into the table, starts the recording on the
// process runtime and feeds RTP datagrams into the session's relays, from which the recorder
// writes its files. The callbacks installed in SetUp collect what leaves the recorder in RcShared,
// under its mutex, while SimApp keeps the emitted events. Work goes on in other threads, so tests
// wait for a state with rc_wait and do not expect it at once. Timed notices follow the manual
// clock and move only when a test advances it.
constexpr auto kRcLimit = 60s;

// Both parameters are taken by value, so the coroutine itself keeps the task and the promise alive
// after the function that spawned it has returned.
template <class T>
core::runtime::Task<> rc_into(core::runtime::Task<T> task, std::shared_ptr<std::promise<T>> done) {
  done->set_value(co_await std::move(task));
}

// Started on the process runtime; the answer arrives through the future.
template <class T>
std::future<T> rc_spawn(core::runtime::Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  // The future has to be taken first, because done is moved into the coroutine on the next line.
  auto f = done->get_future();
  core::runtime::spawn(rc_into(std::move(task), std::move(done)), "rc-test");
  return f;
}

// Blocks the test's thread until the task has answered. Past the limit it throws, which fails the
// test instead of hanging it; the task itself is not cancelled.
template <class T>
T rc_run(core::runtime::Task<T> task) {
  auto f = rc_spawn(std::move(task));
  if (f.wait_for(kRcLimit) != std::future_status::ready) throw std::runtime_error("the task did not end");
  return f.get();
}

// Measures real time, not the manual clock. The condition is tested before the limit, so it runs
// at least once, and it may be called many times: conditions that consume something must collect
// it.
bool rc_wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Error output is joined to the answer, so a broken file shows up as a differing text in the
// comparison. The path is put in single quotes and must not contain one.
std::string rc_probe(const std::string& path, const std::string& entries) {
  return fixture::run_capture("ffprobe -v error -show_entries " + entries + " -of default=nw=1:nk=1 '" + path +
                              "' 2>&1");
}

// H.264 and Opus, made once for the whole file.
const std::vector<fixture::Datagram>& rc_media() {
  // Built at the first call, which runs ffmpeg, so a test must have passed RC_REQUIRE_FFMPEG
  // before it asks for the media.
  static const std::vector<fixture::Datagram> media = [] {
    fixture::CaptureSpec spec;
    spec.video = Video::H264;
    spec.audio = true;
    spec.seconds = 2.0;
    return fixture::capture_rtp(kestrune::testing::scratch_dir("rec_client_media"), spec);
  }();
  return media;
}

// A copy of one audit entry with the detail turned into JSON text, so that tests can compare it as
// a string.
struct RcAuditCall {
  std::string kind;
  std::string peer_name;
  std::string peer_id;
  std::optional<std::uint64_t> duration_ms;
  std::string detail;
};

// What the environment's callbacks reach. Tasks the recorder leaves behind
// (a key-frame request, the three "off" notices) may still run on the process
// runtime after a test has ended, so this outlives the fixture.
struct RcShared {
  core::runtime::ManualClock clock;
  // Guards the lists and strings below, which callbacks touch from the runtime's threads.
  std::mutex mu;
  std::vector<RcAuditCall> audits;
  std::vector<std::string> key_requests;
  // Every id asked for, also those without an entry, so an empty list proves that nobody asked.
  std::vector<std::uint64_t> taken;
  std::string ffmpeg = "ffmpeg";
  std::string dir;
};

// Holds the shared state of finished tests until the process ends. ClientEnv keeps the clock as a
// plain pointer, so a late task would otherwise reach a destroyed clock.
std::vector<std::shared_ptr<RcShared>>& rc_retired() {
  static std::vector<std::shared_ptr<RcShared>> kept;
  return kept;
}

class ViewerRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a folder under its own name, which also serves as the recordings folder.
    dir_ = kestrune::testing::scratch_dir(std::string("rec_client_") +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    set_client_env(test_env());
    audit_watch::AuditPort port;
    // The callbacks capture the shared state or plain values and not the fixture, since they can
    // still be called when the fixture is gone.
    port.record = [s = shared_](const shell::AppHandle&, audit_watch::AuditInput in) {
      std::scoped_lock hold(s->mu);
      s->audits.push_back({in.kind, in.peer_name, in.peer_id, in.duration_ms, in.detail.to_text()});
    };
    port.session_peer = [known = known_id_](std::uint64_t id) -> std::optional<audit_watch::PeerIdentity> {
      if (id == known) return audit_watch::PeerIdentity{"Known Name", "known-id"};
      return std::nullopt;
    };
    port.take_outgoing = [s = shared_, outgoing = outgoing_id_](std::uint64_t id) -> std::optional<audit_watch::OutgoingEntry> {
      std::scoped_lock hold(s->mu);
      s->taken.push_back(id);
      if (id != outgoing) return std::nullopt;
      // The play is said to have begun 2500 ms before the manual clock's present, so a session
      // that ends without the clock moving lasts exactly 2500 ms.
      return audit_watch::OutgoingEntry{"peer-7", "Ann", s->clock.now() - 2500ms, true};
    };
    audit_watch::set_port(std::move(port));
  }
  ClientEnv test_env() {
    ClientEnv env;
    env.clock = &shared_->clock;
    env.ffmpeg = [s = shared_] {
      std::scoped_lock hold(s->mu);
      return s->ffmpeg;
    };
    env.recordings_dir = [s = shared_](const shell::AppHandle&) {
      std::scoped_lock hold(s->mu);
      return stdfs::path(s->dir);
    };
    // Nothing is sent: the session is ignored and the encoded message is stored for comparison.
    env.send_to_session = [s = shared_](std::shared_ptr<core::connection::Session>, Bytes bytes) -> core::runtime::Task<> {
      std::scoped_lock hold(s->mu);
      s->key_requests.push_back(std::string(bytes.begin(), bytes.end()));
      co_return;
    };
    return env;
  }
  void TearDown() override {
    // Recordings are stopped while the port and the environment are still in place, since a stop
    // writes an audit entry. For an id that is no longer recorded the stop answers nothing, which
    // is fine here.
    for (auto id : ids_) (void)rc_run(stop(app_.handle(), id));
    audit_watch::clear_port();
    set_client_env({});
    // Comes last, and keeps the clock and the lists alive for tasks that are still running.
    rc_retired().push_back(shared_);
  }

  // A play session in the table; `builtin` false plays through the native player.
  std::shared_ptr<play::PlaySession> add_session(std::uint64_t id, bool builtin = true) {
    auto s = std::make_shared<play::PlaySession>();
    s->video_relay.emplace(viewer::kRelayCapacity);
    s->audio_relay.emplace(viewer::kRelayCapacity);
    // The test keeps the receiving end, from which notices() reads. A second session in the same
    // test would replace it.
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
    s->data_queue = tx;
    data_rx_.emplace(std::move(rx));
    s->relay_ports.video_udp = 40000;
    // The built-in player is told by the video port being the relay's own. 40002 differs from
    // 40000 and so stands for the native player.
    s->video_port = builtin ? 40000 : 40002;
    state_->sessions->with([&](state::ViewerSessions& t) { t[id] = s; });
    // Remembered so that TearDown can stop the recording even when a test ended early.
    ids_.push_back(id);
    return s;
  }

  void feed(play::PlaySession& s, const std::vector<fixture::Datagram>& media) {
    for (const auto& d : media) {
      auto shared = std::make_shared<const std::vector<std::uint8_t>>(d.data.begin(), d.data.end());
      (d.is_video ? *s.video_relay : *s.audio_relay).send(std::move(shared));
      // Spreads the datagrams out, giving the recorder time to empty the relays, which have a
      // fixed capacity.
      std::this_thread::sleep_for(100us);
    }
  }

  // Waits for the start's answer, which comes before any file exists.
  Result<RecordingStatus, std::string> start(std::uint64_t id, std::optional<std::string> name = std::nullopt,
                                             std::optional<std::string> peer = std::nullopt) {
    return rc_run(record_start(app_.handle(), state_, id, std::move(name), std::move(peer)));
  }

  std::vector<std::string> rec_states() {
    std::vector<std::string> out;
    for (auto& [name, payload] : app_.events())
      if (name == kRecStateEvent) out.push_back(payload);
    return out;
  }
  std::vector<RcAuditCall> audits() {
    // Answers a copy made under the lock, so a test can look through it while the recorder adds
    // more.
    std::scoped_lock hold(mu_);
    return audits_;
  }
  std::size_t key_request_count() {
    std::scoped_lock hold(mu_);
    return key_requests_.size();
  }
  // The Recording flags queued for the host so far.
  std::vector<bool> notices() {
    // Takes the messages out of the queue, so each call shows just what came since the last one.
    // Messages of other kinds are dropped on the way.
    std::vector<bool> out;
    while (auto m = data_rx_->try_receive()) {
      if (auto* r = std::get_if<wire::Recording>(&*m)) out.push_back(r->value);
    }
    return out;
  }

  // Must stay ahead of the references below: members are initialised in the order of their
  // declaration, and the references bind to parts of this object.
  std::shared_ptr<RcShared> shared_ = std::make_shared<RcShared>();
  core::runtime::ManualClock& clock_ = shared_->clock;
  testing::SimApp app_{"rec-state"};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(app::testing::env_of({}));
  std::string& dir_ = shared_->dir;
  std::string& ffmpeg_ = shared_->ffmpeg;
  // The id the audit port knows by name. It equals outgoing_id_ and differs from the ids the other
  // tests use, so those get no name from the port.
  std::uint64_t known_id_ = 1000;
  std::uint64_t outgoing_id_ = 1000;
  std::vector<std::uint64_t> ids_;
  // Empty until add_session has run, so notices() may be called only after that.
  std::optional<core::runtime::Receiver<wire::DataMsg>> data_rx_;
  std::mutex& mu_ = shared_->mu;
  std::vector<RcAuditCall>& audits_ = shared_->audits;
  std::vector<std::string>& key_requests_ = shared_->key_requests;
  std::vector<std::uint64_t>& taken_ = shared_->taken;
};

// A macro because GTEST_SKIP returns from the function it stands in. Inside a helper it would
// leave the helper and the test would go on.
#define RC_REQUIRE_FFMPEG()                                                                    \
  if (!kestrune::testing::have_program("ffmpeg") || !kestrune::testing::have_program("ffprobe")) \
  GTEST_SKIP() << "skipped: ffmpeg or ffprobe missing"

TEST_F(ViewerRecordingTest, StartEmitsOnThenTheFileAndTheStopListsWhatFfprobeReads) {
  RC_REQUIRE_FFMPEG();
  // Makes sure the capture worked, so that a later failure points at the recorder and not at
  // missing input.
  ASSERT_GT(rc_media().size(), 50u);
  auto s = add_session(11);
  log::CaptureSink cap;
  auto on = start(11, "  Ann ", "ann-1");
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->on);
  // The name is known only once the first file is opened, which the second event reports.
  EXPECT_EQ(on->file, "");
  // The start time comes from the environment's clock, which does not move in this test.
  EXPECT_EQ(on->since_ms, wall_ms(clock_.wall_now()));
  ASSERT_EQ(rec_states().size(), 1u);
  EXPECT_EQ(rec_states()[0], rec_state_json(*on));

  feed(*s, rc_media());
  // The first event came with the start and the second comes with the file, so two or more means
  // that writing has begun.
  ASSERT_TRUE(rc_wait([&] { return rec_states().size() >= 2; }));
  const auto status = record_status(11);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->on);
  // The stem drops the spaces around the name.
  EXPECT_EQ(stdfs::path(status->file).filename().string().rfind("Kestrune Ann 2", 0), 0u) << status->file;
  EXPECT_EQ(rec_states()[1], rec_state_json(*status));

  auto off = rc_run(record_stop(app_.handle(), 11));
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->on);
  ASSERT_EQ(off->files.size(), 1u);
  EXPECT_EQ(off->file, off->files[0]);
  EXPECT_EQ(off->error, "");
  // The media lasts 2 seconds; 1500 ms leaves some slack. The manual clock stands still here, so
  // the length cannot come from it.
  EXPECT_GT(off->duration_ms, 1500u);
  EXPECT_EQ(fixture::lines_of(rc_probe(off->files[0], "stream=codec_name")),
            (std::vector<std::string>{"h264", "opus"}));
  EXPECT_EQ(rec_states().back(), rec_state_json(*off));
  // The entry is gone once the stop has answered.
  EXPECT_EQ(record_status(11), std::nullopt);

  const auto a = audits();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].kind, "recording_on");
  EXPECT_EQ(a[0].peer_name, "  Ann ");  // kept as given
  EXPECT_EQ(a[0].peer_id, "ann-1");
  EXPECT_EQ(a[0].detail, R"({"by":"me"})");
  EXPECT_EQ(a[1].kind, "recording_off");
  EXPECT_EQ(a[1].duration_ms, off->duration_ms);
  EXPECT_EQ(a[1].detail, R"({"by":"me","file":")" + stdfs::path(off->files[0]).filename().string() + R"(","files":1})");
  EXPECT_TRUE(cap.contains(log::Level::Info, kClientTarget, kRecordingStartedLog, {{"id", "11"}, {"peer", "  Ann "}}));
  EXPECT_TRUE(cap.contains(log::Level::Info, kClientTarget, kRecordingStoppedLog, {{"id", "11"}, {"files", "1"}}));
}

TEST_F(ViewerRecordingTest, ANewPictureSizeGivesTwoFileEventsAndBothFilesInOrder) {
  RC_REQUIRE_FFMPEG();
  fixture::CaptureSpec wide;
  wide.video = Video::H264;
  wide.audio = true;
  wide.seconds = 2.0;
  // A size other than the first capture's. The recorder has to close its file and open a new one
  // for it.
  wide.size = "480x270";
  auto second = fixture::capture_rtp(dir_, wide);
  ASSERT_GT(second.size(), 50u);
  auto s = add_session(20);
  ASSERT_TRUE(start(20, "Roll"));
  feed(*s, rc_media());
  // Waits for the first file before the second capture is fed, so the two pictures cannot be mixed
  // up.
  ASSERT_TRUE(rc_wait([&] { return rec_states().size() >= 2; }));
  feed(*s, second);
  ASSERT_TRUE(rc_wait([&] { return rec_states().size() >= 3; }));
  auto off = rc_run(record_stop(app_.handle(), 20));
  ASSERT_TRUE(off);
  ASSERT_EQ(off->files.size(), 2u) << off->error;
  const auto states = rec_states();
  // One event for the start, one for each of the two files and one for the end.
  ASSERT_EQ(states.size(), 4u);
  // Each file event names its file; the end lists both in their order.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(states[1 + i].find(off->files[i]), std::string::npos) << states[1 + i];
  }
  // With several files, the single name is that of the last one.
  EXPECT_EQ(off->file, off->files[1]);
  EXPECT_EQ(fixture::lines_of(rc_probe(off->files[1], "stream=width")), std::vector<std::string>{"480"});
}

TEST_F(ViewerRecordingTest, AStopDuringTheStartEndsTheRecordingOnceItHasARecorder) {
  add_session(21);
  // The start is held where it asks for the folder, after it holds the id.
  std::promise<void> asked;
  std::promise<void> go;
  // Shared because std::function needs a callable that can be copied, and a plain future cannot
  // be.
  auto go_signal = go.get_future().share();
  ClientEnv env = test_env();
  env.recordings_dir = [this, &asked, go_signal](const shell::AppHandle&) {
    // A promise takes one value and throws on a second, so the folder may be asked for just once
    // while this environment is set.
    asked.set_value();
    go_signal.wait();
    return stdfs::path(dir_);
  };
  set_client_env(env);
  // Spawned and not awaited, since the start cannot answer before go is set below.
  auto started = rc_spawn(record_start(app_.handle(), state_, 21, {}, {}));
  ASSERT_EQ(asked.get_future().wait_for(kRcLimit), std::future_status::ready);
  // While it starts: the status is on with no file, a second start begins nothing, a stop finds nothing yet.
  const auto during = record_status(21);
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->on);
  EXPECT_EQ(during->file, "");
  // The stop finds no recorder to end and answers nothing, but it leaves its mark: the start acts
  // on it once it is let go.
  EXPECT_EQ(rc_run(stop(app_.handle(), 21)), std::nullopt);
  go.set_value();
  ASSERT_EQ(started.wait_for(kRcLimit), std::future_status::ready);
  // The start itself still answers success; the early end shows in the events.
  EXPECT_TRUE(started.get());
  // The start ends what it made: the recorder goes through its finish.
  ASSERT_TRUE(rc_wait([&] {
    const auto all = rec_states();
    return all.size() == 2 && all.back().find(R"("on":false)") != std::string::npos;
  }));
  EXPECT_EQ(record_status(21), std::nullopt);
  const auto a = audits();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].kind, "recording_off");
  // The callback set above refers to promises on this test's stack, so it has to be replaced
  // before they go.
  set_client_env(test_env());
}

TEST_F(ViewerRecordingTest, TwoStartsAtOnceMakeOneRecording) {
  add_session(12);
  // Repeated because the order in which the two tasks meet changes from run to run.
  for (int round = 0; round < 20; ++round) {
    // Events and audit entries are emptied so that the counts below belong to this round alone.
    app_.clear();
    {
      std::scoped_lock hold(mu_);
      audits_.clear();
    }
    auto f1 = rc_spawn(record_start(app_.handle(), state_, 12, {}, {}));
    auto f2 = rc_spawn(record_start(app_.handle(), state_, 12, {}, {}));
    ASSERT_EQ(f1.wait_for(kRcLimit), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(kRcLimit), std::future_status::ready);
    auto r1 = f1.get();
    auto r2 = f2.get();
    ASSERT_TRUE(r1 && r2);
    // The start that lost the race is no error: it too answers that the recording is on.
    EXPECT_TRUE(r1->on && r2->on);
    EXPECT_EQ(rec_states().size(), 1u) << round;
    const auto a = audits();
    ASSERT_EQ(a.size(), 1u) << round;
    EXPECT_EQ(a[0].kind, "recording_on");
    auto off = rc_run(stop(app_.handle(), 12));
    ASSERT_TRUE(off);
    // The second stop finds nothing, which shows that the round left no entry behind for the next
    // one.
    EXPECT_EQ(rc_run(stop(app_.handle(), 12)), std::nullopt);
  }
}

TEST_F(ViewerRecordingTest, RefusalsAnswerTheirTextsAndLeaveNoEntry) {
  add_session(13, false);
  struct Case {
    const char* name;
    std::uint64_t id;
    std::string ffmpeg;
    std::string error;
  };
  // Session 13 exists but plays through the native player, while 99 was never added to the table.
  const std::vector<Case> cases = {
      {"native player", 13, "ffmpeg", std::string(i18n::tr("rec.needsBuiltin"))},
      {"no such session", 99, "ffmpeg", "session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(record_status(c.id), std::nullopt);
  }
  // A refusal comes before anything is told to the window or the audit.
  EXPECT_TRUE(rec_states().empty());
  EXPECT_TRUE(audits().empty());
  EXPECT_EQ(i18n::tr("rec.needsBuiltin"),
            "Recording needs the built-in player. Turn off Settings \xE2\x86\x92 Streaming \xE2\x86\x92 Native "
            "player, and connect again.");
}

TEST_F(ViewerRecordingTest, AFolderThatCannotBeMadeCannotStart) {
  add_session(14);
  // A plain file stands where a folder is needed, so making "sub" below it fails whatever rights
  // the test runs with.
  const std::string file = dir_ + "/plain";
  { std::ofstream(file) << "x"; }
  ClientEnv env;
  env.clock = &clock_;
  env.ffmpeg = [] { return std::string("ffmpeg"); };
  env.recordings_dir = [file](const shell::AppHandle&) { return stdfs::path(file) / "sub"; };
  set_client_env(env);
  auto r = start(14);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Cannot start the recording: ", 0), 0u) << r.error();
  EXPECT_EQ(record_status(14), std::nullopt);
  EXPECT_TRUE(audits().empty());
  // The host is not told of a recording that never began.
  EXPECT_TRUE(notices().empty());
  // A later start is not held off by the failed one.
  set_client_env(test_env());
  EXPECT_TRUE(start(14));
}

TEST_F(ViewerRecordingTest, AStopBeforeAnyKeyFrameWritesNoFileAndSaysSo) {
  add_session(15);
  ASSERT_TRUE(start(15));
  // No datagram was fed, so there is no key frame to begin a file with. The stop still succeeds
  // and explains the empty result in its error text.
  auto off = rc_run(record_stop(app_.handle(), 15));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->on);
  EXPECT_TRUE(off->files.empty());
  EXPECT_EQ(off->file, "");
  EXPECT_EQ(off->duration_ms, 0u);
  EXPECT_EQ(off->error, "No keyframe came from the host, so no file was written.");
  const auto a = audits();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].detail, R"({"by":"me","file":"","files":0})");
  // Twice: the second finds nothing.
  auto again = rc_run(record_stop(app_.handle(), 15));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This session is not recorded.");
  // One event for the start and one for the first stop; the refused stop adds none.
  EXPECT_EQ(rec_states().size(), 2u);
}

TEST_F(ViewerRecordingTest, NoticesGoOutAtOnceEveryFiveSecondsAndThreeTimesOffAfterTheStop) {
  add_session(16);
  ASSERT_TRUE(start(16));
  // The notice task must be asleep on the clock before time is moved. A timer set after the
  // advance would count from the later time and miss it.
  ASSERT_TRUE(rc_wait([&] { return clock_.pending_timers() >= 1; }));
  EXPECT_EQ(notices(), std::vector<bool>{true});
  // One millisecond short of the five seconds, so nothing may come yet. The short real sleep gives
  // a notice sent too early the chance to show up.
  clock_.advance(4999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(notices().empty());
  clock_.advance(1ms);
  std::vector<bool> got;
  ASSERT_TRUE(rc_wait([&] {
    // notices() empties the queue, so what it returns is collected across the calls.
    for (bool b : notices()) got.push_back(b);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<bool>{true});

  ASSERT_TRUE(rc_run(record_stop(app_.handle(), 16)));
  got.clear();
  // Each round waits for one more "off" and for a pending timer, and only then moves the clock by
  // 300 ms. The timer is expected after the third notice as well.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rc_wait([&] {
      for (bool b : notices()) got.push_back(b);
      return got.size() == static_cast<std::size_t>(i + 1);
    })) << i;
    ASSERT_TRUE(rc_wait([&] { return clock_.pending_timers() >= 1; }));
    clock_.advance(300ms);
  }
  // Long enough for two of the five-second notices, so a notice task that outlived the stop would
  // show as a further value.
  clock_.advance(10s);
  std::this_thread::sleep_for(50ms);
  for (bool b : notices()) got.push_back(b);
  EXPECT_EQ(got, (std::vector<bool>{false, false, false}));
}

TEST_F(ViewerRecordingTest, AMissingFfmpegEndsTheRecordingWithItsError) {
  RC_REQUIRE_FFMPEG();
  // Set before the start; the environment's callback reads it when the recorder asks for the
  // program.
  ffmpeg_ = dir_ + "/no-such-ffmpeg";
  auto s = add_session(17);
  log::CaptureSink cap;
  // The start succeeds all the same. The missing program shows only after media has been fed.
  ASSERT_TRUE(start(17));
  feed(*s, rc_media());
  // The entry leaves the table before the last event is sent, so the event needs a wait of its
  // own.
  ASSERT_TRUE(rc_wait([&] { return record_status(17) == std::nullopt; }));
  // The stop's last act is its event.
  ASSERT_TRUE(rc_wait([&] {
    const auto all = rec_states();
    return !all.empty() && all.back().find(R"("on":false)") != std::string::npos;
  }));
  auto last = core::json::Value::parse(rec_states().back());
  ASSERT_TRUE(last.ok());
  const auto text = last.value().to_text();
  EXPECT_NE(text.find(R"("on":false)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("files":[])"), std::string::npos) << text;
  EXPECT_NE(text.find("ffmpeg did not start: "), std::string::npos) << text;
  // Many datagrams were fed, but the failure is logged once.
  EXPECT_EQ(cap.count(log::Level::Warn, kClientTarget, kRecordingFailedLog), 1u);
  ASSERT_TRUE(rc_wait([&] { return audits().size() == 2; }));
  EXPECT_EQ(audits()[1].detail, R"({"by":"me","file":"","files":0})");
}

TEST_F(ViewerRecordingTest, AFailedRecorderIsOffForTheStatusBeforeItsStopRan) {
  RC_REQUIRE_FFMPEG();
  auto s = add_session(23);
  ASSERT_TRUE(start(23));
  ASSERT_TRUE(record_status(23).has_value());
  EXPECT_TRUE(record_status(23)->on);
  // The writer's failure report; the stop it asks for runs on the runtime,
  // so the status is either the failed entry (off) or already gone.
  on_recorder_event(app_.handle(), 23, 0, std::make_shared<FileCell>(), Failed{"the pipe broke"});
  const auto status = record_status(23);
  // Both outcomes are right, depending on how far the stop has come. What may not be seen is an
  // entry that is still on.
  if (status) {
    EXPECT_FALSE(status->on);
    EXPECT_EQ(status->error, "the pipe broke");
  }
  // The stop's last act is its event, and nothing stays in the table.
  ASSERT_TRUE(rc_wait([&] {
    const auto all = rec_states();
    return !all.empty() && all.back().find(R"("on":false)") != std::string::npos;
  }));
  EXPECT_EQ(record_status(23), std::nullopt);
  // A missing status is answered as JSON null and not as an error.
  EXPECT_EQ(status_reply(record_status(23)), "null");
}

TEST_F(ViewerRecordingTest, KeyFramesAreAskedForWhileNoneCame) {
  RC_REQUIRE_FFMPEG();
  auto s = add_session(18);
  ASSERT_TRUE(start(18));
  // Audio alone: the recorder waits for a key unit and asks once a second.
  std::vector<fixture::Datagram> audio;
  // Leaves the sound alone. Without a video key frame no file can begin, so the recorder keeps
  // asking.
  for (const auto& d : rc_media())
    if (!d.is_video) audio.push_back(d);
  ASSERT_FALSE(audio.empty());
  const auto begin = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; ++round) feed(*s, audio);
  // Two requests lie about a second apart, so ten seconds of real time is ample.
  ASSERT_TRUE(rc_wait([&] { return key_request_count() >= 2; }, 10000ms));
  const auto took = std::chrono::steady_clock::now() - begin;
  // Dividing the durations gives whole seconds. After 2.4 seconds the bound is 1 + 2 + 1 = 4: the
  // first request, one for each full second and one to spare.
  EXPECT_LE(key_request_count(), 1 + static_cast<std::size_t>(took / 1s) + 1);
  {
    std::scoped_lock hold(mu_);
    // The request goes out as a MediaNack holding 0, encoded like any other message to the host.
    const auto expected = wire::Message::encode(wire::Message{wire::Message::Data{wire::DataMsg{wire::MediaNack{{0}}}}});
    EXPECT_EQ(key_requests_[0], std::string(expected.begin(), expected.end()));
  }
}

TEST_F(ViewerRecordingTest, ABlankNameFallsBackToTheAuditWatchsName) {
  RC_REQUIRE_FFMPEG();
  auto s = add_session(known_id_);
  // Three spaces count as no name, and no peer id is given, so both come from the port's
  // session_peer. The name is then used for the file as well as the audit entry.
  ASSERT_TRUE(start(known_id_, "   ", std::nullopt));
  feed(*s, rc_media());
  auto off = rc_run(record_stop(app_.handle(), known_id_));
  ASSERT_TRUE(off);
  ASSERT_EQ(off->files.size(), 1u) << off->error;
  EXPECT_EQ(stdfs::path(off->files[0]).filename().string().rfind("Kestrune Known Name 2", 0), 0u) << off->files[0];
  const auto a = audits();
  ASSERT_GE(a.size(), 1u);
  EXPECT_EQ(a[0].peer_name, "Known Name");
  EXPECT_EQ(a[0].peer_id, "known-id");
}

TEST_F(ViewerRecordingTest, PlayEndedEndsOnlyForAnUnsignedNumber) {
  add_session(outgoing_id_);
  ASSERT_TRUE(start(outgoing_id_));
  // A quoted, a negative and a fractional number, two texts that are not JSON, and an object: none
  // is an unsigned number, so each is ignored.
  for (const char* payload : {"\"1000\"", "-1000", "1000.5", "x", "", "{}"}) {
    SCOPED_TRACE(payload);
    on_play_ended(app_.handle(), payload);
  }
  // A stop started by mistake would run on the runtime, so it gets a moment to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(record_status(outgoing_id_));
  {
    std::scoped_lock hold(mu_);
    // The ignored payloads did not even ask for the outgoing entry, which is taken out when asked
    // for.
    EXPECT_TRUE(taken_.empty());
  }
  on_play_ended(app_.handle(), "1000");
  ASSERT_TRUE(rc_wait([&] {
    const auto all = rec_states();
    // Three entries are the recording's start, the session's end and the recording's end. The last
    // two come from different tasks, so their order is not checked.
    return audits().size() == 3 && !all.empty() && all.back().find(R"("on":false)") != std::string::npos;
  }));
  const auto a = audits();
  // The session's end is written at once; the recording's end follows from its task.
  std::vector<std::string> kinds;
  for (const auto& c : a) kinds.push_back(c.kind);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "session_end"), kinds.end());
  for (const auto& c : a) {
    if (c.kind != "session_end") continue;
    EXPECT_EQ(c.peer_name, "Ann");
    EXPECT_EQ(c.peer_id, "peer-7");
    EXPECT_EQ(c.duration_ms, 2500u);
    EXPECT_EQ(c.detail, R"({"mode":"game"})");
  }
  // The port has no outgoing entry for 5 and no recording runs under it, so the count of entries
  // stays at three.
  end_with_reason(app_.handle(), 5, true);  // no entry anywhere: nothing
  EXPECT_EQ(audits().size(), 3u);
}

TEST_F(ViewerRecordingTest, TheCommandsAnswerThroughTheDispatcher) {
  commands::Registry registry;
  register_recording_commands(registry, app_.handle());
  core::runtime::Runtime& rt = core::runtime::process_runtime();
  commands::Dispatcher dispatcher(std::make_shared<const commands::Registry>(registry), core::runtime::executor(rt),
                                  &rt);
  // Sends one command the way the window would and blocks until its answer is in. The flag tells
  // success from error and the text is the JSON reply.
  auto call = [&](std::string command, std::string args) {
    // Shared because the reply is given from the dispatcher's side, and the copyable callback
    // needs to keep the promise alive.
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = done->get_future();
    commands::Invoke inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.state = state_;
    inv.reply = commands::Responder(command, [done](bool ok, std::string json) { done->set_value({ok, json}); });
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
    if (answer.wait_for(kRcLimit) != std::future_status::ready) throw std::runtime_error("no answer");
    return answer.get();
  };
  add_session(19);
  // Asking for the status of a session that is not recorded succeeds with null, while stopping it,
  // as the end of this test shows, is an error.
  EXPECT_EQ(call("record_status_cmd", R"({"id":19})"), std::make_pair(true, std::string("null")));
  // A null peerName is accepted like a missing one.
  auto started = call("record_start", R"({"id":19,"peerName":null})");
  EXPECT_TRUE(started.first) << started.second;
  EXPECT_NE(started.second.find(R"("id":19,"on":true)"), std::string::npos) << started.second;
  auto status = call("record_status_cmd", R"({"id":19})");
  EXPECT_NE(status.second.find(R"("on":true)"), std::string::npos) << status.second;
  auto stopped = call("record_stop", R"({"id":19})");
  EXPECT_TRUE(stopped.first);
  EXPECT_NE(stopped.second.find(R"("on":false)"), std::string::npos) << stopped.second;
  auto again = call("record_stop", R"({"id":19})");
  EXPECT_FALSE(again.first);
  EXPECT_NE(again.second.find("This session is not recorded."), std::string::npos) << again.second;
}

}  // namespace
}  // namespace kestrune::app::recording::client_tests
