// The host's stream start over a recording outbox: the rate and size rules,
// the rights of a view-only session, the live restream over a running
// in-process handle, the producer choice, the helper's capture request, the
// reports and the status line; and, under Xvfb with the system's ffmpeg, RTP
// read by ffprobe as an independent peer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/avatar/avatar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/display_mode/display_mode.hpp"
#include "app/commands/stream_settings_commands.hpp"
#include "app/host/start_stream.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "app/process/encoder_fallback.hpp"
#include "app/process/tool_path.hpp"
#include "platform/encoder.hpp"
#include "caps/fake_tools.hpp"
#include "display_mode/xrandr_fixture.hpp"
#include "common/testing/child.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/env.hpp"

namespace kestrune::app::host {
namespace {

using namespace std::chrono_literals;
namespace log = core::log;
using core::pipeline::CaptureKind;
using core::pipeline::EncoderBackend;
using core::pipeline::GopMode;
using core::pipeline::VideoCodec;

class Events : public process::UiEvents {
 public:
  // The payload is kept as JSON text, so a test can search it for a fragment such as the detail
  // field with its exact value. The name is copied because a string_view need not outlive the
  // call.
  void emit(std::string_view event, const core::json::Value& payload) override {
    std::scoped_lock hold(mu_);
    seen_.emplace_back(std::string(event), payload.to_text());
  }
  // Returns a copy taken under the lock, so a test can index the result while later events are
  // still being added to the original.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::scoped_lock hold(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Takes what is queued at this moment and stops at the first empty read; it does not wait. A
// message queued later by another thread is missed, which is why the avatar test polls the
// receiver itself.
std::vector<wire::DataMsg> drain(OutboundReceiver& rx) {
  std::vector<wire::DataMsg> out;
  while (auto m = rx.try_receive()) out.push_back(std::move(*m));
  return out;
}

// Keeps the queue order, so comparing the result with a list checks the order of the messages and
// the absence of extra ones, not just their presence.
std::vector<std::string> names(const std::vector<wire::DataMsg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.emplace_back(m.name());
  return out;
}

// Filters the messages down to one alternative of DataMsg, in queue order. The result holds
// copies, so it stays valid after the source vector is gone.
template <class T>
std::vector<T> of(const std::vector<wire::DataMsg>& msgs) {
  std::vector<T> out;
  for (const auto& m : msgs) {
    if (auto* v = std::get_if<T>(&m)) out.push_back(*v);
  }
  return out;
}

// A native handle whose thread has nothing to run: its cells are the run's.
CaptureHandle idle_native_handle(std::uint32_t bitrate, std::uint32_t output) {
  capture::CaptureConfig config;
  config.bitrate_kbps = bitrate;
  config.output_idx = output;
  // The sending half is dropped when this function returns; the receiving half moves into the
  // handle, which needs one to be built. No start report is ever sent through it.
  auto [tx, rx] = capture::make_init_report();
  (void)tx;
  // The cells are filled from the config, so the bitrate and display read back through the handle
  // are the arguments. The thread ends at once and never touches the cells, so a value written by
  // a live change stays there for the test to read.
  return CaptureHandle(CaptureHandle::Local{capture::CaptureHandle(capture::initial_cells(config), std::thread([] {}),
                                                                   std::move(rx))});
}

// Reads the bitrate that a live change writes into the running handle's control cell. Returns 0
// when no handle is stored; std::get throws if the stored handle is not the in-process kind, so
// call it only after a native start.
std::uint32_t native_bitrate(StreamSession& s) {
  std::scoped_lock hold(s.capture.handle->mu);
  auto& h = s.capture.handle->handle;
  if (!h) return 0;
  return std::get<CaptureHandle::Local>(h->value).handle.cells.control->bitrate_kbps.load();
}

// A session with a recording outbox, fake displays and producers, and a
// stand-in ffmpeg whose listing names the given encoders.
struct Rig {
  // Declared before ffmpeg because members are initialised in declaration order and the fake
  // program's path is built from this directory.
  std::filesystem::path dir = app::testing::test_dir();
  caps::testing::FakeFfmpeg ffmpeg;
  process::ProbeCache cache;
  // Looked up by the env hook at the moment of the call, so a test may fill it after construction,
  // as long as it does so before the start.
  std::map<std::string, std::string> env;
  StreamSession s;
  // Optional because the channel is made in the constructor's body, after the members have been
  // initialised.
  std::optional<OutboundReceiver> rx;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  // Jobs handed to the encoder supervisor. They are stored and not run, so no encoder process is
  // launched and a test can inspect the plan and the candidate list. One entry means one start on
  // the ffmpeg road.
  std::vector<process::FallbackJob> jobs;
  // Native starts asked for, including those that were then made to fail through native_error. Its
  // size counts attempts, not running captures.
  std::vector<NativeCaptureConfig> native_starts;
  std::vector<VideoPipelineSpec> helper_starts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mode_switches;
  int avatar_jobs = 0;
  // When set, start_native records the attempt and then fails with this text, which drives the
  // fallback to ffmpeg.
  std::optional<std::string> native_error;
  // The refresh rate and, below it, the quarter turns that the fake monitor lookup reports for
  // whatever name it is asked about. One turn is expected to be announced as 90 degrees.
  std::uint32_t panel_hz = 60;
  std::uint32_t turns = 0;

  // The first list is what the fake ffmpeg names in its encoder listing, the second is what it is
  // told to let pass. Keeping them apart allows an encoder that is listed but does not work, as in
  // the NVENC test.
  explicit Rig(const std::vector<std::string>& listed = {"libx264"}, const std::vector<std::string>& passing = {})
      : ffmpeg(dir / "ffmpeg", caps::testing::listing_of(listed), passing) {
    // 64 slots leave ample room for one start, whose first run announces five messages, and
    // start() drains the queue before the next one.
    auto [tx, r] = core::runtime::make_channel<wire::DataMsg>(64);
    s.outbound = tx;
    rx.emplace(std::move(r));
    s.sid = 77;
    s.peer = "peer-1";
    s.host_name = "studio";
    s.events = events;
    auto& sys = s.system;
    // The hooks capture the rig's address, so a rig must stay where it was constructed for as long
    // as its session is used.
    sys.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Two displays of different sizes: a captured width of 1920 means index 0 and 1280 means index
    // 1, which lets tests tell which one was picked. The rectangles below must agree with these
    // sizes.
    sys.list_displays = [] {
      return std::vector<capture::dxgi::OutputInfo>{{"DP-1", 0, 1920, 1080, true}, {"DP-2", 1, 1280, 1024, false}};
    };
    sys.display_rect = [](std::uint32_t i) -> std::optional<capture::dxgi::ScreenRect> {
      if (i == 0) return capture::dxgi::ScreenRect{0, 0, 1920, 1080};
      return capture::dxgi::ScreenRect{1920, 0, 1280, 1024};
    };
    sys.monitor_settings = [this](std::optional<std::string_view>) {
      return std::optional<platform::capture::MonitorSettings>({panel_hz, turns});
    };
    sys.ffmpeg_path = [this] { return ffmpeg.program.string(); };
    sys.nvenc_codecs = [] { return std::vector<VideoCodec>{VideoCodec::H264}; };
    sys.probe_cache = &cache;
    sys.probe_ddagrab_cuda = [](std::string_view) { return false; };
    // The helper start always fails after recording the request, so a test sees both that the
    // helper was tried and which road is taken next.
    sys.start_helper = [this](const VideoPipelineSpec& spec) -> Result<CaptureHandle, std::string> {
      helper_starts.push_back(spec);
      return err(std::string("no service"));
    };
    sys.start_native = [this](const NativeCaptureConfig& c) -> Result<CaptureHandle, std::string> {
      native_starts.push_back(c);
      if (native_error) return err(*native_error);
      return idle_native_handle(c.bitrate_kbps, c.output_idx);
    };
    sys.spawn_encoder_supervisor = [this](process::FallbackJob job) { jobs.push_back(std::move(job)); };
    sys.avatar_job = [this](OutboundSender) { ++avatar_jobs; };
    // Each tick waits for the test's release; released at the end.
    s.display_mode.switch_mode = [this](std::uint32_t d, std::uint32_t w, std::uint32_t h) {
      // Only the size is recorded. The answer is a saved 1920 x 1080 mode at 60 Hz, so the
      // adaptation counts as a success with something to put back.
      mode_switches.emplace_back(w, h);
      return std::optional<SavedDisplayMode>(SavedDisplayMode{std::to_string(d), 1920, 1080, 60});
    };
  }

  // Registers the session with the right to choose window, display and adaptation. The third
  // argument is the view-only flag, as the pair of this and view_only() shows. Without either call
  // the start itself adds the session as view-only.
  void controlling() { s.registry->insert(s.sid, new_registry_entry(s.peer, 1, false, false)); }
  void view_only() { s.registry->insert(s.sid, new_registry_entry(s.peer, 1, true, false)); }

