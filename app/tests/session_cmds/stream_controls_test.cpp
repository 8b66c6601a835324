// The stream controls of a running play session through the dispatcher and
// the real hold task against the stand-in host: what the host is asked for
// after each command, an unknown id, a full change queue, and the key frame
// request on the data queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/session_cmds/session_commands.hpp"
#include "app/session_cmds/stream_controls.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/session_lookup.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"
#include "support/hold_loop.hpp"
#include "app/tests/support/dispatch.hpp"

namespace kestrune::app::session_cmds {
namespace {

namespace wire = core::service::wire;
using namespace std::chrono_literals;

constexpr auto kSctlAnswerLimit = 10s;
constexpr std::uint64_t kSctlId = 3;

using SctlCall = app::testing::CommandReply;

// The cases count from these numbers: 6000 kbps is what a released bitrate goes back to, and 30
// frames a second stays until the frame rate is handed back.
wire::StreamReq sctl_request() {
  wire::StreamReq req;
  req.media_over_session = true;
  req.port = 9;
  req.audio_port = 9;
  req.width = 1280;
  req.height = 720;
  req.fps = 30;
  req.bitrate_kbps = 6000;
  req.transmit_audio = true;
  req.mute_host = false;
  return req;
}

// Two sides run apart here. The dispatcher answers commands on the runtime's worker threads, while
// the hold task lives on the base class's context and moves forward just when the test thread
// drives it. The session's queues join them, so a command can be answered although the host has
// not been asked for anything yet.
class SessionStreamControls : public play::hold::testing::HoldLoop {
 protected:
  void SetUp() override {
    register_session_commands(registry_, shell::AppHandle{});
    // The dispatcher gets its own copy of the registry, so the commands have to be registered
    // before it is built.
    dispatcher_.emplace(std::make_shared<const commands::Registry>(registry_), core::runtime::executor(rt_), &rt_);
  }
  void TearDown() override { rt_.shutdown(); }

  // The hold task started and a session entry whose queues are the task's.
  void start_session(wire::StreamReq req = sctl_request()) {
    // Starting comes first, because the senders copied below have to be those of the task now
    // running.
    start(std::move(req));
    auto session = std::make_shared<play::PlaySession>();
    session->settings_queue = settings_tx;
    session->data_queue = data_tx;
    state_->sessions->with([&](state::ViewerSessions& s) { s[kSctlId] = std::move(session); });
  }

  std::future<SctlCall> dispatch(std::string command, std::string args) {
    return app::testing::dispatch_command(*dispatcher_, command, std::move(args), state_);
  }
  // One command answered, then the hold task given the time to act on it.
  SctlCall call(std::string command, std::string args) {
    auto f = dispatch(std::move(command), std::move(args));
    // Throws, because the ASSERT macros cannot be used in a function that returns a value.
    if (f.wait_for(kSctlAnswerLimit) != std::future_status::ready) throw std::runtime_error("no answer");
    auto answer = f.get();
    // Without this step the change would stay in the queue and the host's list would not show it.
    run_for(20ms);
    return answer;
  }

