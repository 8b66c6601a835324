// The host's recording of an incoming session through the whole host
// session: a viewer over a real session pair on 127.0.0.1 asks for media over
// the session, the host captures a private X server with the system's
// ffmpeg, its forwarders send the media to the viewer and feed the recorder,
// and ffmpeg writes the MP4. The viewer's `Recording` notices arrive over the
// same session; their time-out runs on a manual clock of the recording's own
// (the serve loop keeps the fixture's clock, which never moves here).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/audit_watch/port.hpp"
#include "app/host/media_forward.hpp"
#include "app/host/serve_connection.hpp"
#include "app/host/session_tasks.hpp"
#include "app/process/probes.hpp"
#include "app/process/tool_path.hpp"
#include "app/recording/host_side.hpp"
#include "app/state/app_state.hpp"
#include "common/testing/process.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/service/auth/viewer.hpp"
#include "kestrune-core/service/send.hpp"
#include "recording/media_fixture.hpp"
#include "support/host_app.hpp"
#include "support/node_tasks.hpp"

namespace kestrune::app::host {
namespace {

namespace stdfs = std::filesystem;
namespace log = core::log;
namespace rec = recording::host_side;
using core::connection::Node;
using core::connection::Session;
using core::service::wire::Message;
using namespace std::chrono_literals;

// Real capture and encoding on a loaded machine: one generous bound per wait.
constexpr auto kToolsBound = 60s;
constexpr std::string_view kViewerPeer = "10.0.0.9:4000";

class SessionRecording : public testing::HostAppFixture {
 protected:
  SessionRecording() : HostAppFixture(3, 2, kToolsBound) {}

  void SetUp() override {
    if (!kestrune::testing::have_program("ffmpeg") || !kestrune::testing::have_program("ffprobe"))
      GTEST_SKIP() << "skipped: ffmpeg or ffprobe missing";
    auto server = kestrune::testing::Xvfb::start({.width = 640, .height = 360});
    if (!server) GTEST_SKIP() << "skipped: " << server.error();
    xvfb_ = std::move(*server);
    process::register_resource_dir(std::nullopt);
    // The host captures the X server its process names.
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    ::setenv("DISPLAY", xvfb_->display_name().c_str(), 1);
    // The stream settings were read before this server existed: without this
    // the host would capture whichever X server holds the default display.
    st().stream_settings->with([&](state::StreamSettings& s) { s.display = xvfb_->display_name(); });

    rec::HostEnv env;
    env.clock = &rec_clock_;
    env.ffmpeg = [] { return std::string("ffmpeg"); };
    env.recordings_dir = [this](const shell::AppHandle&) { return dir_ / "recordings"; };
    env.peer_name = [](std::string_view id) { return id == kViewerPeer ? std::string("Pat") : std::string(); };
    env.finish = [this](recording::Recorder& r) -> recording::RecordingOutcome {
      if (fail_finish_) throw std::runtime_error("finish job failed");
      return r.finish();
    };
    rec::set_host_env(std::move(env));
    audit_watch::AuditPort port;
    port.record = [this](const shell::AppHandle&, audit_watch::AuditInput in) {
      if (!in.kind.starts_with("recording_")) return;
      std::scoped_lock hold(mu_);
      audits_.push_back(in.kind + " " + in.detail.to_text());
    };
    audit_watch::set_port(std::move(port));
    for (std::string_view name : {rec::kHostRecordingEvent, rec::kHostRecordingSavedEvent, rec::kPeerRecordingEvent}) {
      sim_.listen(std::string(name), [this, name](const std::string& payload) {
        std::scoped_lock hold(mu_);
        events_.emplace_back(std::string(name), payload);
      });
    }
    st().settings->with([](core::config::Config& c) {
      c.record_incoming = true;
      c.unattended_access = true;
    });
    host_node_ = app::testing::bind_seeded_node("recording-test", 81, relay_.local_endpoint().port(), rt_);
    viewer_node_ = app::testing::bind_seeded_node("recording-test", 82, relay_.local_endpoint().port(), rt_);
  }

  ~SessionRecording() override {
    for (auto& t : tasks_) t.abort();
    wait_until([&] {
      for (auto& t : tasks_)
        if (!t.finished()) return false;
      return true;
    });
    audit_watch::clear_port();
    rec::set_host_env({});
    reset_counts();
    rt_.shutdown();
    if (xvfb_) {
      if (old_display_)
        ::setenv("DISPLAY", old_display_->c_str(), 1);
      else
        ::unsetenv("DISPLAY");
    }
  }