  // Runs one start and returns just the messages it queued. The address carries port 1, while the
  // expected RTP destinations use the request's 5004: the host part comes from the peer, the port
  // from the request.
  std::vector<wire::DataMsg> start(const wire::StreamReq& req) {
    handlers::start_stream(s, req, *platform::SocketAddress::parse("192.0.2.9:1"));
    return drain(*rx);
  }
};

// A plain display request: no window, adaptation, encoder or session media. Tests add the one
// field they are about, so a different outcome can be traced to that field.
wire::StreamReq base_request() {
  wire::StreamReq r;
  r.port = 5004;
  r.audio_port = 5006;
  r.width = 1280;
  r.height = 720;
  r.fps = 60;
  r.bitrate_kbps = 8000;
  return r;
}

TEST(StreamStart, RateAndSizeTable) {
  struct Case {
    const char* what;
    std::uint32_t req_fps, def_fps;
    std::map<std::string, std::string> env;
    std::optional<std::uint32_t> panel;
    std::uint32_t want_fps, want_panel;
  };
  // Each row gives the requested and default rate, the environment and the display's rate. For
  // "host hz with a plus", the text +30 reads as 30 and wins over the display's 144, so the panel
  // rate is 30 and the wanted 60 drops to 30. With 0 in its place the variable is passed over, the
  // display's 50 is used and the rate becomes 50.
  const std::vector<Case> cases = {
      {"0 with default 0", 0, 0, {}, std::nullopt, 60, 0},
      {"10 rises to 15", 10, 0, {}, std::nullopt, 15, 0},
      {"max fps 30 with 60", 60, 0, {{"KESTRUNE_MAX_FPS", "30"}}, std::nullopt, 30, 0},
      {"panel 50 with 60", 60, 0, {}, 50, 50, 50},
      {"panel above the wanted rate", 60, 0, {}, 144, 60, 144},
      {"panel of 1 is no panel", 60, 0, {}, 1, 60, 0},
      {"host hz with a plus", 60, 0, {{"KESTRUNE_HOST_HZ", "+30"}}, 144, 30, 30},
      {"host hz 0 falls to the display", 60, 0, {{"KESTRUNE_HOST_HZ", "0"}}, 50, 50, 50},
      {"default used for 0", 0, 24, {}, std::nullopt, 24, 0},
      {"max fps not a number", 60, 0, {{"KESTRUNE_MAX_FPS", "thirty"}}, std::nullopt, 60, 0},
  };
  for (const auto& c : cases) {
    wire::StreamReq r;
    r.fps = c.req_fps;
    HostStreamDefaults d;
    d.fps = c.def_fps;
    const auto rs = resolve_rate_and_size(r, d, app::testing::env_of(c.env), [&] { return c.panel; });
    EXPECT_EQ(rs.fps, c.want_fps) << c.what;
    EXPECT_EQ(rs.panel_hz, c.want_panel) << c.what;
  }
  struct Size {
    std::uint32_t w, h, dw, dh, want_w, want_h;
  };
  // A side of 0 takes the host's default and, if that is 0 too, 1280 x 720. The minimum applies to
  // each side alone without keeping the ratio: 200 x 100 becomes 320 x 320.
  for (const auto& c : std::vector<Size>{{0, 0, 0, 0, 1280, 720}, {200, 100, 0, 0, 320, 320},
                                         {0, 0, 1600, 900, 1600, 900}, {1920, 1080, 0, 0, 1920, 1080}}) {
    wire::StreamReq r;
    r.width = c.w;
    r.height = c.h;
    HostStreamDefaults d;
    d.width = c.dw;
    d.height = c.dh;
    d.bitrate_kbps = 5000;
    // The panel lookup is left empty here, so the resolver has to cope with a missing callable.
    // The request carries no bitrate, so the host's 5000 is expected for every size.
    const auto rs = resolve_rate_and_size(r, d, app::testing::env_of({}), {});
    EXPECT_EQ(rs.width, c.want_w) << c.w;
    EXPECT_EQ(rs.height, c.want_h) << c.h;
    EXPECT_EQ(rs.bitrate_kbps, 5000u);
  }
  // Bitrate: the request's, else the host's, and 0 in both is the default.
  struct Rate {
    std::uint32_t req, def, want;
  };
  for (const auto& c : std::vector<Rate>{{8000, 5000, 8000}, {0, 5000, 5000}, {0, 0, kDefaultBitrateKbps}}) {
    wire::StreamReq r;
    r.bitrate_kbps = c.req;
    HostStreamDefaults d;
    d.bitrate_kbps = c.def;
    EXPECT_EQ(resolve_rate_and_size(r, d, app::testing::env_of({}), {}).bitrate_kbps, c.want) << c.req << " " << c.def;
  }
}

TEST(StreamStart, ViewOnlySessionStreamsTheRememberedTarget) {
  Rig rig;
  rig.view_only();
  auto req = base_request();
  // Sets everything that a view-only session may not decide, so that each field can be checked as
  // dropped below.
  req.window_hwnd = 0x1234;
  req.display_idx = 1;
  req.adapt = wire::SizePair{1024, 768};
  req.mute_host = true;
  req.game_mode = true;
  rig.start(req);
  ASSERT_EQ(rig.jobs.size(), 1u);
  const auto last = rig.s.last_ffmpeg_request->get();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->window_hwnd);
  // Index 1 was asked for, but no controlling session has chosen a target yet, so the remembered
  // display is still 0. The width of 1920 further down confirms it: display 1 would give 1280.
  EXPECT_EQ(last->display_idx, 0u);
  EXPECT_FALSE(last->adapt);
  EXPECT_FALSE(last->mute_host);
  EXPECT_FALSE(last->game_mode);
  EXPECT_TRUE(rig.mode_switches.empty());
  EXPECT_FALSE(rig.s.registry->get(rig.s.sid)->game_mode);
  // The x11grab display road: the remembered display's rectangle is captured.
  const auto& r = rig.jobs[0].plan.request;
  EXPECT_EQ(r.capture, CaptureKind::X11grab);
  ASSERT_TRUE(r.region);
  EXPECT_EQ(r.region->width, 1920u);
  EXPECT_EQ(r.dest, "rtp://192.0.2.9:5004?pkt_size=1200");
  EXPECT_TRUE(rig.native_starts.empty());
  EXPECT_TRUE(rig.helper_starts.empty());
}

TEST(StreamStart, ControllingSessionAdaptsAndIsRemembered) {
  Rig rig;
  rig.controlling();
  // Records the name passed to each monitor lookup; none stands for the primary display. The last
  // entry is the one checked after each start.
  std::vector<std::optional<std::string>> asked;
  rig.s.system.monitor_settings = [&](std::optional<std::string_view> n) {
    asked.emplace_back(n ? std::optional<std::string>(std::string(*n)) : std::nullopt);
    return std::optional<platform::capture::MonitorSettings>({60, 0});
  };
  auto req = base_request();
  req.display_idx = 5;  // beyond the last display
  req.adapt = wire::SizePair{1024, 768};
  rig.start(req);
  rig.start(req);  // the same size: nothing switched again
  // Two starts with the same adaptation size cause one switch: the stored state is compared before
  // the display is touched again.
  ASSERT_EQ(rig.mode_switches.size(), 1u);
  EXPECT_TRUE(rig.s.adaptation->get().active);
  // The target keeps the 5 that was asked for, while the capture below is clamped to the last
  // display: index 1 with its 1280 pixel width. The stored index is therefore not proof that such
  // a display exists.
  EXPECT_EQ(rig.s.target.display_idx, 5u);
  ASSERT_EQ(rig.jobs.size(), 2u);
  EXPECT_EQ(rig.jobs[1].plan.request.output_idx, 1u);
  EXPECT_EQ(rig.jobs[1].plan.request.region->width, 1280u);
  // The rotation is the primary display's: no display has index 5.
  ASSERT_FALSE(asked.empty());
  EXPECT_FALSE(asked.back());
  req.display_idx = 1;
  rig.start(req);
  EXPECT_EQ(asked.back(), "DP-2");
  // Leaving the size out of a later request ends the adaptation, without any separate command from
  // the viewer.
  req.adapt.reset();
  rig.start(req);
  EXPECT_FALSE(rig.s.adaptation->get().active);
}

// The first full start on the in-process road for a window with NVENC.
struct NativeRig : Rig {
  // NVENC is both listed and passing, and the session is controlling. A view-only session would
  // have its window dropped, and with the x11grab default the start would then leave the
  // in-process road.
  NativeRig() : Rig({"h264_nvenc", "libx264"}, {"h264_nvenc"}) {
    controlling();
    req = base_request();
    req.encoder = "nvenc";
    req.window_hwnd = 0x42;
  }
  wire::StreamReq req;
};

TEST(StreamStart, FirstStartOnTheNativeRoadAnnouncesInOrder) {
  NativeRig rig;
  log::CaptureSink cap;
  const auto msgs = rig.start(rig.req);
  ASSERT_EQ(rig.native_starts.size(), 1u);
  EXPECT_TRUE(rig.jobs.empty());
  // The order is part of what is checked: the session's policy and the host's name come before the
  // status line, the rotation and the rate. The first two belong to the first start and are
  // missing from the second one below.
  EXPECT_EQ(names(msgs), (std::vector<std::string>{"SessionPolicy", "PeerName", "Stats", "DisplayRotation", "HostRate"}));
  EXPECT_EQ(of<wire::PeerName>(msgs)[0].value, "studio");
  // The name is emptied once it has been announced, which is how a later start knows not to send
  // PeerName again.
  EXPECT_EQ(rig.s.host_name, "");
  EXPECT_EQ(of<wire::Stats>(msgs)[0].value, "H.264 \u00b7 NVIDIA NVENC \u00b7 720p \u00b7 60fps \u00b7 8 Mbit target");
  EXPECT_EQ(of<wire::DisplayRotation>(msgs)[0].value, 0u);
  // The second field is true after this full start; the live restream test expects false after a
  // change applied to the running capture.
  EXPECT_EQ(of<wire::HostRate>(msgs)[0], (wire::HostRate{8000, true}));
  const auto ev = rig.events->seen();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].second.find("NVIDIA NVENC \u00b7 720p"), std::string::npos) << ev[0].second;
  // The in-process sender gets the bare URL. The ffmpeg road appends a pkt_size query to the same
  // destination.
  EXPECT_EQ(rig.native_starts[0].dest, "rtp://192.0.2.9:5004");
  EXPECT_TRUE(rig.native_starts[0].draw_mouse);
  // Filled only when the ffmpeg road is taken, so an empty value is further proof that the
  // in-process handle serves the stream.
  EXPECT_FALSE(rig.s.last_ffmpeg_request->get());
  EXPECT_EQ(rig.avatar_jobs, 1);
  EXPECT_TRUE(cap.contains(log::Level::Info, kHandlersTarget, kFpsResolvedLog,
                           {{"req_fps", 60}, {"cfg_fps", 0}, {"panel_hz", 60}, {"eff_fps", 60}}))
      << cap.dump();
  EXPECT_TRUE(rig.s.outbox->contains(rig.s.sid));