  core::runtime::Runtime rt_{2, 1};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(app::testing::env_of({}));
  commands::Registry registry_;
  std::optional<commands::Dispatcher> dispatcher_;
};

struct SctlCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> calls;  // command, arguments without the id
  std::uint32_t cap = 0;
  // Checks every request the host got, in order.
  std::function<void(const std::vector<wire::StreamReq>&)> check;
};

TEST_F(SessionStreamControls, EachCommandSendsTheHostOneWholeRequest) {
  const std::vector<SctlCase> cases = {
      {"a released size is the controller's again",
       {{"set_play_resolution", R"("width":1280,"height":720)"}, {"set_play_resolution", R"("width":1920,"height":0)"}},
       0,
       [](const auto& r) {
         ASSERT_EQ(r.size(), 2u);
         // A zero side releases the size, so the 1920 in the command is not kept as a fixed width;
         // both sides are the controller's choice.
         EXPECT_EQ(r[1].width, 1920u);
         EXPECT_EQ(r[1].height, 1080u);
         EXPECT_EQ(r[1].fps, 60u);  // the frame rate too, none being fixed
       }},
      {"a fixed size stays while the frame rate is released",
       {{"set_play_resolution", R"("width":1920,"height":1080)"}, {"set_play_fps", R"("fps":0)"}},
       0,
       [](const auto& r) {
         ASSERT_EQ(r.size(), 2u);
         // Fixing the size leaves the 30 from the start request alone; fps 0 then hands just the
         // frame rate to the controller, which gives 60.
         EXPECT_EQ(r[0].fps, 30u);
         EXPECT_EQ(r[1].width, 1920u);
         EXPECT_EQ(r[1].height, 1080u);
         EXPECT_EQ(r[1].fps, 60u);
       }},
      {"the bitrate before the first fixed one comes back",
       {{"set_play_bitrate", R"("kbps":8000)"}, {"set_play_bitrate", R"("kbps":12000)"}, {"set_play_bitrate", R"("kbps":0)"}},
       0,
       [](const auto& r) {
         ASSERT_EQ(r.size(), 3u);
         EXPECT_EQ(r[0].bitrate_kbps, 8000u);
         EXPECT_EQ(r[1].bitrate_kbps, 12000u);
         // The value kept is the 6000 from before the first fixed rate, not the 8000 from before
         // the second.
         EXPECT_EQ(r[2].bitrate_kbps, 6000u);
       }},
      {"a cap above the fixed rates changes nothing",
       {{"set_play_bitrate", R"("kbps":8000)"}, {"set_play_bitrate", R"("kbps":12000)"}, {"set_play_bitrate", R"("kbps":0)"}},
       15000,
       [](const auto& r) {
         ASSERT_EQ(r.size(), 3u);
         EXPECT_EQ(r[1].bitrate_kbps, 12000u);
         EXPECT_EQ(r[2].bitrate_kbps, 6000u);
       }},
      {"a rate above the cap carries the cap",
       {{"set_play_bitrate", R"("kbps":50000)"}},
       10000,
       [](const auto& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].bitrate_kbps, 10000u);
       }},
      {"quality texts compare exactly",
       {{"set_play_quality", R"("quality":"latency")"},
        {"set_play_quality", R"("quality":"Quality")"},
        {"set_play_quality", R"("quality":"quality")"},
        {"set_play_quality", R"("quality":"")"}},
       0,
       [](const auto& r) {
         ASSERT_EQ(r.size(), 4u);
         EXPECT_EQ(r[0].quality, wire::QualityPreset::latency);
         // The capital letter keeps this text from matching, and it ends up as balanced, just like
         // the empty one.
         EXPECT_EQ(r[1].quality, wire::QualityPreset::balanced);
         EXPECT_EQ(r[2].quality, wire::QualityPreset::quality);
         EXPECT_EQ(r[3].quality, wire::QualityPreset::balanced);
       }},
      {"both sound flags go in one request",
       {{"set_play_audio", R"("transmit":false,"mute":true)"}},
       0,
       [](const auto& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_FALSE(r[0].transmit_audio);
         EXPECT_TRUE(r[0].mute_host);
       }},
      {"five changes, five requests",
       {{"set_play_encoder", R"("encoder":"")"},
        {"set_play_fps", R"("fps":24)"},
        {"set_play_encoder", R"("encoder":"x264")"},
        {"set_play_audio", R"("transmit":true,"mute":true)"},
        {"set_play_resolution", R"("width":640,"height":360)"}},
       0,
       [](const auto& r) {
         ASSERT_EQ(r.size(), 5u);
         EXPECT_EQ(r[0].encoder, "");
         EXPECT_EQ(r[1].fps, 24u);
         EXPECT_EQ(r[2].encoder, "x264");
         EXPECT_EQ(r[2].fps, 24u);  // each request is the whole one so far
         EXPECT_TRUE(r[3].mute_host);
         EXPECT_EQ(r[4].width, 640u);
         EXPECT_EQ(r[4].fps, 24u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap and the cleared end mark are meant for the new task, so they are set before it
    // starts.
    finished_at.reset();
    kbps_cap = c.cap;
    start_session();
    for (const auto& [command, args] : c.calls) {
      const auto answer = call(command, R"({"id":3,)" + args + "}");
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(answer.json, "null");
    }
    c.check(host->restreams);
    // The task needs time to see the cleared flag and end; setting the flag back at once could
    // leave the old task running into the next case.
    running->store(false);
    run_for(200ms);
    running->store(true);
  }
}

TEST_F(SessionStreamControls, AnUnknownIdQueuesNothing) {
  start_session();
  for (const auto* command : {"set_play_fps", "set_play_bitrate"}) {
    const std::string key = std::string(command) == "set_play_fps" ? "fps" : "kbps";
    const auto answer = call(command, R"({"id":99,")" + key + R"(":10})");
    EXPECT_FALSE(answer.ok);
    // The error is the translated session text as a JSON string, and nothing reaches the host even
    // though a task is running.
    EXPECT_EQ(answer.json, core::json::Value(i18n::tr(viewer::kSessionKey)).to_text());
  }
  EXPECT_TRUE(host->restreams.empty());
}

// The session is still in the map, so the lookup succeeds; the failure comes from the queue, whose
// receiver went with the task.
TEST_F(SessionStreamControls, AnEndedHoldTaskAnswersChannelClosed) {
  start_session();
  running->store(false);
  run_for(200ms);
  ASSERT_TRUE(finished_at.has_value());
  const auto answer = call("set_play_fps", R"({"id":3,"fps":10})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("channel closed")");
}

// The settings queue holds eight changes, and a command is answered once its change is in. With
// the task paused, eight of nine calls are answered and the ninth waits for a free place; it is
// neither refused nor lost.
TEST_F(SessionStreamControls, TheNinthChangeWaitsUntilTheHoldTaskTakesOne) {
  start_session();
  // The hold task runs only when the test moves its context on: it is paused now.
  std::vector<std::future<SctlCall>> answers;
  for (int i = 1; i <= 9; ++i) answers.push_back(dispatch("set_play_fps", R"({"id":3,"fps":)" + std::to_string(i) + "}"));
  // The calls run side by side on the dispatcher's workers, so which eight get in is theirs to decide.
  const auto answered = [&] {
    int n = 0;
    // A wait of zero just looks at the future, so the answers are still there for the get calls at
    // the end.
    for (auto& a : answers) n += a.wait_for(0ms) == std::future_status::ready;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + kSctlAnswerLimit;
  while (answered() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(answered(), 8);
  // Gives the ninth call real time to get in by mistake; looking at once would prove little.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answered(), 8) << "a ninth change got in while the hold task was paused";
  EXPECT_TRUE(host->restreams.empty());
  // Lets the hold task take changes, which frees the place the ninth is waiting for.
  settle();
  for (auto& a : answers) ASSERT_EQ(a.wait_for(kSctlAnswerLimit), std::future_status::ready);
  for (auto& a : answers) EXPECT_EQ(a.get().json, "null");
  run_for(20ms);
  ASSERT_EQ(host->restreams.size(), 9u);
  std::vector<long long> fps;
  for (const auto& r : host->restreams) fps.push_back(static_cast<long long>(r.fps));
  // The order in which the workers queued the changes is not fixed, so the sorted rates are
  // compared: each of 1 to 9 must come once.
  std::sort(fps.begin(), fps.end());
  EXPECT_EQ(fps, (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(SessionStreamControls, EachKeyFrameRequestQueuesOneNackOfZero) {
  start_session();
  // Removes what the start itself sent, so that the count covers the commands alone.
  host->data.clear();
  EXPECT_TRUE(call("request_play_keyframe", R"({"id":3})").ok);
  EXPECT_TRUE(call("request_play_keyframe", R"({"id":3})").ok);
  std::size_t key_requests = 0;
  for (const auto& m : host->data) {
    // The message is cast to its variant base, because get_if works on the variant type itself. A
    // nack counts only when its list is exactly one 0.
    if (const auto* nack = std::get_if<wire::MediaNack>(static_cast<const wire::DataMsgVariant*>(&m))) key_requests += nack->value == std::vector<std::uint16_t>{0};
  }
  EXPECT_EQ(key_requests, 2u);
  const auto unknown = call("request_play_keyframe", R"({"id":4})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, core::json::Value(i18n::tr(viewer::kSessionKey)).to_text());
  running->store(false);
  run_for(200ms);
  EXPECT_EQ(call("request_play_keyframe", R"({"id":3})").json, R"("channel closed")");
}

TEST_F(SessionStreamControls, AHostRestartQueuesOneRestartHost) {
  start_session();
  host->data.clear();
  EXPECT_EQ(call("host_restart", R"({"id":3})").json, "null");
  run_for(50ms);
  std::size_t restarts = 0;
  for (const auto& m : host->data) restarts += std::holds_alternative<wire::RestartHost>(static_cast<const wire::DataMsgVariant&>(m));
  EXPECT_EQ(restarts, 1u);
  // The restart goes over the data queue, so the host must get no new stream request.
  EXPECT_TRUE(host->restreams.empty());
  // Bad input loses nothing: an unknown id and an ended session each get their error.
  const auto unknown = call("host_restart", R"({"id":4})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, core::json::Value(i18n::tr(viewer::kSessionKey)).to_text());
  running->store(false);
  run_for(200ms);
  const auto closed = call("host_restart", R"({"id":3})");
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.json, R"("channel closed")");
}

// An Adapt change comes out in each row; the size inside is set just for on with both sides above
// zero. A single zero side drops the whole size, so 1280 by 0 is not passed on as half a size.
TEST(SessionAdaptChange, ASizeOnlyWhenOnAndBothSidesAreSet) {
  using play::stream_settings::change::Adapt;
  struct Row {
    std::uint32_t w, h;
    bool on;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  for (const auto& r : std::vector<Row>{{1280, 720, true, std::pair{1280u, 720u}},
                                        {1280, 0, true, std::nullopt},
                                        {0, 720, true, std::nullopt},
                                        {1280, 720, false, std::nullopt}}) {
    const auto c = adapt_change(r.w, r.h, r.on);
    ASSERT_TRUE(std::holds_alternative<Adapt>(c));
    EXPECT_EQ(std::get<Adapt>(c).size, r.size) << r.w << "x" << r.h << " " << r.on;
  }
}

}  // namespace
}  // namespace kestrune::app::session_cmds