  // A viewer connects and is let in unattended; the host's connection task serves it.
  Session& connect(std::uint64_t sid) {
    auto session = run(viewer_node_->connect_direct(host_node_->local_addr(), std::nullopt, false));
    if (!session) throw std::runtime_error(core::connection::connect_error_text(session.error()));
    viewer_ = std::make_unique<Session>(std::move(session).value());
    auto incoming = run(host_node_->next_incoming());
    if (!incoming) throw std::runtime_error("no incoming session");
    std::optional<DeviceKey> key = run(peer_key_of(*incoming));
    ConnectionInputs in{app_, std::string(kViewerPeer), std::move(*incoming), sid, key,
                        deps_with([](shell::AppHandle, DeviceKey) -> core::runtime::Task<account::trust::TrustVerdict> {
                          co_return account::trust::Account{};
                        })};
    tasks_.push_back(TaskHandle::spawn(core::runtime::executor(rt_), serve_connection(std::move(in)), "connection"));
    if (!run(core::service::auth::send_pake_skip(*viewer_))) throw std::runtime_error("the skip was not sent");
    if (!next_control().is<Message::Ok>()) throw std::runtime_error("the viewer was not let in");
    return *viewer_;
  }

  void send(Message m) { ASSERT_TRUE(run(core::service::send_message(*viewer_, std::move(m)))); }
  void send_data(core::service::wire::DataMsg m) { send(Message{Message::Data{std::move(m)}}); }

  // The next control message; the media and data messages before it are counted or skipped.
  Message next_control() {
    for (;;) {
      auto got = run(viewer_->recv());
      if (!got) throw std::runtime_error("the viewer's session closed");
      if (!got->empty() && (*got)[0] == kVideoPacketKind) {
        ++video_packets_;
        continue;
      }
      auto m = Message::decode(*got);
      if (m && !m->is<Message::Data>()) return std::move(m).value();
    }
  }

  // A stream start over the session; the host answers once the start has run.
  void start_stream(const std::string& codec, std::uint32_t bitrate_kbps = 1000) {
    core::service::wire::StreamReq req;
    req.codec = codec;
    req.encoder = "software";
    req.width = 640;
    req.height = 360;
    req.fps = 15;
    req.bitrate_kbps = bitrate_kbps;
    req.media_over_session = true;
    send(Message{Message::StartStream{req}});
    ASSERT_TRUE(next_control().is<Message::Ok>());
  }

  // Everything the viewer sent before the host answers this ping has been handled.
  void round_trip() {
    send(Message{Message::Ping{}});
    ASSERT_TRUE(next_control().is<Message::Pong>());
  }

  // Drains the viewer's session until `done` or the bound.
  bool media_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kToolsBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      while (auto got = viewer_->try_recv())
        if (!got->empty() && (*got)[0] == kVideoPacketKind) ++video_packets_;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The viewer says goodbye; the host's clean-up ends the recording.
  void end_session() {
    send(Message{Message::Bye{}});
    ASSERT_TRUE(wait_until([&] { return tasks_.back().finished(); }));
  }

  std::vector<std::string> events(std::string_view name) {
    std::scoped_lock hold(mu_);
    std::vector<std::string> out;
    for (const auto& [n, payload] : events_)
      if (n == name) out.push_back(payload);
    return out;
  }
  std::vector<std::string> audits() {
    std::scoped_lock hold(mu_);
    return audits_;
  }

  // The watch task (and the host's own announcer, which shares the clock)
  // waits on its timer; then their clock moves.
  void advance_watch(std::chrono::seconds by, std::size_t timers = 2) {
    ASSERT_TRUE(wait_until([&] { return rec_clock_.pending_timers() >= timers; }));
    rec_clock_.advance(by);
  }