  // A second full start announces nothing of the first.
  const auto again = rig.start(rig.req);
  EXPECT_EQ(names(again), (std::vector<std::string>{"Stats", "DisplayRotation", "HostRate"}));
  EXPECT_EQ(rig.avatar_jobs, 1);
}

// The first start's avatar job with the real picture builder: the viewer's
// queue gets `Avatar` with the bytes this device's picture is made of.
TEST(StreamStart, TheFirstStartQueuesThisDevicesPictureOnce) {
  NativeRig rig;
  avatar::Sources sources;
  sources.accounts_root = rig.dir / "accounts";
  sources.login = "ann";
  sources.home = rig.dir / "home";
  std::filesystem::create_directories(sources.home);
  // An opaque green square: the loop sets the second and fourth byte of each four-byte pixel to
  // 255 and leaves red and blue at 0.
  image::DecodedImage face{200, 200, std::vector<std::uint8_t>(200 * 200 * 4, 0)};
  for (std::size_t i = 0; i < face.rgba.size(); i += 4) face.rgba[i + 1] = face.rgba[i + 3] = 0xFF;
  const auto face_png = avatar::encode_avatar(face);
  ASSERT_TRUE(face_png);
  std::ofstream(sources.home / ".face", std::ios::binary)
      .write(reinterpret_cast<const char*>(face_png->data()), static_cast<std::streamsize>(face_png->size()));
  // Built from the same sources before the stream starts, so the queued picture can be compared
  // byte for byte with what the builder makes.
  const auto expected = avatar::build("user", sources);
  ASSERT_TRUE(expected);
  // The sources are copied into the hook because the picture is built on another thread after the
  // call returns. The counter goes up on the calling thread, so it can be read right after a
  // start.
  rig.s.system.avatar_job = [&rig, sources](OutboundSender out) {
    ++rig.avatar_jobs;
    avatar::send_own_picture("user", std::move(out), sources);
  };

  auto msgs = rig.start(rig.req);
  // Built on the blocking pool: it follows the start's own messages.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (of<wire::Avatar>(msgs).empty() && std::chrono::steady_clock::now() < until) {
    // Messages are added one by one to those the start returned, so the final list has the whole
    // queue in order and SessionPolicy can still be checked as the first.
    if (auto m = rig.rx->try_receive()) {
      msgs.push_back(std::move(*m));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  const auto pictures = of<wire::Avatar>(msgs);
  ASSERT_EQ(pictures.size(), 1u) << "no picture within 20 s";
  EXPECT_EQ(pictures[0].value, *expected);
  EXPECT_EQ(names(msgs).front(), "SessionPolicy");
  // A restart of the stream builds no picture again.
  rig.start(rig.req);
  EXPECT_EQ(rig.avatar_jobs, 1);
}

TEST(StreamStart, LiveRestreamRules) {
  NativeRig rig;
  rig.start(rig.req);
  ASSERT_EQ(rig.native_starts.size(), 1u);

  // A bitrate-only change: the running handle's control cell, nothing restarted.
  log::CaptureSink cap;
  auto lower = rig.req;
  lower.bitrate_kbps = 4000;
  auto msgs = rig.start(lower);
  // HostRate alone marks a live change: no new status line, rotation or producer start. The count
  // of UI events also stays at the one from the first start.
  EXPECT_EQ(names(msgs), std::vector<std::string>{"HostRate"});
  EXPECT_EQ(of<wire::HostRate>(msgs)[0], (wire::HostRate{4000, false}));
  EXPECT_EQ(native_bitrate(rig.s), 4000u);
  EXPECT_EQ(rig.native_starts.size(), 1u);
  EXPECT_EQ(rig.events->seen().size(), 1u);
  EXPECT_TRUE(cap.contains(log::Level::Info, kHandlersTarget, kLiveRestreamLog,
                           {{"display_idx", 0}, {"disp", false}, {"bitrate", true}}))
      << cap.dump();

  // A display switch goes to the running handle; the log names the display asked for.
  auto other = lower;
  other.display_idx = 1;
  msgs = rig.start(other);
  EXPECT_EQ(names(msgs), std::vector<std::string>{"HostRate"});
  EXPECT_EQ(rig.native_starts.size(), 1u);
  EXPECT_TRUE(cap.contains(log::Level::Info, kHandlersTarget, kLiveRestreamLog,
                           {{"display_idx", 1}, {"disp", true}, {"bitrate", false}}))
      << cap.dump();
  {
    // The lock has to end with this block, since native_bitrate() below takes the same mutex
    // again.
    std::scoped_lock hold(rig.s.capture.handle->mu);
    auto& local = std::get<CaptureHandle::Local>(rig.s.capture.handle->handle->value);
    // The handle's thread runs nothing, so the requested display stays in the cell. In a real run
    // the capture thread would be the one to act on it.
    EXPECT_EQ(local.handle.cells.control->switch_to.load(), 1);
  }
  // The handle still reports display 0 (the run has not switched yet): that is what is stored.
  EXPECT_EQ(rig.s.capture.live_request->display_idx, 0u);

  // Loss recovery alone: accepted with no call on the producer.
  auto recovery = lower;
  // Built from the bitrate change and not from the display switch, so its display index is 0, the
  // same as the stored live request. Loss recovery is then the one field that differs.
  recovery.loss_recovery = GopMode::intra_refresh;
  msgs = rig.start(recovery);
  EXPECT_EQ(names(msgs), std::vector<std::string>{"HostRate"});
  EXPECT_EQ(native_bitrate(rig.s), 4000u);
  EXPECT_EQ(rig.native_starts.size(), 1u);

  struct Full {
    const char* what;
    wire::StreamReq req;
  };
  // Both variants start from the last accepted request, so each differs from it in a single field.
  // The third case repeats the changed-fps request: with nothing different there is no live change
  // to make, and it counts as a full restart.
  auto zero = recovery;
  zero.bitrate_kbps = 0;
  auto fps = recovery;
  fps.fps = 30;
  // One native start has happened already. The pre-increment in the loop therefore expects 2, 3
  // and 4, one new start for each case.
  std::size_t starts = 1;
  for (const auto& c : {Full{"bitrate 0", zero}, Full{"changed fps", fps}, Full{"equal to the last", fps}}) {
    msgs = rig.start(c.req);
    EXPECT_EQ(rig.native_starts.size(), ++starts) << c.what;
    const auto n = names(msgs);
    EXPECT_NE(std::find(n.begin(), n.end(), "Stats"), n.end()) << c.what;
    // Bitrate 0 sends no HostRate; the status line uses the default.
    EXPECT_EQ(of<wire::HostRate>(msgs).size(), c.req.bitrate_kbps == 0 ? 0u : 1u) << c.what;
  }
}

TEST(StreamStart, ProducerChoice) {
  {
    // hdr rules the in-process road out.
    NativeRig rig;
    // Window, encoder and rights stay as in the first native test, so the HDR flag alone explains
    // the move to ffmpeg.
    rig.req.hdr = true;
    rig.start(rig.req);
    EXPECT_TRUE(rig.native_starts.empty());
    ASSERT_EQ(rig.jobs.size(), 1u);
    EXPECT_TRUE(rig.s.last_ffmpeg_request->get());
  }
  {
    // Set to an empty text still counts as set.
    NativeRig rig;
    rig.env["KESTRUNE_FFMPEG_CAPTURE"] = "";
    rig.start(rig.req);
    EXPECT_TRUE(rig.native_starts.empty());
    EXPECT_EQ(rig.jobs.size(), 1u);
  }
  {
    // A failed native start naming NVENC goes to ffmpeg without it.
    NativeRig rig;
    log::CaptureSink cap;
    // The error text matters: because it names the encoder interface, the fallback also leaves
    // NVENC out of the ffmpeg candidates, although the fake ffmpeg lists it and lets it pass.
    rig.native_error = "nvEncOpenEncodeSessionEx failed";
    rig.start(rig.req);
    ASSERT_EQ(rig.jobs.size(), 1u);
    for (const auto& c : rig.jobs[0].candidates) EXPECT_NE(c.encoder, EncoderBackend::Nvenc);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersTarget, kNativeFailedLog,
                             {{"error", "nvEncOpenEncodeSessionEx failed"}}))
        << cap.dump();
    // With ffmpeg serving there is no in-process handle to adjust, so no live request is kept and
    // the next start is a full one.
    EXPECT_FALSE(rig.s.capture.live_request);
  }
  {
    // The desktop helper only for ddagrab or gdigrab: on its failure the native road.
    NativeRig rig;
    log::CaptureSink cap;
    // Dropping the window makes this a display capture, the case in which the helper is
    // considered.
    rig.req.window_hwnd.reset();
    rig.s.defaults->with([](HostStreamDefaults& d) { d.capture = "gdigrab"; });
    rig.start(rig.req);
    ASSERT_EQ(rig.helper_starts.size(), 1u);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersTarget, kHelperUnavailableLog, {{"error", "no service"}}));
    EXPECT_TRUE(rig.native_starts.empty());  // neither ddagrab nor a window
    EXPECT_EQ(rig.jobs.size(), 1u);
  }
  {
    // x11grab by default: neither the helper nor the in-process road; a
    // session the registry does not know is added view-only.
    Rig rig;
    rig.start(base_request());
    // The session was not put in the registry before this start. The entry checked below was made
    // by the start itself, with the lesser rights.
    EXPECT_TRUE(rig.helper_starts.empty());
    EXPECT_TRUE(rig.native_starts.empty());
    ASSERT_TRUE(rig.s.registry->get(rig.s.sid));
    EXPECT_TRUE(rig.s.registry->get(rig.s.sid)->view_only);
  }
}

// While privacy mode is in force every other reader of the screen sees the
// black windows: the in-process road whatever the family, and ffmpeg only
// when that start fails.
TEST(StreamStart, PrivacyModeTakesTheInProcessRoad) {
  {
    // x11grab with libx264, a forced ffmpeg capture and gdigrab all give way.
    Rig rig;
    rig.env["KESTRUNE_FFMPEG_CAPTURE"] = "1";
    rig.s.defaults->with([](HostStreamDefaults& d) { d.capture = "gdigrab"; });
    // The hook is asked in place of real privacy windows. The forced ffmpeg capture and gdigrab
    // set above would each lead to another road on their own, so one native start shows that this
    // rule goes first.
    rig.s.system.privacy_in_force = [] { return true; };
    rig.start(base_request());
    EXPECT_TRUE(rig.helper_starts.empty());
    ASSERT_EQ(rig.native_starts.size(), 1u);
    EXPECT_EQ(rig.native_starts[0].width, 1280u);
    EXPECT_TRUE(rig.jobs.empty());
    EXPECT_FALSE(rig.s.last_ffmpeg_request->get());
  }
  {
    Rig rig;
    log::CaptureSink cap;
    rig.s.system.privacy_in_force = [] { return true; };
    // Makes the in-process start fail under privacy mode. The stream still goes on through ffmpeg,
    // and the warning says that viewers will see the black windows.
    rig.native_error = "no encoder opened";
    rig.start(base_request());
    ASSERT_EQ(rig.native_starts.size(), 1u);
    ASSERT_EQ(rig.jobs.size(), 1u);
    EXPECT_TRUE(rig.s.last_ffmpeg_request->get());
    EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersTarget,
                             "privacy mode: the stream shows the black windows (in-process capture failed: no "
                             "encoder opened)",
                             {{"error", "no encoder opened"}}))
        << cap.dump();
  }
}

// The host's stream settings are read at every full start: each value
// reaches the encoder's plan, a setting changed between starts is taken at
// the next one, and bitrate 0 everywhere is the settings' default.
TEST(StreamStart, TheHostsStreamSettingsReachEveryFullStart) {
  Rig rig({"libx264", "h264_vaapi"}, {"libx264", "h264_vaapi"});
  state::StreamSettings settings;
  settings.encoder = "vaapi";
  settings.display = ":7.0";
  settings.vaapi_device = "/dev/dri/renderD129";
  settings.width = 1024;
  settings.height = 576;
  settings.fps = 24;
  settings.bitrate_kbps = 4000;
  // Captured by reference, so a change to the local settings is what the next start reads, with no
  // further call to pass it on.
  rig.s.system.stream_settings = [&] { return std::optional<state::StreamSettings>(settings); };
  // A request with nothing but a port: size, rate and bitrate are 0 or unset, so the values in the
  // plan have to come from the host's settings.
  wire::StreamReq zeros;
  zeros.port = 5004;
  rig.start(zeros);

  struct Step {
    const char* what;
    // Edits the shared settings in place, so changes add up from step to step: the last row still
    // expects the 800 x 450 at 30 fps set by the one before.
    std::function<void(state::StreamSettings&)> change;
    std::uint32_t width, height, fps, kbps;
    const char* device;
  };
  const Step steps[] = {
      {"as set", [](state::StreamSettings&) {}, 1024, 576, 24, 4000, "/dev/dri/renderD129"},
      {"changed since",
       [](state::StreamSettings& s) {
         s.width = 800;
         s.height = 450;
         s.fps = 30;
         s.bitrate_kbps = 2500;
         s.vaapi_device = "/dev/dri/renderD130";
       },
       800, 450, 30, 2500, "/dev/dri/renderD130"},
      {"bitrate 0 in both", [](state::StreamSettings& s) { s.bitrate_kbps = 0; }, 800, 450, 30,
       state::kDefaultBitrateKbps, "/dev/dri/renderD130"},
  };
  std::size_t at = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The first row was already started above the table, so only later rows apply their change and
    // start again. After the row at index n the rig holds n + 1 jobs.
    if (at > 0) {
      step.change(settings);
      rig.start(zeros);
    }
    ASSERT_EQ(rig.jobs.size(), at + 1);
    const auto& job = rig.jobs[at++];
    const auto& r = job.plan.request;
    EXPECT_EQ(r.width, step.width);
    EXPECT_EQ(r.height, step.height);
    EXPECT_EQ(r.fps, step.fps);
    EXPECT_EQ(r.bitrate_kbps, step.kbps);
    EXPECT_EQ(r.vaapi_device, step.device);
    EXPECT_EQ(r.input, ":7.0");
    EXPECT_EQ(job.first_encoder, EncoderBackend::Vaapi);
    // The VA-API candidate's own command: its device and a real bitrate.
    process::EncodePlan plan = job.plan;
    plan.request.backend = EncoderBackend::Vaapi;
    // Works on a copy with the backend set, so the recorded job is left as it was. The value of an
    // ffmpeg option is the argument after it, hence the +1 below. In the last row both bitrates
    // are 0, yet the command must carry the settings' default, not 0k.
    const auto args = process::encode_process_args(plan);
    const auto device = std::find(args.begin(), args.end(), "-vaapi_device");
    ASSERT_NE(device, args.end());
    EXPECT_EQ(*(device + 1), step.device);
    const auto rate = std::find(args.begin(), args.end(), "-b:v");
    ASSERT_NE(rate, args.end());
    EXPECT_EQ(*(rate + 1), std::to_string(step.kbps) + "k");
  }
  // The session's shared defaults hold what was read.
  EXPECT_EQ(rig.s.defaults->get().bitrate_kbps, 0u);
  // The width is the one from the second step. The bitrate in the defaults is still 0, so the
  // fallback value goes into the resolved request and is not written back.
  EXPECT_EQ(rig.s.defaults->get().width, 800u);
}