  std::unique_ptr<kestrune::testing::Xvfb> xvfb_;
  std::optional<std::string> old_display_;
  core::runtime::ManualClock rec_clock_;
  std::shared_ptr<Node> host_node_;
  std::shared_ptr<Node> viewer_node_;
  std::unique_ptr<Session> viewer_;
  std::vector<TaskHandle> tasks_;
  std::size_t video_packets_ = 0;
  bool fail_finish_ = false;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> audits_;
};

std::string first_file(const std::string& saved) {
  const auto at = saved.find(R"("files":[")");
  if (at == std::string::npos) return {};
  const auto from = at + 10;
  return saved.substr(from, saved.find('"', from) - from);
}

std::string probe_codecs(const std::string& path) {
  return recording::fixture::run_capture("ffprobe -v error -select_streams v -show_entries stream=codec_name -of "
                                        "default=nw=1:nk=1 '" + path + "' 2>&1");
}

// Each row is one session: its stream starts in order, the setting before
// each, and whether the host records after it; media flows between starts.
TEST_F(SessionRecording, StreamStartsOverTheSessionRecordOnceAndTheEndSavesIt) {
  struct Start {
    const char* codec;
    bool setting_on;
    bool recording;
  };
  struct Case {
    const char* what;
    std::vector<Start> starts;
  };
  const std::vector<Case> cases = {
      {"a restart keeps the running recording", {{"h264", true, true}, {"h264", true, true}}},
      {"the setting turned off ends no running recording", {{"h264", true, true}, {"h264", false, true}}},
  };
  std::uint64_t sid = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++sid;
    {
      std::scoped_lock hold(mu_);
      events_.clear();
      audits_.clear();
    }
    log::CaptureSink cap;
    connect(sid);
    std::shared_ptr<rec::FeedSlot> slot;
    for (const auto& s : c.starts) {
      st().settings->with([&](core::config::Config& cfg) { cfg.record_incoming = s.setting_on; });
      start_stream(s.codec);
      ASSERT_EQ(rec::status(sid).host, s.recording);
      if (!s.recording) continue;
      // The same slot feeds the one recording across restarts.
      if (!slot) slot = rec::feed_slot(sid);
      EXPECT_EQ(rec::feed_slot(sid).get(), slot.get());
      EXPECT_TRUE(slot->holds_feed());
      // The forwarders' datagrams reach the viewer and the recorder: its file starts.
      const std::size_t seen = video_packets_;
      ASSERT_TRUE(media_until([&] { return video_packets_ > seen + 20 && !rec::status(sid).file.empty(); }))
          << "packets " << video_packets_ << ", X server " << xvfb_->display_name() << " (pid " << xvfb_->pid()
          << (::kill(static_cast<pid_t>(xvfb_->pid()), 0) == 0 ? ", running" : ", gone") << "); " << cap.dump();
    }
    EXPECT_EQ(cap.count(log::Level::Info, rec::kHostTarget, rec::kAv1NotRecordedLog), 0u);
    const std::string file = rec::status(sid).file;
    EXPECT_EQ(stdfs::path(file).filename().string().rfind("Kestrune Pat 2", 0), 0u) << file;
    {
      // On, then its file; a restart's new encoder may begin another file of the same recording.
      const auto changes = events(rec::kHostRecordingEvent);
      const std::string head = "{\"sid\":" + std::to_string(sid) + R"(,"client":false,"host":true,"file":")";
      ASSERT_GE(changes.size(), 2u);
      EXPECT_EQ(changes[0], head + "\"}");
      for (std::size_t i = 1; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].rfind(head, 0), 0u) << changes[i];
        EXPECT_NE(changes[i], head + "\"}");
      }
    }
    EXPECT_EQ(audits(), std::vector<std::string>{R"(recording_on {"by":"me"})"});

    end_session();
    ASSERT_TRUE(wait_until([&] { return !events(rec::kHostRecordingSavedEvent).empty(); }));
    ASSERT_TRUE(wait_until([&] { return audits().size() == 2; }));
    const auto saved = events(rec::kHostRecordingSavedEvent);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].rfind("{\"sid\":" + std::to_string(sid) + ",\"files\":[\"", 0), 0u) << saved[0];
    EXPECT_NE(saved[0].find(R"("error":"")"), std::string::npos) << saved[0];
    EXPECT_EQ(probe_codecs(first_file(saved[0])), "h264\n") << saved[0];
    EXPECT_EQ(audits()[1].rfind(R"(recording_off {"by":"me","file":")", 0), 0u) << audits()[1];
    EXPECT_EQ(events(rec::kHostRecordingEvent).back(),
              "{\"sid\":" + std::to_string(sid) + R"(,"client":false,"host":false,"file":""})");
  }
}

// Needs an AV1 stream, so the host's own encoder test must pass here.
TEST_F(SessionRecording, AnAv1FirstStreamIsNotRecordedAndTheH264RestartIs) {
  process::ProbeCache cache;
  if (!process::encoder_works(process::tool_path("ffmpeg"), core::pipeline::EncoderBackend::Software,
                              core::pipeline::VideoCodec::Av1, "", cache, {}))
    GTEST_SKIP() << "skipped: the host's encoder test finds no software AV1 that this ffmpeg can send over RTP";
  log::CaptureSink cap;
  connect(45);
  start_stream("av1");
  EXPECT_FALSE(rec::status(45).host);
  EXPECT_FALSE(rec::feed_slot(45)->holds_feed());
  EXPECT_EQ(cap.count(log::Level::Info, rec::kHostTarget, rec::kAv1NotRecordedLog), 1u);
  start_stream("h264");
  ASSERT_TRUE(rec::status(45).host);
  ASSERT_TRUE(media_until([&] { return !rec::status(45).file.empty(); }));
  end_session();
  ASSERT_TRUE(wait_until([&] { return !events(rec::kHostRecordingSavedEvent).empty(); }));
  EXPECT_EQ(probe_codecs(first_file(events(rec::kHostRecordingSavedEvent)[0])), "h264\n");
  EXPECT_EQ(audits().size(), 2u);
}