// What the settings page stores is what a start that leaves the values unset
// encodes with: the software encoder's command line carries them.
TEST(StreamStart, ThePagesStreamSettingsReachAStartThatLeavesThemUnset) {
  Rig rig({"libx264"}, {"libx264"});
  auto st = state::AppState::create();
  core::runtime::Runtime runtime(1, 1);
  auto registry = std::make_shared<commands::Registry>();
  commands::register_stream_settings_commands(*registry);
  commands::Dispatcher dispatcher(registry, core::runtime::executor(runtime), &runtime);
  // Shared between the test and the reply hook, so the promise lives as long as either needs it. A
  // std::function must also be copyable, which a bare promise captured by value is not.
  auto done = std::make_shared<std::promise<std::string>>();
  auto answered = done->get_future();
  commands::Invoke inv;
  inv.command = "set_stream_settings";
  // Only these three fields are given; the rest of the stored settings are not checked here. The
  // reply "null" means the command returned no value and no error text.
  inv.args = R"({"cfg":{"encoder":"software","fps":30,"bitrate_kbps":5000}})";
  inv.state = st;
  inv.reply = commands::Responder("set_stream_settings", [done](bool, std::string json) { done->set_value(json); });
  ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
  // The reply may come from a runtime thread. Waiting with a bound first turns a lost reply into a
  // failed assertion; get() alone would hang.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(answered.get(), "null");
  runtime.shutdown();

  // Reads the same state object that the command wrote to, so the value travels from the page's
  // command to the encoder without a second copy made by the test.
  rig.s.system.stream_settings = [st] { return std::optional<state::StreamSettings>(st->stream_settings->get()); };
  wire::StreamReq unset;
  unset.port = 5004;
  rig.start(unset);
  ASSERT_EQ(rig.jobs.size(), 1u);
  const auto& job = rig.jobs[0];
  EXPECT_EQ(job.plan.request.fps, 30u);
  EXPECT_EQ(job.plan.request.bitrate_kbps, 5000u);
  EXPECT_EQ(job.first_encoder, EncoderBackend::Software);
  const auto args = process::encode_process_args(job.plan);
  const auto rate = std::find(args.begin(), args.end(), "-b:v");
  ASSERT_NE(rate, args.end());
  EXPECT_EQ(*(rate + 1), "5000k");
  EXPECT_NE(std::find(args.begin(), args.end(), "libx264"), args.end());
}

TEST(StreamStart, SettingsMapOntoTheStreamDefaults) {
  // The values are distinct so that two swapped fields would show. Two names differ across the
  // mapping: display becomes capture_source and vaapi_device becomes hw_device.
  state::StreamSettings s;
  s.capture = "gdigrab";
  s.encoder = "software";
  s.display = ":3.0";
  s.vaapi_device = "/dev/dri/renderD131";
  s.width = 1600;
  s.height = 900;
  s.fps = 50;
  s.bitrate_kbps = 12000;
  const HostStreamDefaults d = host_stream_defaults(s);
  EXPECT_EQ(d.capture, "gdigrab");
  EXPECT_EQ(d.encoder, "software");
  EXPECT_EQ(d.capture_source, ":3.0");
  EXPECT_EQ(d.hw_device, "/dev/dri/renderD131");
  EXPECT_EQ(d.width, 1600u);
  EXPECT_EQ(d.height, 900u);
  EXPECT_EQ(d.fps, 50u);
  EXPECT_EQ(d.bitrate_kbps, 12000u);
}

// The picture asked for is cut to the captured display and never beyond
// 8192 on a side; a size cut to the display stays even.
TEST(StreamStart, ThePictureSizeIsCappedByTheDisplayAndTheLimit) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> display;
    std::uint32_t want_w, want_h;
  };
  const Case cases[] = {
      {"16000 square on a 1920 x 1080 display", 16000, 16000, std::pair{1920u, 1080u}, 1920, 1080},
      {"16000 square, no display known", 16000, 16000, std::nullopt, 8192, 8192},
      {"smaller than the display", 1280, 720, std::pair{1920u, 1080u}, 1280, 720},
      {"wider only", 2560, 720, std::pair{1920u, 1080u}, 1920, 720},
      {"an odd display side stays even", 4000, 4000, std::pair{1367u, 769u}, 1366, 768},
      {"a display beyond the limit", 10000, 10000, std::pair{9000u, 9000u}, 8192, 8192},
  };
  for (const Case& c : cases) {
    RateAndSize rs;
    rs.width = c.w;
    rs.height = c.h;
    // Each side is cut on its own, without keeping the ratio: 2560 x 720 on a 1920 x 1080 display
    // gives 1920 x 720. On a 1367 x 769 display 4000 x 4000 is cut to the display and then brought
    // down to the even 1366 x 768. The 8192 limit still holds when the display is larger.
    cap_picture_size(rs, c.display);
    EXPECT_EQ(rs.width, c.want_w) << c.what;
    EXPECT_EQ(rs.height, c.want_h) << c.what;
  }

  // Through a start: display 0 is 1920 x 1080; a window has no display size.
  Rig rig;
  auto req = base_request();
  req.width = req.height = 16000;
  auto msgs = rig.start(req);
  ASSERT_EQ(rig.jobs.size(), 1u);
  EXPECT_EQ(rig.jobs[0].plan.request.width, 1920u);
  EXPECT_EQ(rig.jobs[0].plan.request.height, 1080u);
  // The status line shows both heights, so the viewer can see that the request was cut.
  EXPECT_NE(of<wire::Stats>(msgs)[0].value.find("1080p (requested 16000p)"), std::string::npos)
      << of<wire::Stats>(msgs)[0].value;
  // The first start added the session as view-only, which would drop the window below. This entry
  // gives it the right to choose one.
  rig.controlling();
  req.window_hwnd = 0x77;
  rig.start(req);
  ASSERT_EQ(rig.jobs.size(), 2u);
  // No display size is known for a window, so of the two caps only the limit applies and 16000
  // becomes 8192.
  EXPECT_EQ(rig.jobs[1].plan.request.width, 8192u);
  EXPECT_EQ(rig.jobs[1].plan.request.height, 8192u);
}

// "Is NVENC here" has one answer: the in-process chain here serves its
// codecs with other encoders, so ffmpeg's NVENC family is not chosen and
// the label names the encoder that runs.
TEST(StreamStart, NvencIsChosenOnlyWhereAnNvidiaEncoderServes) {
  // The result depends on the machine, so both codecs are checked first. If either is served by an
  // encoder whose name ends in _nvenc, the expectations below do not hold and the test is skipped.
  for (const auto codec : {platform::encoder::kCodecH264Guid, platform::encoder::kCodecHevcGuid}) {
    const auto serving = platform::encoder::serving_backend(codec);
    if (serving && serving->ends_with("_nvenc")) GTEST_SKIP() << "this machine has an NVIDIA encoder";
  }
  for (const char* asked : {"", "nvenc"}) {
    SCOPED_TRACE(asked);
    // ffmpeg lists the NVENC encoders but they are not among those that pass. A listing alone must
    // not lead to NVENC, even when the request asks for it by name.
    Rig rig({"h264_nvenc", "hevc_nvenc", "libx264"}, {"libx264"});
    rig.s.system.nvenc_codecs = {};  // the stream start's own answer
    auto req = base_request();
    req.encoder = asked;
    const auto msgs = rig.start(req);
    ASSERT_EQ(rig.jobs.size(), 1u);
    EXPECT_EQ(rig.jobs[0].first_encoder, EncoderBackend::Software);
    ASSERT_FALSE(rig.jobs[0].candidates.empty());
    EXPECT_EQ(rig.jobs[0].candidates[0].encoder, EncoderBackend::Software);
    const auto ev = rig.events->seen();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].second.find("\"detail\":\"Software (CPU) \u00b7 720p\""), std::string::npos) << ev[0].second;
    EXPECT_EQ(of<wire::Stats>(msgs)[0].value.find("NVENC"), std::string::npos) << of<wire::Stats>(msgs)[0].value;
    // The answer the capability probe gives is the same one.
    EXPECT_TRUE(caps::local_nvenc_codecs()().empty());
  }
}

TEST(StreamStart, MediaOverTheSessionRoute) {
  Rig rig;
  std::vector<MediaRoute> audio;
  // The first port takes the video and the second the audio. They replace the peer's ports for as
  // long as the intake gives an answer.
  rig.s.system.start_video_intake = [](const wire::StreamReq&) { return std::optional<IntakePorts>({6000, 6002}); };
  rig.s.system.start_host_audio = [&](const process::ChildScope&, const std::string&, const MediaRoute& r,
                                      const wire::StreamReq&, std::uint64_t, std::optional<std::uint32_t>) {
    audio.push_back(r);
  };
  auto req = base_request();
  req.media_over_session = true;
  // 0 means that no sound is wanted, and it must stay 0 over the session too. The first start
  // therefore expects 0, while the second, with a real audio port, gets the intake's 6002.
  req.audio_port = 0;
  rig.start(req);
  req.audio_port = 5006;
  rig.start(req);
  // Without an intake the peer's own address and ports.
  rig.s.system.start_video_intake = [](const wire::StreamReq&) { return std::optional<IntakePorts>(); };
  rig.start(req);
  ASSERT_EQ(rig.jobs.size(), 3u);
  ASSERT_EQ(audio.size(), 3u);
  // The encoder sends to the host's own intake and no longer to the peer. When the intake gives no
  // ports, the third start falls back to the peer's address and the 5004 and 5006 of the request.
  EXPECT_EQ(rig.jobs[0].plan.request.dest, "rtp://127.0.0.1:6000?pkt_size=1200");
  EXPECT_EQ(audio[0].audio_port, 0u);
  EXPECT_EQ(audio[1].audio_port, 6002u);
  EXPECT_EQ(rig.jobs[2].plan.request.dest, "rtp://192.0.2.9:5004?pkt_size=1200");
  EXPECT_EQ(audio[2].audio_port, 5006u);
}

TEST(StreamStart, EveryStartOverTheSessionOffersTheRecordingWithItsCodec) {
  Rig rig;
  std::vector<std::string> offers;
  rig.s.system.start_video_intake = [](const wire::StreamReq&) { return std::optional<IntakePorts>({6000, 6002}); };
  // Session, peer and codec are joined into one line, so a single comparison covers the arguments
  // as well as the number of offers.
  rig.s.system.offer_recording = [&](std::uint64_t sid, const std::string& peer, OutboundSender, std::string_view codec) {
    offers.push_back(std::to_string(sid) + " " + peer + " " + std::string(codec));
  };
  auto req = base_request();
  rig.start(req);  // straight to the viewer: nothing the host could record
  EXPECT_TRUE(offers.empty());
  req.media_over_session = true;
  rig.start(req);
  rig.start(req);  // a restart: the recording decides to keep what runs
  EXPECT_EQ(offers, (std::vector<std::string>{"77 peer-1 H.264", "77 peer-1 H.264"}));
}

TEST(StreamStart, ACapturedWindowsProcessIsWhoseSoundIsSent) {
  struct Row {
    std::optional<std::int64_t> window;
    std::optional<std::uint32_t> owner;  // what the window says
    std::optional<std::uint32_t> target;
  };
  // A process id of 0 counts the same as no answer: without a real owner the sound is not limited
  // to one process. The first row has an owner but no window, so that owner must not be used.
  const std::vector<Row> rows = {
      {std::nullopt, 4321, std::nullopt},
      {0x2a00007, 4321, 4321},
      {0x2a00007, 0, std::nullopt},
      {0x2a00007, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.window ? std::to_string(*row.window) : "the screen");
    Rig rig;
    // Needed because a window asked for by a view-only session is dropped before its process would
    // be looked up.
    rig.controlling();
    std::vector<std::uint64_t> asked;
    std::vector<std::optional<std::uint32_t>> targets;
    rig.s.system.window_process = [&](std::uint64_t w) {
      asked.push_back(w);
      return row.owner;
    };
    rig.s.system.start_host_audio = [&](const process::ChildScope&, const std::string&, const MediaRoute&,
                                        const wire::StreamReq&, std::uint64_t, std::optional<std::uint32_t> t) {
      targets.push_back(t);
    };
    auto req = base_request();
    req.window_hwnd = row.window;
    rig.start(req);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], row.target);
    // Without a captured window the lookup must not happen at all, not merely have its result
    // ignored.
    EXPECT_EQ(asked.size(), row.window ? 1u : 0u);
    if (row.window) {
      EXPECT_EQ(asked[0], static_cast<std::uint64_t>(*row.window));
    }
  }
}

TEST(CaptureControl, HelperRequest) {
  VideoPipelineSpec spec;
  spec.width = 1920;
  spec.height = 1080;
  spec.fps = 60;
  spec.bitrate_kbps = 9000;
  spec.display_idx = 1;
  spec.rtp_url = "rtp://127.0.0.1:5004?pkt_size=1200";
  spec.codec = VideoCodec::Av1;
  spec.encoder = EncoderBackend::Qsv;
  spec.loss_recovery = GopMode::short_gop;
  // The expected request uses short text names for codec and encoder, cuts the pkt_size query from
  // the URL and turns the loss recovery mode into two flags, of which short_gop sets just one. A
  // URL without a query passes unchanged.
  auto s = helper_capture_start(spec);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->codec, "av1");
  EXPECT_EQ(s->encoder, "qsv");
  EXPECT_EQ(s->dest, "rtp://127.0.0.1:5004");
  EXPECT_TRUE(s->short_gop);
  EXPECT_FALSE(s->intra_refresh);
  EXPECT_TRUE(s->draw_mouse);
  EXPECT_EQ(s->output_idx, 1u);
  spec.rtp_url = "rtp://127.0.0.1:5004";
  EXPECT_EQ(helper_capture_start(spec)->dest, "rtp://127.0.0.1:5004");

  for (auto family : {EncoderBackend::Vaapi, EncoderBackend::Vulkan}) {
    int opened = 0;
    HelperConnect connect;
    // Fails if it is reached, but the point is the count: an encoder family that the helper cannot
    // use has to be refused before a pipe is opened, so the error is the fixed text and not "no
    // pipe".
    connect.open_worker = [&]() -> desktop_helper::Result<desktop_helper::pipe::Pipe> {
      ++opened;
      return desktop_helper::fail(desktop_helper::ErrorKind::Other, "no pipe");
    };
    spec.encoder = family;
    auto started = start_helper_capture(spec, connect);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kUnsupportedHelperEncoder);
    EXPECT_EQ(opened, 0);
  }
}

TEST(CaptureControl, StoreStopAndNativeBitrate) {
  CaptureControl control;
  // Storing the handle also publishes the display it captures and returns a function that reads
  // the encode time. The idle handle has encoded nothing, so that function gives 0.
  auto encode = store_capture_handle(control, idle_native_handle(5000, 1));
  EXPECT_EQ(control.current_display->load(), 1u);
  ASSERT_TRUE(control.output_cell->get());
  // Three steps: get() copies the optional out of the cell, the star takes the function in it, and
  // the last pair of brackets asks that function for the current display.
  EXPECT_EQ((*control.output_cell->get())(), 1u);
  EXPECT_EQ(encode(), 0u);
  {
    std::scoped_lock hold(control.handle->mu);
    auto& local = std::get<CaptureHandle::Local>(control.handle->handle->value);
    // The native bitrate has a floor of 1 kbit/s: 0 is stored as 1, while 7000 goes through as it
    // is.
    set_native_bitrate(local, 0);
    EXPECT_EQ(local.handle.cells.control->bitrate_kbps.load(), 1u);
    set_native_bitrate(local, 7000);
    EXPECT_EQ(local.handle.cells.control->bitrate_kbps.load(), 7000u);
  }
  wire::StreamReq req;
  req.window_hwnd = 9;
  // The flag keeps the request for later live changes; the last argument is the display stored as
  // current. Below, the call with false and 3 clears the kept request and the captured window but
  // still stores display 3.
  record_live_request(control, req, true, 0);
  EXPECT_EQ(control.captured_window->get(), std::optional<std::int64_t>(9));
  EXPECT_TRUE(control.live_request);
  // A request with no running handle is not applied.
  stop_capture(control);
  clear_capture_cells(control);
  EXPECT_FALSE(control.handle->handle);
  EXPECT_FALSE(control.output_cell->get());
  req.bitrate_kbps = 100;
  // A changed bitrate alone would qualify for a live change, so the refusal comes from the missing
  // handle.
  EXPECT_FALSE(try_live_restream(control, req).restreamed);
  record_live_request(control, req, false, 3);
  EXPECT_FALSE(control.live_request);
  EXPECT_FALSE(control.captured_window->get());
  EXPECT_EQ(control.current_display->load(), 3u);
}

TEST(StreamReports, StatusLine) {
  // The arguments after the encoder are the running and requested height, the running and
  // requested rate, and the bitrate in kbit/s. A requested value appears in brackets only where it
  // differs: 60 against 120 is shown, 1080 against 1080 is not.
  EXPECT_EQ(compose_stream_stats(VideoCodec::H264, EncoderBackend::Nvenc, 1080, 1080, 60, 120, 20000).text,
            "H.264 \u00b7 NVIDIA NVENC \u00b7 1080p \u00b7 60fps (requested 120) \u00b7 20 Mbit target");
  // Mbit is rounded to the nearest whole number: 1499 gives 1 here, and 1500 gives 2 in the pieces
  // below.
  EXPECT_EQ(compose_stream_stats(VideoCodec::Hevc, EncoderBackend::Software, 720, 1080, 30, 30, 1499).text,
            "H.265 \u00b7 Software (CPU) \u00b7 720p (requested 1080p) \u00b7 30fps \u00b7 1 Mbit target");
  const auto p = compose_stream_stats(VideoCodec::Av1, EncoderBackend::Software, 720, 0, 30, 30, 1500).pieces;
  EXPECT_EQ(p.first, "AV1");
  EXPECT_EQ(p.second, "720p");
  EXPECT_EQ(p.third, "30fps");
  EXPECT_EQ(p.number, "2");
}