TEST_F(SessionRecording, TheSettingOffRecordsNothing) {
  st().settings->with([](core::config::Config& c) { c.record_incoming = false; });
  connect(50);
  start_stream("h264");
  ASSERT_TRUE(media_until([&] { return video_packets_ > 20; }));
  EXPECT_FALSE(rec::status(50).host);
  EXPECT_FALSE(rec::feed_slot(50)->holds_feed());
  end_session();
  EXPECT_TRUE(events(rec::kHostRecordingEvent).empty());
  EXPECT_TRUE(events(rec::kHostRecordingSavedEvent).empty());
  EXPECT_TRUE(audits().empty());
}

TEST_F(SessionRecording, AFailedFinishAtTheSessionsEndIsReportedAsAFailure) {
  fail_finish_ = true;
  connect(60);
  start_stream("h264");
  ASSERT_TRUE(media_until([&] { return !rec::status(60).file.empty(); }));
  end_session();
  ASSERT_TRUE(wait_until([&] { return !events(rec::kHostRecordingSavedEvent).empty(); }));
  const auto saved = events(rec::kHostRecordingSavedEvent);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].rfind(R"({"sid":60,"files":[],"duration_ms":0,"error":"the recording could not be finished")", 0),
            0u)
      << saved[0];
}

// The viewer's notices over the session, its time-out on the recording's clock.
TEST_F(SessionRecording, TheViewersNoticesTurnItsFlagOnOnceAndOffAfterTheirTimeOut) {
  EXPECT_EQ(rec::host_recordings(), "[]");
  log::CaptureSink cap;
  connect(70);
  start_stream("h264");
  ASSERT_TRUE(rec::status(70).host);

  send_data(core::service::wire::Recording{false});  // off while off: nothing
  round_trip();
  EXPECT_TRUE(events(rec::kPeerRecordingEvent).empty());
  EXPECT_FALSE(rec::status(70).client);

  // True at once and every 5 s: one change.
  for (int i = 0; i < 4; ++i) {
    send_data(core::service::wire::Recording{true});
    round_trip();
    if (i == 0) {
      // Recorded by both sides: listed once with both flags.
      const auto list = rec::host_recordings();
      EXPECT_EQ(list.rfind(R"([{"sid":70,"client":true,"host":true,"file":")", 0), 0u) << list;
      EXPECT_EQ(list.find("sid", 5), std::string::npos) << list;
    }
    advance_watch(5s);
  }
  EXPECT_EQ(events(rec::kPeerRecordingEvent), std::vector<std::string>{R"({"sid":70,"peer":"10.0.0.9:4000","on":true})"});
  // The last notice was 5 s ago: on through 15 s, off by 20 s.
  for (int i = 0; i < 2; ++i) {
    advance_watch(5s);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(rec::status(70).client) << i;
  }
  advance_watch(5s);
  ASSERT_TRUE(wait_until([&] { return events(rec::kPeerRecordingEvent).size() >= 2 && audits().size() >= 3; }));
  EXPECT_FALSE(rec::status(70).client);
  EXPECT_EQ(events(rec::kPeerRecordingEvent).back(), R"({"sid":70,"peer":"10.0.0.9:4000","on":false})");
  EXPECT_EQ(audits(), (std::vector<std::string>{R"(recording_on {"by":"me"})", R"(recording_on {"by":"peer"})",
                                                R"(recording_off {"by":"peer"})"}));
  EXPECT_EQ(cap.count(log::Level::Info, rec::kHostTarget, rec::kClientRecordsLog), 2u);

  // The viewer records again, and the session ends while it does: one off change.
  send_data(core::service::wire::Recording{true});
  round_trip();
  ASSERT_TRUE(rec::status(70).client);
  end_session();
  ASSERT_TRUE(wait_until([&] { return !events(rec::kHostRecordingSavedEvent).empty(); }));
  const auto changes = events(rec::kPeerRecordingEvent);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[3], R"({"sid":70,"peer":"10.0.0.9:4000","on":false})");
  EXPECT_FALSE(rec::status(70).client);
  EXPECT_EQ(rec::host_recordings(), "[]");
  // The watch task finds the state gone: no later change.
  rec_clock_.advance(30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events(rec::kPeerRecordingEvent).size(), 4u);
}

}  // namespace
}  // namespace kestrune::app::host