TEST(StreamReports, Rotation) {
  // Makes a lookup that reports the given number of quarter turns for any display name.
  const auto turned = [](std::uint32_t q) -> MonitorSettingsLookup {
    return [q](std::optional<std::string_view>) { return std::optional<platform::capture::MonitorSettings>({60, q}); };
  };
  // The override is taken modulo a full turn: 450 minus 360 leaves 90, although the display itself
  // reports no turn.
  EXPECT_EQ(display_rotation(std::nullopt, app::testing::env_of({{"KESTRUNE_HOST_ROTATE", "450"}}), turned(0)), 90u);
  // The negative text is not accepted as an override, so the display's two quarter turns decide
  // and give 180. Wrapping -90 round would have given 270.
  EXPECT_EQ(display_rotation(std::nullopt, app::testing::env_of({{"KESTRUNE_HOST_ROTATE", "-90"}}), turned(2)), 180u);
  EXPECT_EQ(display_rotation("DP-1", app::testing::env_of({}), turned(1)), 90u);
  EXPECT_EQ(display_rotation("DP-1", app::testing::env_of({}), turned(3)), 270u);
  EXPECT_EQ(display_rotation("DP-1", app::testing::env_of({}),
                             [](std::optional<std::string_view>) { return std::optional<platform::capture::MonitorSettings>(); }),
            0u);

  // A portrait primary display: 90 on the ffmpeg road, 0 on the in-process road.
  Rig ffmpeg_rig;
  ffmpeg_rig.turns = 1;
  EXPECT_EQ(of<wire::DisplayRotation>(ffmpeg_rig.start(base_request()))[0].value, 90u);
  NativeRig native_rig;
  // The same turned display as above. The in-process road expects 0, so the viewer is told of no
  // turn left for it to apply.
  native_rig.turns = 1;
  EXPECT_EQ(of<wire::DisplayRotation>(native_rig.start(native_rig.req))[0].value, 0u);
}

TEST(HostStats, EncodeTimeAndAFullQueue) {
  // Two slots, so that two unread lines are enough to fill the queue and reach the full case at
  // the end.
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(2);
  StatsSink sink("H.264 \u00b7 x", tx);
  EXPECT_FALSE(sink.offer_encode_ms(0.0f));
  // Printed with one decimal, rounded: 12.96 becomes 13.0. The false result means that the queue
  // still had room.
  EXPECT_FALSE(sink.offer_encode_ms(12.96f));
  auto msgs = drain(rx);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<wire::Stats>(msgs[0]).value, "H.264 \u00b7 x \u00b7 0.0 ms encode");
  EXPECT_EQ(std::get<wire::Stats>(msgs[1]).value, "H.264 \u00b7 x \u00b7 13.0 ms encode");

  // Replaces the base line and queues it at once; later encode times are appended to the new text.
  sink.publish_status("new line");
  EXPECT_FALSE(sink.offer_encode_ms(4.2f));
  msgs = drain(rx);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<wire::Stats>(msgs[0]).value, "new line");
  EXPECT_EQ(std::get<wire::Stats>(msgs[1]).value, "new line \u00b7 4.2 ms encode");

  // Full: nothing blocks, nothing more is queued, the line is still replaced.
  EXPECT_FALSE(sink.offer_encode_ms(1.0f));
  EXPECT_FALSE(sink.offer_encode_ms(1.0f));
  // The third offer finds both slots taken. It returns true to report the full queue, and its line
  // is dropped.
  EXPECT_TRUE(sink.offer_encode_ms(1.0f));
  sink.publish_status("after full");
  EXPECT_EQ(sink.line(), "after full");
  EXPECT_EQ(drain(rx).size(), 2u);
}

// A tick the test releases one at a time; it counts the thread's entries
// (the work of the period before is done) and its exits.
struct Ticks {
  std::mutex mu;
  std::condition_variable cv;
  // Entries into the tick, the releases given by the test, and the releases used up by the thread.
  // The thread waits inside the tick until released exceeds taken, so one release lets exactly one
  // period through.
  int entered = 0;
  int released = 0;
  int taken = 0;
  // The returned tick shares ownership of the counters, so they outlive the test body if the
  // thread is still inside a wait.
  static StatsThread::Tick tick(std::shared_ptr<Ticks> t) {
    return [t] {
      std::unique_lock hold(t->mu);
      ++t->entered;
      t->cv.notify_all();
      t->cv.wait(hold, [&] { return t->released > t->taken; });
      ++t->taken;
      t->cv.notify_all();
    };
  }
  // The thread enters tick n + 1 after finishing the work of period n, so waiting for that entry
  // proves that the work is done without a sleep. Gives false after 5 seconds instead of hanging.
  bool wait_entered(int n) {
    std::unique_lock hold(mu);
    return cv.wait_for(hold, 5s, [&] { return entered >= n; });
  }
  // Releases one period; true once the thread has taken it.
  bool release() {
    std::unique_lock hold(mu);
    ++released;
    cv.notify_all();
    return cv.wait_for(hold, 5s, [&] { return taken == released; });
  }
};

TEST(StreamReports, StatsThreadSkipsZeroAndEndsOnItsToken) {
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(16);
  auto encode_us = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto ticks = std::make_shared<Ticks>();
  StatsThread thread;
  // The encode time is still 0 for the first period, so that period must queue nothing. The text
  // and the sender are handed over for the whole life of the thread.
  thread.spawn([encode_us] { return encode_us->load(); }, "line", tx, Ticks::tick(ticks));
  ASSERT_TRUE(ticks->wait_entered(1));
  ASSERT_TRUE(ticks->release());
  ASSERT_TRUE(ticks->wait_entered(2));  // the period without an encode time is done
  // In microseconds: 4200 is shown as 4.2 ms. Stored while the thread waits in its second tick, so
  // the second period is the one that reads it.
  encode_us->store(4200);
  ASSERT_TRUE(ticks->release());
  ASSERT_TRUE(ticks->wait_entered(3));  // its line is queued
  // The thread is held in its third tick at this point. stop() therefore must not wait for it to
  // finish, or the test could never reach the release below.
  thread.stop();
  EXPECT_FALSE(thread.active());
  ASSERT_TRUE(ticks->release());
  // The period after the stop sends nothing: the thread ends at its token.
  const auto msgs = drain(rx);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<wire::Stats>(msgs[0]).value, "line \u00b7 4.2 ms encode");
}

// Under Xvfb: the real ffmpeg streams the display to a UDP port on
// 127.0.0.1, where ffprobe reads it as H.264 of the requested size.
// One bound for every wait on the real tools: far above what they need on an
// idle machine, so only a stuck tool reaches it.
constexpr auto kRealToolsBound = 120s;

TEST(StreamStart, RealFfmpegUnderXvfbReachesTheViewerPort) {
  if (!kestrune::testing::have_program("ffmpeg") || !kestrune::testing::have_program("ffprobe")) {
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  auto server = kestrune::testing::Xvfb::start();
  if (!server) GTEST_SKIP() << server.error();
  const auto dir = app::testing::test_dir();
  const auto port = kestrune::testing::free_rtp_port();
  ASSERT_NE(port, 0);
  const std::string sdp = (dir / "stream.sdp").string();
  // The session description ffprobe needs to read bare RTP: the port, and payload type 96 mapped
  // to H.264 with the 90 kHz clock of RTP video. It must match what the encoder is started with.
  kestrune::testing::write_file(sdp, "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=test\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                         std::to_string(port) +
                                         " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n");
  const std::string probe_out = (dir / "probe.txt").string();
  // exec replaces the shell, so waiting for or stopping the child acts on ffprobe itself. The
  // whitelist is needed because a description read from a file then opens the udp and rtp
  // protocols.
  auto probe = kestrune::testing::Child::spawn(
      {"sh", "-c",
       "exec ffprobe -hide_banner -v error -protocol_whitelist file,udp,rtp -show_entries "
       "stream=codec_name,width,height -of default=noprint_wrappers=1 '" + sdp + "' > '" + probe_out + "'"},
      {}, (dir / "probe.log").string());
  // Every wait below is a condition polled under one generous bound, so a
  // loaded machine only makes the test slower, never wrong.
  const auto until = std::chrono::steady_clock::now() + kRealToolsBound;
  // The stream must not begin before ffprobe listens, since UDP packets sent to an unbound port
  // are lost. The short wait_exit also paces this loop and reports a probe that ended early.
  while (!kestrune::testing::udp_port_bound(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "ffprobe did not listen";
    ASSERT_FALSE(probe.wait_exit(10ms)) << "ffprobe ended before it listened: "
                                        << kestrune::testing::read_file((dir / "probe.log").string());
  }

  process::register_resource_dir(std::nullopt);
  log::CaptureSink cap;
  StreamSession s;
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
  s.outbound = tx;
  s.sid = 5;
  s.peer = "viewer";
  auto events = std::make_shared<Events>();
  s.events = events;
  const std::string display = (*server)->display_name();
  // Answers for DISPLAY alone and reports the rest as unset, so settings in the environment of the
  // test run cannot change the road taken.
  s.system.env = [display](std::string_view name) -> std::optional<std::string> {
    if (name == "DISPLAY") return display;
    return std::nullopt;
  };
  s.system.list_displays = [] { return std::vector<capture::dxgi::OutputInfo>{}; };
  s.system.monitor_settings = [display](std::optional<std::string_view> name) {
    return platform::capture::monitor_settings(name, display);
  };
  s.system.nvenc_codecs = [] { return std::vector<VideoCodec>{}; };
  s.system.probe_ddagrab_cuda = [](std::string_view) { return false; };
  // The supervisor thread refers to this promise on the test's stack although it is detached. That
  // is why the test waits for the future before the assertions that may return early.
  std::promise<void> ended;
  auto supervisor_done = ended.get_future();
  s.system.spawn_encoder_supervisor = [&](process::FallbackJob job) {
    // The first-frame watch is the product's four seconds; here ffmpeg under
    // Xvfb on a loaded machine may need longer, and its rule has tests of its own.
    job.timing.watch = std::chrono::duration_cast<std::chrono::milliseconds>(kRealToolsBound);
    // The supervisor blocks until its encoder work ends, so it gets a thread of its own while the
    // test goes on to poll. The lambda is mutable because the job is moved out of it.
    std::thread([job = std::move(job), &ended]() mutable {
      process::run_encoder_fallback(std::move(job));
      ended.set_value();
    }).detach();
  };
  wire::StreamReq req;
  req.port = port;
  req.encoder = "software";
  req.width = 1280;
  req.height = 720;
  req.fps = 15;
  req.bitrate_kbps = 1500;
  handlers::start_stream(s, req, *platform::SocketAddress::parse("127.0.0.1:1"));

  // ffprobe ends once it has read the stream's parameters; the supervisor
  // ends once ffmpeg makes frames, or when every encoder failed, which no
  // wait can mend.
  const auto all_failed = [&] { return cap.count(log::Level::Error, process::kProcessTarget, process::kAllFailed) > 0; };
  bool probed = false;
  bool gave_up = false;
  while (!probed && !gave_up && std::chrono::steady_clock::now() < until) {
    // The timeout of the wait serves as the polling interval. The log is searched for a final
    // failure only while ffprobe is still running, so a finished probe wins over an error logged
    // at the same time.
    probed = probe.wait_exit(50ms);
    gave_up = !probed && all_failed();
  }
  const auto seen = kestrune::testing::read_file(probe_out);
  // Ends the running ffmpeg so that run_encoder_fallback can return and fulfil the promise. The
  // probe is stopped next, before the assertions, so that a failure leaves no process behind.
  s.encoders.kill_all();
  EXPECT_EQ(supervisor_done.wait_for(kRealToolsBound), std::future_status::ready);
  if (!probed) probe.stop();
  ASSERT_FALSE(gave_up) << "the encoder gave up: " << cap.dump();
  ASSERT_TRUE(probed) << "no decodable RTP within the bound: "
                      << kestrune::testing::read_file((dir / "probe.log").string());
  EXPECT_NE(seen.find("codec_name=h264"), std::string::npos) << seen;
  EXPECT_NE(seen.find("width=1280"), std::string::npos) << seen;
  EXPECT_NE(seen.find("height=720"), std::string::npos) << seen;
  const auto ev = events->seen();
  ASSERT_FALSE(ev.empty());
  EXPECT_NE(ev[0].second.find("\"detail\":\"Software (CPU) \u00b7 720p\""), std::string::npos) << ev[0].second;
}

// A switch that answered none still counts as made for that display and
// size: a restream with the same pane does not try again.
TEST(StreamStart, ASwitchThatAnsweredNoneIsNotRetried) {
  Rig rig;
  rig.controlling();
  int switches = 0;
  // Answers that nothing was switched and so gives no mode to put back, while the count shows how
  // often the start tried.
  rig.s.display_mode.switch_mode = [&switches](std::uint32_t, std::uint32_t, std::uint32_t) {
    ++switches;
    return std::optional<SavedDisplayMode>();
  };
  auto req = base_request();
  req.adapt = wire::SizePair{1024, 768};
  rig.start(req);
  rig.start(req);
  EXPECT_EQ(switches, 1);
  // Active with nothing saved is a valid state: it remembers the size that was tried, so the same
  // request is not tried again, and there is no old mode to return to. A different size below does
  // lead to a new try.
  EXPECT_TRUE(rig.s.adaptation->get().active);
  EXPECT_FALSE(rig.s.adaptation->get().saved);
  req.adapt = wire::SizePair{1280, 800};
  rig.start(req);
  EXPECT_EQ(switches, 2);
}

// The real mode switch: the stream start adapts the Xvfb screen's CRTC, and a
// session that ends while adapted is put back by its clean-up.
TEST(StreamStart, AdaptationSwitchesTheXvfbModeAndTheCleanUpPutsItBack) {
  auto server = kestrune::testing::Xvfb::start({.width = 1920, .height = 1080});
  if (!server) GTEST_SKIP() << "no Xvfb";
  const std::string name = (*server)->display_name();
  // The virtual screen must know these modes before a start can switch to them. An empty answer
  // means they were added; the one fixed text means that the server lacks RandR and leads to a
  // skip.
  const std::string added = app::testing::xrandr_add_modes(name, {{1280, 800}, {1024, 768}});
  if (added == app::testing::kNoRandrSkip) GTEST_SKIP() << added;
  ASSERT_EQ(added, "");
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  ASSERT_EQ(app::testing::xrandr_crtc_size(name), Size(std::pair(1920u, 1080u)));

  log::CaptureSink logs;
  Rig rig;
  rig.controlling();
  // Bound to the test server's name and copied into both hooks, so switching and reverting act on
  // the same virtual screen.
  const auto modes = display_mode::x11_mode_system(name);
  rig.s.display_mode.switch_mode = [modes](std::uint32_t d, std::uint32_t w, std::uint32_t h) {
    return display_mode::switch_host_mode(d, w, h, modes);
  };
  rig.s.display_mode.revert_mode = [modes](const SavedDisplayMode& m) { display_mode::revert_host_mode(m, modes); };
  auto req = base_request();
  req.adapt = wire::SizePair{1280, 800};
  rig.start(req);
  EXPECT_EQ(app::testing::xrandr_crtc_size(name), Size(std::pair(1280u, 800u))) << logs.dump();
  rig.start(req);
  // Counts the log over both starts: the second, with the same size, leaves the mode alone.
  EXPECT_EQ(logs.count(log::Level::Info, display_mode::kDisplayModeTarget, display_mode::kSwitchedLog), 1u);
  EXPECT_EQ(app::testing::xrandr_crtc_size(name), Size(std::pair(1280u, 800u)));
  // First way back: a start without the size restores 1920 x 1080. The session is then adapted
  // again, to try the second way.
  req.adapt.reset();
  rig.start(req);
  EXPECT_EQ(app::testing::xrandr_crtc_size(name), Size(std::pair(1920u, 1080u))) << logs.dump();

  req.adapt = wire::SizePair{1024, 768};
  rig.start(req);
  ASSERT_EQ(app::testing::xrandr_crtc_size(name), Size(std::pair(1024u, 768u))) << logs.dump();
  {
    // Only the session id and the shared adaptation state are handed over. The guard does its work
    // when the block ends, so the size is read after the closing brace.
    SessionCleanupParts parts;
    parts.sid = rig.s.sid;
    parts.display_mode = rig.s.adaptation;
    SessionCleanup guard(std::move(parts));
  }
  EXPECT_EQ(app::testing::xrandr_crtc_size(name), Size(std::pair(1920u, 1080u))) << logs.dump();
  EXPECT_TRUE(logs.contains(log::Level::Info, display_mode::kDisplayModeTarget, display_mode::kRevertedLog,
                            {{"w", 1920}, {"h", 1080}}))
      << logs.dump();
  // The saved mode is taken out as it is restored, so a second clean-up would find nothing to put
  // back.
  EXPECT_FALSE(rig.s.adaptation->get().saved);
}

}  // namespace
}  // namespace kestrune::app::host

namespace kestrune::app::host {
namespace {

// The display settings as RandR reports them on a real X server.
TEST(StreamReports, MonitorSettingsOnXvfb) {
  auto server = kestrune::testing::Xvfb::start();
  if (!server) GTEST_SKIP() << server.error();
  const std::string display = (*server)->display_name();
  const auto primary = platform::capture::monitor_settings(std::nullopt, display);
  ASSERT_TRUE(primary) << "the primary monitor's settings could not be read";
  EXPECT_EQ(primary->quarter_turns, 0u);
  // An unknown output name gives no answer instead of the primary's settings, and so does a
  // display with no server behind it.
  EXPECT_FALSE(platform::capture::monitor_settings("NO-SUCH-OUTPUT", display));
  EXPECT_FALSE(platform::capture::monitor_settings(std::nullopt, std::string(":9999")));
  // Joins the rotation rule to the real lookup: with no override in the environment, the unturned
  // virtual screen gives 0.
  EXPECT_EQ(display_rotation(std::nullopt, app::testing::env_of({}),
                             [&](std::optional<std::string_view> n) { return platform::capture::monitor_settings(n, display); }),
            0u);
}

}  // namespace
}  // namespace kestrune::app::host
