// The host's sound to the viewer: which capture a start takes, on a system
// that records what it is asked (real placeholder children where a child
// must be listed), and the whole chain on a private PulseAudio server that
// each test starts, with real ffmpeg sending RTP to a UDP port on 127.0.0.1
// that the test reads and decodes with libopus.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/host/audio_redirect.hpp"
#include "app/host/host_audio.hpp"
#include "app/process/owned_child.hpp"
#include "common/testing/child.hpp"
#include "common/testing/proc.hpp"
#include "common/testing/process.hpp"
#include "common/testing/pulse_server.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/audio.hpp"

namespace kestrune::app::host {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace loopback = core::audio::loopback;
namespace log = core::log;
namespace wire = core::service::wire;

// --- Shared helpers ------------------------------------------------------------

shell::AppHandle hostsnd_app(const std::string& home) {
  shell::AppHandle app;
  // The lambda holds its own copy of the folder and reports every other variable as unset, so
  // paths come from the scratch folder and not from the settings of whoever runs the tests.
  app.env = [home](std::string_view var) -> std::optional<std::string> {
    if (var == core::fs::kHomeRootEnv) return home;
    return std::nullopt;
  };
  return app;
}

void hostsnd_write_config(const shell::AppHandle& app, const std::string& json) {
  // The path goes through the app's own environment, so the file lands under the scratch home.
  // That folder starts out without a config directory, hence the create_directories before the
  // write.
  const auto path = core::fs::data_file_path(core::fs::config_dir(app.env), core::config::kConfigFileName);
  stdfs::create_directories(path.parent_path());
  kestrune::testing::write_file(path.string(), json);
}

// Takes the absence of a readable process entry as the proof that the child ended. A pid of 0
// stands for an encoder that did not start in these tests, so callers check for it first where it
// matters.
bool hostsnd_gone(std::uint32_t pid) { return !kestrune::testing::proc_stat(static_cast<int>(pid)); }

// The condition is tested before the clock, so one that already holds succeeds even at a limit of
// zero, and a slow last check may overrun the limit. Tests also use it the other way round:
// EXPECT_FALSE around it shows that something did not happen during the whole limit.
template <class F>
bool hostsnd_eventually(F condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A placeholder encoder: a real child with a standard input pipe.
std::optional<process::AudioChild> hostsnd_placeholder_encoder() {
  // sleep does not read its input and outlives any case here, so the child stays alive until it is
  // killed, whatever happens to the pipe.
  process::PipedSpec spec;
  spec.program = "sleep";
  spec.args = {"1000"};
  auto started = process::spawn_piped(spec, true);
  if (!started) return std::nullopt;
  process::OwnedChild guard = std::move(started).value();
  // The pipe end is taken out of the guard before the guard itself is moved on. As a separate
  // member of AudioChild it can be closed on its own while the child is still owned.
  platform::OwnedFd input = std::move(guard.get().input);
  return process::AudioChild{std::move(guard), std::move(input)};
}

// --- Which capture a start takes -----------------------------------------------

struct HostsndRecord {
  // Session id, wish for silence and channel count, in the order the redirect receives them; the
  // checks below read them by position.
  std::vector<std::tuple<std::uint64_t, bool, std::uint32_t>> silent_calls;
  int deferred_mutes = 0;
  // The sink each format query named; an empty optional means the redirect held no sink.
  std::vector<std::optional<std::string>> mix_queries;
  std::vector<PcmEncoderSpec> encoders;
  std::vector<core::pipeline::ArgList> spawns;
  // Counts the capture bodies handed over for a thread of their own. None of them is run in this
  // record's test.
  int pumps = 0;
};

// One row of the table: what is set up, then what must come out. With neither encoder nor device
// set, nothing may be sent. With both set, the encoder was asked for and failed, and ffmpeg's own
// capture took its place.
struct HostsndCase {
  std::string name;
  std::string config;  // config.json; empty: none
  wire::StreamReq request;
  std::uint16_t port = 5004;
  bool deferred = false;                          // what the redirect answers
  std::optional<std::string> sink;                // the redirect's sink
  // The default answer matches mix_f32 in the table below, so a row that says nothing about the
  // mix expects that encoder.
  Result<loopback::MixFormat, std::string> mix = loopback::MixFormat{48000, 2, loopback::SampleFormat::F32le};
  bool encoder_starts = true;
  bool ipv6 = false;
  // Expected.
  bool want_silent = false;
  // Channel count, not an enum value: 2 for stereo, 6 for 5.1. It is compared with what the
  // redirect was told and, where ffmpeg captures by itself, with its -ac argument.
  std::uint32_t layout = 2;
  std::optional<PcmEncoderSpec> encoder;  // path 2
  std::optional<std::string> device;      // path 3
};

wire::StreamReq hostsnd_request() {
  wire::StreamReq r;
  // Set explicitly because a start without the viewer's wish for sound sends nothing; the row for
  // a viewer that wants none clears it again.
  r.transmit_audio = true;
  return r;
}

std::vector<HostsndCase> hostsnd_cases() {
  std::vector<HostsndCase> out;
  // The two numbers after the rate are the channels captured and the channels wanted. They are
  // equal here and differ in the 7.1 row, where 8 come in and 2 go out.
  const PcmEncoderSpec mix_f32{"/x/ffmpeg", "f32le", 48000, 2, 2, "rtp://127.0.0.1:5004"};
  {
    HostsndCase c{.name = "no audio port, a silent host wanted: the wish and the deferred mute, no child"};
    c.request = hostsnd_request();
    c.request.mute_host = true;
    // Port 0 stands for a viewer without an audio port. The row expects no capture at all, yet the
    // redirect must still hear the wish and the deferred mute must still run.
    c.port = 0;
    c.deferred = true;
    c.want_silent = true;
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "the host switched sound off and the request is in game mode: sent"};
    c.config = R"({"transmit_audio": false})";
    c.request = hostsnd_request();
    // Game mode outweighs the host's own switch. It does not outweigh the viewer's: the row below
    // that clears transmit_audio keeps game mode on and still expects nothing.
    c.request.game_mode = true;
    c.encoder = mix_f32;
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "the host switched sound off: nothing sent"};
    c.config = R"({"transmit_audio": false})";
    c.request = hostsnd_request();
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "the viewer wants no sound, even in game mode: nothing sent"};
    c.request = hostsnd_request();
    c.request.transmit_audio = false;
    c.request.game_mode = true;
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "the settings ask for a silent host: the wish goes on"};
    // Here the setting alone asks for silence, since the request leaves mute_host as it was; the
    // next silent row but one asks through the request instead.
    c.config = R"({"mute_host_audio": true})";
    c.request = hostsnd_request();
    c.want_silent = true;
    c.encoder = mix_f32;
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "' LoopBack ' is the whole mix"};
    // Blanks around the word and its letter case must not matter, otherwise this would be taken
    // for a source name and reach ffmpeg as a device.
    c.config = R"({"audio_input": " LoopBack "})";
    c.request = hostsnd_request();
    c.encoder = mix_f32;
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "a named source is read by ffmpeg from the sound server"};
    c.config = R"({"audio_input": "  alsa_input.usb-mic  "})";
    c.request = hostsnd_request();
    c.device = "alsa_input.usb-mic";
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "a named source while the silent host's sink holds: that sink's mix"};
    c.config = R"({"audio_input": "alsa_input.usb-mic"})";
    c.request = hostsnd_request();
    c.request.mute_host = true;
    c.want_silent = true;
    // A sink held by the redirect wins over the configured source name: the row expects an encoder
    // fed from that sink and no device, although the settings name a microphone.
    c.sink = "kestrune_host_silent";
    c.encoder = mix_f32;
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "a 24-bit output: ffmpeg reads the default monitor"};
    c.request = hostsnd_request();
    // The format query fails before any encoder can be described, so the row leaves the encoder
    // unset and expects only ffmpeg's own capture.
    c.mix = err(std::string("unsupported loopback bit depth 24"));
    c.device = std::string(kDefaultMonitorSource);
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "an encoder that cannot start: ffmpeg reads the default monitor"};
    c.request = hostsnd_request();
    c.encoder_starts = false;
    c.encoder = mix_f32;  // asked for, then given up
    // Both expectations are set on purpose: one encoder attempt with the usual spec, then one
    // ffmpeg that captures by itself, and no pump thread for the encoder that did not start.
    c.device = std::string(kDefaultMonitorSource);
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "surround 7.1 in the settings, stereo asked: stereo"};
    c.config = R"({"audio_layout": "surround71"})";
    c.request = hostsnd_request();
    // The output really has eight channels. They are all captured, so the spec says 8, and the
    // encoder is asked to bring them down to the 2 the request wants.
    c.mix = loopback::MixFormat{44100, 8, loopback::SampleFormat::S16le};
    c.encoder = PcmEncoderSpec{"/x/ffmpeg", "s16le", 44100, 8, 2, "rtp://127.0.0.1:5004"};
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "5.1 asked, 7.1 in the settings: 5.1"};
    c.config = R"({"audio_layout": "surround71", "audio_input": "some.source"})";
    c.request = hostsnd_request();
    c.request.audio_layout = wire::ChannelLayout::surround51;
    // The request asks for 6 channels and the settings for 8, and 6 is used. In the row above 2
    // against 8 gives 2, so the larger setting does not raise what the viewer asked for.
    c.layout = 6;
    c.device = "some.source";
    out.push_back(c);
  }
  {
    HostsndCase c{.name = "an IPv6 viewer: the address in brackets"};
    c.request = hostsnd_request();
    c.ipv6 = true;
    // Without brackets the colons of an IPv6 address could not be told from the one before the
    // port.
    c.encoder = PcmEncoderSpec{"/x/ffmpeg", "f32le", 48000, 2, 2, "rtp://[::1]:5004"};
    out.push_back(c);
  }
  return out;
}

// Every row gets its own home folder, record, system and child group, so no setting or child
// carries over to the next. The fakes capture the record and the row by reference, which holds
// because the start returns before either goes out of scope.
TEST(HostAudioPaths, EachStartTakesTheCaptureItsSettingsAndRequestAsk) {
  for (const auto& c : hostsnd_cases()) {
    SCOPED_TRACE(c.name);
    const std::string home = kestrune::testing::scratch_dir("hostsnd-paths");
    auto app = hostsnd_app(home);
    if (!c.config.empty()) hostsnd_write_config(app, c.config);
    HostsndRecord rec;
    HostAudioSystem sys;
    sys.set_host_silent = [&](std::uint64_t sid, bool want, std::uint32_t layout) {
      rec.silent_calls.emplace_back(sid, want, layout);
      // This answer decides the later step: true means the mute must wait, and then exactly one
      // call of apply_deferred_mute is expected; false means none.
      return c.deferred;
    };
    sys.current_sink_id = [&] { return c.sink; };
    sys.apply_deferred_mute = [&] {
      // Only after the capture was started.
      EXPECT_EQ(rec.encoders.size() + rec.spawns.size() > 0, c.encoder.has_value() || c.device.has_value());
      ++rec.deferred_mutes;
    };
    sys.mix_format = [&](const std::optional<std::string>& sink) {
      rec.mix_queries.push_back(sink);
      return c.mix;
    };
    sys.start_encoder = [&](const PcmEncoderSpec& s) -> std::optional<process::AudioChild> {
      rec.encoders.push_back(s);
      if (!c.encoder_starts) return std::nullopt;
      return hostsnd_placeholder_encoder();
    };
    sys.spawn = [&](const process::ChildScope&, const std::string& program, const core::pipeline::ArgList& args) {
      EXPECT_EQ(program, "/x/ffmpeg");
      rec.spawns.push_back(args);
      // Reports success without starting a process, so for rows with a device the argument list is
      // the only trace of the capture.
      return Result<void, std::string>();
    };
    // No row names a target process, so the answer plays no part in choosing the path here; a
    // separate test below covers it.
    sys.process_loopback_supported = [] { return false; };
    // The pump is not run here: its body is dropped, which closes its encoder's input.
    sys.run_thread = [&](std::function<void()>) { ++rec.pumps; };

    process::ChildGroup group;
    // In order: the scope that owns the children, the ffmpeg program, the app, the destination,
    // the request, the session id 77 and no target process.
    HostAudioStart start{group.scope(), "/x/ffmpeg", app, platform::SocketAddress::loopback_v4(c.port),
                         c.request, 77, std::nullopt};
    if (c.ipv6) start.destination = platform::SocketAddress::loopback_v6(c.port);
    handlers::start_host_audio(start, sys);

    // Stops the test when the count is wrong, because the next three lines read the first entry.
    ASSERT_EQ(rec.silent_calls.size(), 1u) << "the wish goes to the redirect at every start";
    EXPECT_EQ(std::get<0>(rec.silent_calls[0]), 77u);
    EXPECT_EQ(std::get<1>(rec.silent_calls[0]), c.want_silent);
    EXPECT_EQ(std::get<2>(rec.silent_calls[0]), c.layout);
    EXPECT_EQ(rec.deferred_mutes, c.deferred ? 1 : 0);
    if (c.encoder) {
      ASSERT_EQ(rec.encoders.size(), 1u);
      const auto& e = rec.encoders[0];
      EXPECT_EQ(e.format, c.encoder->format);
      EXPECT_EQ(e.rate, c.encoder->rate);
      EXPECT_EQ(e.channels, c.encoder->channels);
      EXPECT_EQ(e.wanted_channels, c.encoder->wanted_channels);
      EXPECT_EQ(e.url, c.encoder->url);
      EXPECT_EQ(e.ffmpeg, "/x/ffmpeg");
      ASSERT_EQ(rec.mix_queries.size(), 1u);
      // The sink the redirect reported must be the one whose format is asked for; asking about the
      // default output instead could give a format that does not fit the captured sound.
      EXPECT_EQ(rec.mix_queries[0], c.sink);
      // A pump without an encoder would have nowhere to write, so it is expected only when the
      // encoder did start.
      EXPECT_EQ(rec.pumps, c.encoder_starts ? 1 : 0);
    } else {
      EXPECT_TRUE(rec.encoders.empty());
      EXPECT_EQ(rec.pumps, 0);
    }
    if (c.device) {
      ASSERT_EQ(rec.spawns.size(), 1u);
      const auto& a = rec.spawns[0];
      // The input side of the command line must come first and in this order, because ffmpeg
      // applies options to the input or output that follows them.
      const core::pipeline::ArgList head = {"-hide_banner", "-loglevel", "error", "-f", "pulse", "-i", *c.device};
      // The slice in the next line would run past the end of a shorter list.
      ASSERT_GE(a.size(), head.size());
      EXPECT_EQ(core::pipeline::ArgList(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
      const auto ac = std::find(a.begin(), a.end(), "-ac");
      ASSERT_NE(ac, a.end());
      // Asks ffmpeg for the chosen channel count: 6 in the 5.1 row, 2 in the others that capture
      // this way.
      EXPECT_EQ(*(ac + 1), std::to_string(c.layout));
      // The output comes last. After a failed encoder it must be the same address the encoder was
      // given, so the viewer's port does not change.
      EXPECT_EQ(a.back(), c.encoder ? c.encoder->url : "rtp://127.0.0.1:5004");
    } else {
      EXPECT_TRUE(rec.spawns.empty());
    }
    // Ends the placeholder encoder of this row, which would otherwise sleep on beside the
    // following ones.
    group.kill_all();
  }
}

// The two functions answer separately. "wasapi" and "LOOPBACK" count as the whole mix, yet the
// device function hands them back trimmed and with their letter case kept; only a blank input
// turns into the default monitor. "loopback2" shows that the whole word must match and not just
// its start.
TEST(HostAudioPaths, SourceNamesAndTheWholeMixWords) {
  struct Row {
    std::string input;
    bool whole_mix;
    std::string device;
  };
  const std::vector<Row> rows = {
      {"", true, "@DEFAULT_MONITOR@"},
      {"   \t", true, "@DEFAULT_MONITOR@"},
      {"wasapi", true, "wasapi"},
      {" LoopBack ", true, "LoopBack"},
      {"LOOPBACK", true, "LOOPBACK"},
      {"loopback2", false, "loopback2"},
      {"alsa_input.pci-0000_00_1f.3.analog-stereo", false, "alsa_input.pci-0000_00_1f.3.analog-stereo"},
      {" Microphone (USB) ", false, "Microphone (USB)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("'" + r.input + "'");
    EXPECT_EQ(uses_wasapi_loopback(r.input), r.whole_mix);
    EXPECT_EQ(ffmpeg_audio_device(r.input), r.device);
  }
}

TEST(HostAudioPaths, ASurroundStreamIsSaidOnceAndAFailingSpawnLeavesTheStreamSilent) {
  log::CaptureSink logs;
  const std::string home = kestrune::testing::scratch_dir("hostsnd-surround");
  auto app = hostsnd_app(home);
  // A named source leads straight to ffmpeg's own capture, so only spawn needs a fake here.
  hostsnd_write_config(app, R"({"audio_layout": "surround71", "audio_input": "src"})");
  HostAudioSystem sys;
  int spawns = 0;
  sys.spawn = [&](const process::ChildScope&, const std::string&, const core::pipeline::ArgList&) {
    ++spawns;
    return Result<void, std::string>(err(std::string("/x/ffmpeg failed to start: No such file")));
  };
  process::ChildGroup group;
  auto req = hostsnd_request();
  req.audio_layout = wire::ChannelLayout::surround71;
  handlers::start_host_audio({group.scope(), "/x/ffmpeg", app, platform::SocketAddress::loopback_v4(5004), req, 1,
                              std::nullopt},
                             sys);
  EXPECT_EQ(spawns, 1) << "never retried";
  // Settings and request both say 7.1, which triggers the warning. It must come once for the
  // start, even though the spawn then fails as well.
  EXPECT_EQ(logs.count(log::Level::Warn, "kestrune_app::host::handlers", kSurroundNotSentLog), 1u) << logs.dump();
}

TEST(HostAudioPaths, TheSpawnFailureNamesTheProgramAndTheSystemsText) {
  process::ChildGroup group;
  auto r = spawn_in_job(group.scope(), "/nonexistent/ffmpeg-hostsnd", {"-version"});
  ASSERT_FALSE(r.ok());
  // rfind from position 0 that returns 0 is a test for the beginning. The size check after it
  // makes sure that some reason from the system follows the prefix.
  EXPECT_EQ(r.error().rfind("/nonexistent/ffmpeg-hostsnd failed to start: ", 0), 0u) << r.error();
  EXPECT_GT(r.error().size(), std::string("/nonexistent/ffmpeg-hostsnd failed to start: ").size());
}

// --- One application's capture thread, on the simulation -------------------------

namespace pa = platform::audio;
using SimOp = platform::sim::SimAudio::Op;

core::audio::AudioHost hostsnd_sim_host(platform::sim::SimAudio& sim) {
  auto host = core::audio::os_audio_host();
  // Only the system behind the usual host is swapped. The host keeps a plain pointer, so the
  // simulation must outlive every thread that uses the host.
  host.system = &sim;
  return host;
}

// Everything the thread made is released and its encoder's input closed.
void hostsnd_expect_released(const platform::sim::SimAudio& sim, const platform::OwnedFd& reader) {
  EXPECT_EQ(sim.live_clients(), 0u);
  EXPECT_EQ(sim.live_events(), 0u);
  EXPECT_EQ(sim.started_clients(), 0u);
  // Each capture thread must undo its own audio setup; a failing step that returned early would
  // leave the two counts apart.
  EXPECT_EQ(sim.thread_inits(), sim.thread_uninits());
  std::uint8_t buf[65536];
  ssize_t n = 0;
  // Sound written before the failure may still be in the pipe and is read away first. Only then
  // does read return 0, and only once the last write end is closed.
  while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the encoder's input is still open";
}

// Each row makes one simulated call fail and expects its text in a single warning. The steps are
// listed in roughly the order the capture reaches them, so later rows also prove that what earlier
// steps made is released. Activation appears twice: a timeout has a text of its own without the
// system's message, other codes carry the message.
TEST(HostAudioOneApplication, EachFailingStepEndsTheThreadWithItsTextAndReleasesAll) {
  struct Row {
    SimOp op;
    std::uint32_t code;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {SimOp::ActivateProcessLoopback, 6, std::string(kActivationResultLabel) + "boom"},
      {SimOp::ActivateProcessLoopback, pa::kTimedOutCode, std::string(kActivationWaitFailed)},
      {SimOp::CreateEvent, 1, std::string(kCreateEventLabel) + "boom"},
      {SimOp::Initialize, 1, std::string(kProcessInitializeLabel) + "boom"},
      {SimOp::SetEventHandle, 1, std::string(kSetEventHandleLabel) + "boom"},
      {SimOp::CaptureService, 1, std::string(kProcessGetServiceLabel) + "boom"},
      {SimOp::Start, 1, std::string(kProcessStartLabel) + "boom"},
      {SimOp::NextPacketSize, 1, "GetNextPacketSize" + std::string(kProcessDrainLabel) + "boom"},
      {SimOp::GetBuffer, 1, "GetBuffer" + std::string(kProcessDrainLabel) + "boom"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    log::CaptureSink logs;
    platform::sim::SimAudio sim;
    sim.fail(row.op, pa::Error::other(row.code, "boom"));
    // Data waits, so the first wait ends at once.
    sim.script({platform::sim::SimPacket::of_data(Bytes(480 * 8, 1), 480)});
    auto pipe = platform::make_pipe();
    ASSERT_TRUE(pipe);
    // Runs on the test's own thread, which works because the failing step makes it return. The
    // write end is moved in, so closing it is the callee's job.
    handlers::process_loopback_thread(std::move(pipe->write), 4321, hostsnd_sim_host(sim));
    ASSERT_TRUE(logs.contains(log::Level::Warn, "kestrune_app::host::handlers",
                              std::string(kProcessCaptureEndedLog) + row.expected, {{"pid", "4321"}}))
        << logs.dump();
    hostsnd_expect_released(sim, pipe->read);
  }
}

TEST(HostAudioOneApplication, ItsPacketsGoToTheEncoderUntilTheEncoderIsGone) {
  log::CaptureSink logs;
  platform::sim::SimAudio sim;
  Bytes data(480 * 8);
  // The step of 7 is odd, so the pattern runs through all 256 byte values before it repeats; a
  // lost or shifted byte then shows in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The gap carries no frames and must add no bytes to the encoder's input. The silent packet has
  // no data of its own either, but must arrive as zeros to keep the sound in time.
  sim.script({platform::sim::SimPacket::of_data(data, 480), platform::sim::SimPacket::silent(240),
              platform::sim::SimPacket::gap(), platform::sim::SimPacket::of_data(data, 480)});
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  std::atomic<bool> done{false};
  // The lambda owns the write end and has to be mutable to pass it on; the test must keep no copy,
  // or the pipe would not close when the thread ends.
  std::thread t([&, w = std::move(pipe->write)]() mutable {
    handlers::process_loopback_thread(std::move(w), 99, hostsnd_sim_host(sim));
    done = true;
  });
  // Two data packets and the silence between them, as zeros.
  const std::size_t want = data.size() * 2 + 240 * 8;
  Bytes got;
  std::uint8_t buf[8192];
  // A read may return any part of what was written, so the pieces are joined until the whole
  // length is there. An early end breaks out and shows up in the size check.
  while (got.size() < want) {
    const auto n = ::read(pipe->read.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ASSERT_EQ(got.size(), want);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  // Bytes 3840 to 5759 are the silence; the second data packet has to start exactly at 5760.
  EXPECT_TRUE(std::all_of(got.begin() + 3840, got.begin() + 3840 + 1920, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 3840 + 1920));
  const auto inits = sim.initialize_calls();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].endpoint_id, "process:99");
  EXPECT_EQ(inits[0].mode, pa::ShareMode::Shared);
  EXPECT_EQ(inits[0].flags, pa::kStreamFlagLoopback | pa::kStreamFlagEventCallback);
  EXPECT_EQ(inits[0].buffer_duration, 0);
  EXPECT_EQ(inits[0].format, pa::process_loopback_format());
  EXPECT_EQ(sim.process_loopbacks(), std::vector<std::uint32_t>{99});

  // The encoder goes; the thread notices at its next write and ends quietly.
  EXPECT_FALSE(done);
  // The read end is closed before another packet is scripted, so the next write is certain to meet
  // a broken pipe. The closing alone would not wake a thread that waits for sound.
  pipe->read.reset();
  sim.script({platform::sim::SimPacket::of_data(data, 480)});
  EXPECT_TRUE(hostsnd_eventually([&] { return done.load(); }, 10s));
  t.join();
  // An encoder that went away is the normal end of a stream and, unlike the failing steps above,
  // must leave no warning.
  EXPECT_TRUE(logs.of_target("kestrune_app::host::handlers").empty()) << logs.dump();
  EXPECT_EQ(sim.live_clients(), 0u);
  EXPECT_EQ(sim.live_events(), 0u);
}

// Three starts through one lambda, which reads the flags by reference: a working encoder, one that
// cannot start, and a system without support. The fake mix answers 44100 and s16le, unlike the
// fixed 48000 and f32le of a single application, so the format of each spec tells which path asked
// for it.
TEST(HostAudioOneApplication, AWindowStreamStartsOneEncoderAtTheFixedFormatAndSaysSo) {
  log::CaptureSink logs;
  const std::string home = kestrune::testing::scratch_dir("hostsnd-one-app");
  auto app = hostsnd_app(home);
  HostAudioSystem sys;
  std::vector<PcmEncoderSpec> encoders;
  int threads = 0;
  int mixes = 0;
  bool supported = true;
  bool encoder_starts = true;
  sys.process_loopback_supported = [&] { return supported; };
  sys.start_encoder = [&](const PcmEncoderSpec& s) -> std::optional<process::AudioChild> {
    encoders.push_back(s);
    if (!encoder_starts) return std::nullopt;
    return hostsnd_placeholder_encoder();
  };
  sys.mix_format = [&](const std::optional<std::string>&) -> Result<loopback::MixFormat, std::string> {
    ++mixes;
    return loopback::MixFormat{44100, 2, loopback::SampleFormat::S16le};
  };
  sys.run_thread = [&](std::function<void()>) { ++threads; };
  // The settings ask for 7.1 while the request stays stereo; the capture of one application is
  // expected to have two channels on both sides of the encoder.
  hostsnd_write_config(app, R"({"audio_layout": "surround71"})");
  auto req = hostsnd_request();
  process::ChildGroup group;
  auto start = [&] {
    handlers::start_host_audio(
        {group.scope(), "/x/ffmpeg", app, platform::SocketAddress::loopback_v4(5004), req, 3, 777}, sys);
  };

  start();
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(encoders[0].format, "f32le");
  EXPECT_EQ(encoders[0].rate, 48000u);
  EXPECT_EQ(encoders[0].channels, 2u);
  EXPECT_EQ(encoders[0].wanted_channels, 2u);
  EXPECT_EQ(mixes, 0) << "the whole mix is not asked for";
  EXPECT_EQ(threads, 1);
  EXPECT_TRUE(logs.contains(log::Level::Info, "kestrune_app::host::handlers", kProcessLoopbackLog, {{"pid", "777"}}));
  group.kill_all();

  // An encoder that cannot start: the whole mix, without a record.
  encoder_starts = false;
  encoders.clear();
  logs.clear();
  start();
  // The first attempt is for the one application at its fixed format, the second for the whole
  // mix. The mix counter was still 0 after the first start, so it must now be exactly 1.
  ASSERT_EQ(encoders.size(), 2u);
  EXPECT_EQ(encoders[1].format, "s16le");
  EXPECT_EQ(mixes, 1);
  // The record that one application is captured belongs to a successful start only, so a failed
  // attempt must not write it.
  EXPECT_TRUE(logs.of_target("kestrune_app::host::handlers").empty()) << logs.dump();

  // No server to ask: said once, then the whole mix.
  supported = false;
  encoder_starts = true;
  encoders.clear();
  start();
  // One attempt instead of two: without support the fixed format is not even tried.
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(encoders[0].format, "s16le");
  EXPECT_EQ(logs.count(log::Level::Info, "kestrune_app::host::handlers", kProcessLoopbackUnavailableLog), 1u);
  group.kill_all();
}

// --- On PulseAudio with real ffmpeg -------------------------------------------------

const std::string kHostsndFloat = "rate=48000 format=float32le channels=2";

// A UDP port on 127.0.0.1 that the RTP goes to.
class HostsndRtpPort {
 public:
  HostsndRtpPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so bind picks a free one and getsockname reads it back. Tests running
    // side by side therefore do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // recv gives up after 100 ms, which lets the receive loop look at the clock when nothing
    // arrives. A receive may thus last up to that much longer than its span.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Asks for 4 MiB, because packets keep arriving while the test decodes or waits for something
    // else. The system may grant less.
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~HostsndRtpPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  struct Packet {
    std::uint8_t payload_type = 0;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> payload;
  };
  // What arrives within `span`.
  std::vector<Packet> receive_for(std::chrono::milliseconds span) {
    std::vector<Packet> out;
    const auto until = std::chrono::steady_clock::now() + span;
    std::uint8_t buf[2048];
    while (std::chrono::steady_clock::now() < until) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      // Covers both a timeout, where recv returns -1, and a datagram shorter than the fixed
      // 12-byte RTP header.
      if (n < 12) continue;
      // The top two bits hold the RTP version; anything but 2 is ignored.
      if ((buf[0] >> 6) != 2) continue;
      // The low four bits count the extra source entries of 4 bytes each. A first byte of 0x80
      // means none and no extension, so the payload starts at 12.
      std::size_t at = 12 + 4u * (buf[0] & 0x0f);
      if ((buf[0] & 0x10) && static_cast<std::size_t>(n) >= at + 4) {
        // An extension has a 4-byte head whose last two bytes give its length in 32-bit words.
        // With a length of 1 the payload moves from 12 to 20.
        at += 4 + 4u * ((buf[at + 2] << 8) | buf[at + 3]);
      }
      // The header's own lengths may point past what was received; such a packet is dropped before
      // its payload is copied.
      if (static_cast<std::size_t>(n) < at) continue;
      Packet p;
      // The top bit is the marker, not part of the type, so it is masked off.
      p.payload_type = buf[1] & 0x7f;
      p.seq = static_cast<std::uint16_t>((buf[2] << 8) | buf[3]);
      p.timestamp = (std::uint32_t{buf[4]} << 24) | (std::uint32_t{buf[5]} << 16) | (std::uint32_t{buf[6]} << 8) | buf[7];
      p.payload.assign(buf + at, buf + n);
      out.push_back(std::move(p));
    }
    return out;
  }
  // Throws away what is queued in the socket and what is still on its way, so that a receive right
  // after it sees only packets sent from then on.
  void drain() { (void)receive_for(150ms); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The left channel of the decoded packets, 48 kHz.
std::vector<float> hostsnd_decode(const std::vector<HostsndRtpPort::Packet>& packets) {
  int error = 0;
  // A fresh decoder for each call. Opus carries state from packet to packet, so callers pass
  // everything received since the start, in order, and cut out the part they want afterwards.
  OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  std::vector<float> left;
  if (!dec) return left;
  // 5760 frames are 120 ms at 48 kHz, the longest an Opus packet can be, times two channels.
  std::vector<float> pcm(5760 * 2);
  for (const auto& p : packets) {
    const int frames = opus_decode_float(dec, p.payload.data(), static_cast<opus_int32>(p.payload.size()), pcm.data(),
                                         5760, 0);
    // Samples are interleaved, so the left channel is every second value. A decoding error gives a
    // negative count and adds nothing.
    for (int i = 0; i < frames; ++i) left.push_back(pcm[2 * static_cast<std::size_t>(i)]);
  }
  opus_decoder_destroy(dec);
  return left;
}

double hostsnd_rms(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += double{v} * v;
  // No samples count as silence instead of dividing by zero. A sine of amplitude 0.3 gives 0.3 /
  // √2, about 0.212.
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The power of one frequency (Goertzel).
double hostsnd_power(const std::vector<float>& s, double hz) {
  const double w = 2 * M_PI * hz / 48000.0;
  const double k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : s) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Dividing by the squared length makes the result independent of how long the signal is: a sine
  // of amplitude A gives about A² / 4, so 0.3 gives 0.0225. Its squared RMS is A² / 2, which makes
  // the ratio of the two 0.5 for a pure tone. The signal needs at least one sample.
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (static_cast<double>(s.size()) * s.size());
}

// The strongest frequency between 100 and 2000 Hz, to 0.5 Hz.
double hostsnd_peak_hz(const std::vector<float>& s) {
  // Starting from zero means that silence, where no power exceeds 0, ends with a result of 0 Hz,
  // far from any tone the tests play.
  double best = 0, best_hz = 0;
  for (double hz = 100; hz <= 2000; hz += 5) {
    const double p = hostsnd_power(s, hz);
    if (p > best) best = p, best_hz = hz;
  }
  // The coarse scan in steps of 5 Hz only finds the neighbourhood; this one refines it. The best
  // power is kept from the first scan, so a finer step wins only when it is really stronger.
  for (double hz = best_hz - 5; hz <= best_hz + 5; hz += 0.5) {
    const double p = hostsnd_power(s, hz);
    if (p > best) best = p, best_hz = hz;
  }
  return best_hz;
}

// A 16-bit stereo WAV tone at `amplitude` (of full scale).
void hostsnd_write_tone(const std::string& path, double hz, double amplitude, int seconds) {
  const std::uint32_t frames = 48000u * static_cast<std::uint32_t>(seconds);
  // Four bytes a frame, 2 channels of 2 bytes. The 30 seconds the tests use make 1,440,000 frames
  // and 5,760,000 bytes.
  const std::uint32_t data = frames * 4;
  std::string out;
  // Copies the value's bytes as they are in memory. WAV numbers are little-endian, so this relies
  // on a little-endian machine.
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: the header has 44, so 36 plus the data remain.
  u32(36 + data);
  out += "WAVEfmt ";
  // The format chunk: 16 bytes long, type 1 for PCM, 2 channels, the rate, bytes per second, 4
  // bytes a frame and 16 bits a sample.
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  out += "data";
  u32(data);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(32767 * amplitude * std::sin(2 * M_PI * hz * i / 48000.0));
    // Written twice, so both channels carry the same tone and decoding only the left one loses
    // nothing.
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v));
  }
  kestrune::testing::write_file(path, out);
}

// Each test calls start with the sinks it needs and then ready, and skips itself when that returns
// false. This cannot sit in SetUp because the sinks differ from test to test. The system is the
// real one with the redirect stubbed out, and every capture thread is counted so that TearDown can
// prove that none is left.
class HostAudioPulseTest : public ::testing::Test {
 protected:
  void start(std::vector<kestrune::testing::NullSink> sinks) {
    // The folder carries the test's name, which keeps servers, settings and tones of different
    // tests apart.
    folder_ = kestrune::testing::scratch_dir(std::string("hostsnd-pa-") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    server_.emplace(folder_, std::move(sinks));
    app_ = hostsnd_app(folder_ + "/kestrune");
    sys_ = os_host_audio_system();
    // The process's redirect is left alone; a test that wants a silent host brings its own.
    sys_.set_host_silent = [](std::uint64_t, bool, std::uint32_t) { return false; };
    sys_.current_sink_id = [] { return std::optional<std::string>(); };
    sys_.apply_deferred_mute = [] {};
    // Each capture body counted while it runs.
    sys_.run_thread = [live = live_](std::function<void()> body) {
      // Counted before the thread exists, so the number is already right when the start returns,
      // and taken back only after the body has finished. The counter is shared because the
      // detached thread may still touch it after the fixture is gone.
      ++*live;
      std::thread([live, body = std::move(body)] {
        body();
        --*live;
      }).detach();
    };
  }
  // Only notes the reason and leaves the skipping to the caller, since GTEST_SKIP returns just
  // from the function it stands in.
  bool ready() {
    if (!kestrune::testing::have_program("ffmpeg")) {
      skip_ = "ffmpeg is not installed";
      return false;
    }
    if (!kestrune::testing::have_program("paplay")) {
      skip_ = "paplay (pulseaudio-utils) is not installed";
      return false;
    }
    if (!server_->running()) {
      skip_ = "no sound server here: " + server_->error();
      return false;
    }
    return true;
  }
  HostAudioStart start_for(std::uint16_t port) {
    // Session 5, a plain stereo request and no target process; tests change the copy they get
    // before starting.
    return {group_.scope(), "ffmpeg", app_, platform::SocketAddress::loopback_v4(port), hostsnd_request(), 5,
            std::nullopt};
  }
  kestrune::testing::Child play(double hz, double amplitude) {
    // Named after the whole hertz, so tones at different frequencies in one test get different
    // files. Thirty seconds outlast the waiting loops of the tests.
    const std::string tone = folder_ + "/tone" + std::to_string(static_cast<int>(hz)) + ".wav";
    hostsnd_write_tone(tone, hz, amplitude, 30);
    return kestrune::testing::Child::spawn({"paplay", tone}, {}, folder_ + "/paplay.log");
  }
  void TearDown() override {
    // The children go first: a capture thread ends when its encoder does, so waiting before this
    // would only run into the limit.
    group_.kill_all();
    // No capture thread outlives its stream.
    EXPECT_TRUE(hostsnd_eventually([&] { return *live_ == 0; }, 5s)) << "capture threads left: " << *live_;
  }

  std::string folder_;
  std::string skip_;
  std::optional<kestrune::testing::PulseServer> server_;
  shell::AppHandle app_;
  HostAudioSystem sys_;
  process::ChildGroup group_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(HostAudioPulseTest, TheWholeMixReachesTheViewersPortAsOpusRtpAndSilenceKeepsItComing) {
  start({{"speakers", kHostsndFloat, "Speakers"}});
  if (!ready()) GTEST_SKIP() << skip_;
  HostsndRtpPort rtp;
  handlers::start_host_audio(start_for(rtp.port()), sys_);
  EXPECT_EQ(*live_, 1);

  // Nothing plays yet: the silence is sent all the same.
  auto quiet = rtp.receive_for(2000ms);
  // A packet covers 10 ms, so two seconds could bring about 200. Asking for more than 50 leaves
  // time for ffmpeg to start.
  ASSERT_GT(quiet.size(), 50u) << "too few packets while nothing played";
  // The last second is steady (the start may be late on a busy machine).
  auto last_second = std::vector<HostsndRtpPort::Packet>(quiet.end() - std::min<std::size_t>(quiet.size(), 50), quiet.end());
  for (std::size_t i = 1; i < last_second.size(); ++i) {
    EXPECT_EQ(last_second[i].payload_type, 97);
    // The cast keeps the difference in 16 bits, so the step from 65535 to 0 also counts as 1.
    // Pairs with a lost packet between them are left out, as their timestamps rightly lie further
    // apart.
    if (static_cast<std::uint16_t>(last_second[i].seq - last_second[i - 1].seq) == 1) {
      // 480 ticks of the 48 kHz clock are the 10 ms of one packet.
      EXPECT_EQ(last_second[i].timestamp - last_second[i - 1].timestamp, 480u);
    }
  }
  EXPECT_LT(hostsnd_rms(hostsnd_decode(quiet)), 0.001);

  const double amplitude = 0.3;
  auto player = play(440, amplitude);
  ASSERT_TRUE(player.running());
  // Within 5 s the tone is heard; a second of it is measured.
  std::vector<float> heard;
  const auto until = std::chrono::steady_clock::now() + 8s;
  std::vector<HostsndRtpPort::Packet> all;
  while (std::chrono::steady_clock::now() < until) {
    auto more = rtp.receive_for(500ms);
    all.insert(all.end(), more.begin(), more.end());
    const auto decoded = hostsnd_decode(all);
    // Waits for two seconds of sound in all and then looks at the latest one, so the beginning of
    // the stream is not what gets measured.
    if (decoded.size() < 48000 * 2) continue;
    heard.assign(decoded.end() - 48000, decoded.end());
    if (hostsnd_rms(heard) > 0.05) break;
  }
  ASSERT_FALSE(heard.empty());
  const double source_rms = amplitude / std::sqrt(2.0);
  const double db = 20 * std::log10(hostsnd_rms(heard) / source_rms);
  EXPECT_NEAR(hostsnd_peak_hz(heard), 440, 5);
  // Three decibels either way around 0.212 means between about 0.150 and 0.300; a halved or
  // doubled level would fail.
  EXPECT_NEAR(db, 0, 3) << "level " << hostsnd_rms(heard) << " against " << source_rms;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (static_cast<std::uint16_t>(all[i].seq - all[i - 1].seq) == 1) {
      ASSERT_EQ(all[i].timestamp - all[i - 1].timestamp, 480u) << "packet " << i;
    }
  }

  // The stream stops: the encoder is ended and its capture thread with it.
  group_.kill_all();
  EXPECT_TRUE(hostsnd_eventually([&] { return *live_ == 0; }, 5s));
  // Packets sent before the stop may still be queued and would look like sound that goes on, so
  // they are read away first.
  rtp.drain();
  EXPECT_TRUE(rtp.receive_for(500ms).empty()) << "sound after the stream stopped";
  player.stop();
}

TEST_F(HostAudioPulseTest, ASilentHostsSinkIsWhatTheViewerHears) {
  start({{"speakers", kHostsndFloat, "Speakers"}});
  if (!ready()) GTEST_SKIP() << skip_;
  core::audio::AudioHost host = core::audio::os_audio_host();
  const std::string home = folder_ + "/kestrune";
  // The redirect gets the same scratch home as the app, so whatever it keeps on disk stays inside
  // the test's folder.
  host.env = [home](std::string_view var) -> std::optional<std::string> {
    if (var == core::fs::kHomeRootEnv) return home;
    return std::nullopt;
  };
  audio_redirect::HostSilentState state(host);
  // Replaces the stubs set in start with one real state object that belongs to the test, so wish,
  // sink and deferred mute all act on the same state.
  sys_.set_host_silent = [&](std::uint64_t sid, bool want, std::uint32_t layout) {
    return state.set_host_silent(sid, want, layout);
  };
  sys_.current_sink_id = [&] { return state.current_sink_id(); };
  sys_.apply_deferred_mute = [&] { state.apply_deferred_mute(); };

  HostsndRtpPort rtp;
  auto start = start_for(rtp.port());
  start.request.mute_host = true;
  handlers::start_host_audio(start, sys_);
  EXPECT_EQ(server_->default_sink(), std::string(audio_redirect::kOwnSinkName));
  // The host is silent because the default output moved to the redirect's own sink, not because
  // anything was muted.
  EXPECT_FALSE(state.muted());

  // Started after the default has moved, so the tone plays into the redirect's sink and the viewer
  // can hear it only from there.
  auto player = play(660, 0.3);
  ASSERT_TRUE(player.running());
  std::vector<HostsndRtpPort::Packet> all;
  std::vector<float> heard;
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) {
    auto more = rtp.receive_for(500ms);
    all.insert(all.end(), more.begin(), more.end());
    const auto decoded = hostsnd_decode(all);
    if (decoded.size() < 48000) continue;
    heard.assign(decoded.end() - 48000, decoded.end());
    if (hostsnd_rms(heard) > 0.05) break;
  }
  EXPECT_GT(hostsnd_rms(heard), 0.05) << "the viewer hears nothing";
  EXPECT_NEAR(hostsnd_peak_hz(heard), 660, 5);
  player.stop();
  group_.kill_all();
  // Withdraws the wish under the session id used for the start. The answer false says no mute is
  // left to do later, and the default output must be back at the speakers.
  EXPECT_FALSE(state.set_host_silent(5, false, 2));
  EXPECT_EQ(server_->default_sink(), "speakers");
}

TEST_F(HostAudioPulseTest, ANamedSourceIsReadByFfmpegItselfAndReachesTheViewer) {
  start({{"speakers", kHostsndFloat, "Speakers"}, {"other", kHostsndFloat, "Other"}});
  if (!ready()) GTEST_SKIP() << skip_;
  // The other sink's monitor, while the tone plays on the default one: only
  // what ffmpeg reads from the named source may reach the viewer.
  hostsnd_write_config(app_, R"({"audio_input": " other.monitor "})");
  int encoders = 0;
  sys_.start_encoder = [&](const PcmEncoderSpec&) -> std::optional<process::AudioChild> {
    // Should an encoder be asked for after all, it is counted and refused, so sound that arrives
    // can only come from ffmpeg's own capture.
    ++encoders;
    return std::nullopt;
  };
  HostsndRtpPort rtp;
  handlers::start_host_audio(start_for(rtp.port()), sys_);
  EXPECT_EQ(encoders, 0) << "a named source is no whole mix";
  EXPECT_EQ(*live_, 0) << "ffmpeg captures by itself: no thread of ours";
  auto on_speakers = play(440, 0.3);
  const std::string other_tone = folder_ + "/other.wav";
  hostsnd_write_tone(other_tone, 1000, 0.3, 30);
  auto on_other = kestrune::testing::Child::spawn({"paplay", "-d", "other", other_tone}, {}, folder_ + "/paplay2.log");
  ASSERT_TRUE(on_speakers.running() && on_other.running());
  std::vector<HostsndRtpPort::Packet> all;
  std::vector<float> heard;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto more = rtp.receive_for(500ms);
    all.insert(all.end(), more.begin(), more.end());
    const auto decoded = hostsnd_decode(all);
    if (decoded.size() < 48000) continue;
    heard.assign(decoded.end() - 48000, decoded.end());
    if (hostsnd_rms(heard) > 0.05) break;
  }
  ASSERT_FALSE(all.empty()) << "nothing reached the viewer";
  EXPECT_EQ(all.back().payload_type, 97);
  EXPECT_NEAR(hostsnd_peak_hz(heard), 1000, 5);
  // A factor of 100 in power is 20 dB. Checking the peak alone would miss a weaker 440 Hz from the
  // default output underneath.
  EXPECT_GT(hostsnd_power(heard, 1000), 100 * hostsnd_power(heard, 440)) << "the default output leaks in";
  group_.kill_all();
  rtp.drain();
  EXPECT_TRUE(rtp.receive_for(500ms).empty()) << "ffmpeg outlived its stream";
  on_speakers.stop();
  on_other.stop();
}

TEST_F(HostAudioPulseTest, ASurroundEncoderThatThisFfmpegRefusesLeavesTheStreamSilentAfterOneRecord) {
  start({{"speakers", "rate=48000 format=float32le channels=8", "Speakers"}});
  if (!ready()) GTEST_SKIP() << skip_;
  log::CaptureSink logs;
  hostsnd_write_config(app_, R"({"audio_layout": "surround71"})");
  // The real function is copied out first and held by value in the wrapper. A reference to the
  // member would make the wrapper call itself once it is stored there.
  const auto real = sys_.start_encoder;
  int encoders = 0;
  sys_.start_encoder = [&, real](const PcmEncoderSpec& s) {
    ++encoders;
    return real(s);
  };
  HostsndRtpPort rtp;
  auto start = start_for(rtp.port());
  start.request.audio_layout = wire::ChannelLayout::surround71;
  handlers::start_host_audio(start, sys_);
  ASSERT_EQ(encoders, 1);
  // The encoder ends by itself, the capture with it; nothing starts again.
  EXPECT_TRUE(hostsnd_eventually([&] { return *live_ == 0; }, 10s)) << "the capture outlived its encoder";
  EXPECT_EQ(encoders, 1);
  EXPECT_EQ(logs.count(log::Level::Warn, "kestrune_app::host::handlers", kSurroundNotSentLog), 1u) << logs.dump();
  const auto got = rtp.receive_for(500ms);
  EXPECT_TRUE(got.empty());
}


// One application's sound: the target is a shell whose children play; other
// players are not its descendants.
class HostAudioOneAppTest : public HostAudioPulseTest {
 protected:
  // Packets as they arrive, decoded on the way, with the time they came.
  struct Heard {
    std::chrono::steady_clock::time_point at;
    std::vector<float> left;
  };
  void listen(HostsndRtpPort& rtp, std::chrono::milliseconds span) {
    // One decoder lasts for the whole test, since its state has to run on across the separate
    // calls. It is made on first use, and TearDown frees it.
    if (!decoder_) {
      int error = 0;
      decoder_ = opus_decoder_create(48000, 2, &error);
    }
    const auto until = std::chrono::steady_clock::now() + span;
    std::vector<float> pcm(5760 * 2);
    while (std::chrono::steady_clock::now() < until) {
      // Short slices keep the arrival times useful: packets of one slice are stamped when it ends,
      // so a time is late by about 20 ms while sound flows.
      for (const auto& p : rtp.receive_for(20ms)) {
        ++packets_;
        if (p.payload_type != 97) ++wrong_type_;
        const int frames = opus_decode_float(decoder_, p.payload.data(), static_cast<opus_int32>(p.payload.size()),
                                             pcm.data(), 5760, 0);
        Heard h{std::chrono::steady_clock::now(), {}};
        // A packet that fails to decode leaves an entry without samples, which the later searches
        // pass over by their minimum of 480.
        for (int i = 0; i < frames; ++i) h.left.push_back(pcm[2 * static_cast<std::size_t>(i)]);
        heard_.push_back(std::move(h));
      }
    }
  }
  // The last `frames` samples heard.
  std::vector<float> last(std::size_t frames) {
    std::vector<float> out;
    // Collects backwards from the newest packet and puts each piece in front, which keeps the
    // samples in order; the surplus is then cut from the old end. The result is shorter when less
    // was heard, so callers check its size.
    for (auto it = heard_.rbegin(); it != heard_.rend() && out.size() < frames; ++it) {
      out.insert(out.begin(), it->left.begin(), it->left.end());
    }
    if (out.size() > frames) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(frames));
    return out;
  }
  // When a tone at `hz` was first clearly in a packet heard after `from`.
  std::optional<std::chrono::steady_clock::time_point> first_with(double hz, std::chrono::steady_clock::time_point from) {
    for (const auto& h : heard_) {
      if (h.at < from || h.left.size() < 480) continue;
      // A lone tone has a ratio of about 0.5 here, and one of two equally loud tones about 0.25.
      // The limit of 0.2 therefore still finds 660 Hz while 440 Hz plays beside it, and the RMS
      // floor keeps out near silence.
      if (hostsnd_rms(h.left) > 0.02 && hostsnd_power(h.left, hz) > 0.2 * hostsnd_rms(h.left) * hostsnd_rms(h.left)) {
        return h.at;
      }
    }
    return std::nullopt;
  }
  int sink_inputs() {
    const auto out = server_->pactl_output("list short sink-inputs");
    // One line for each input, and the last has no newline after it, hence the one added; an empty
    // listing is handled apart because it would count as 1.
    return out.empty() ? 0 : static_cast<int>(std::count(out.begin(), out.end(), '\n') + 1);
  }
  // The index of the sink input whose player's command line holds `word`.
  std::string input_playing(const std::string& word) {
    const auto out = server_->pactl_output("list sink-inputs");
    std::string index;
    std::size_t at = 0;
    const std::string key = "application.process.id = \"";
    while (at < out.size()) {
      auto end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      // The index stands in the first line of a block and the process id further down, so it is
      // remembered until the matching line comes. Twelve is the length of the text before the
      // number.
      if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
      if (const auto k = line.find(key); k != std::string::npos) {
        const std::string pid = line.substr(k + key.size(), line.find('"', k + key.size()) - k - key.size());
        // The listing names only the pid; which tone a player has is read from its command line,
        // where the file name stands.
        if (kestrune::testing::read_file("/proc/" + pid + "/cmdline").find(word) != std::string::npos) return index;
      }
      at = end + 1;
    }
    return {};
  }
  void TearDown() override {
    // The base class stops the children and waits for the threads first; the decoder is null when
    // a test was skipped before it listened.
    HostAudioPulseTest::TearDown();
    if (decoder_) opus_decoder_destroy(decoder_);
  }

  OpusDecoder* decoder_ = nullptr;
  std::vector<Heard> heard_;
  std::size_t packets_ = 0;
  std::size_t wrong_type_ = 0;
};

TEST_F(HostAudioOneAppTest, OnlyTheTargetsTreeIsHeardAlsoWhenItStartsAnotherPlayerOrMovesOne) {
  start({{"speakers", kHostsndFloat, "Speakers"}, {"other", kHostsndFloat, "Other"}});
  if (!ready()) GTEST_SKIP() << skip_;
  const std::string a440 = folder_ + "/a440.wav";
  const std::string a660 = folder_ + "/a660.wav";
  const std::string go = folder_ + "/go";
  hostsnd_write_tone(a440, 440, 0.3, 30);
  hostsnd_write_tone(a660, 660, 0.3, 30);
  // The target: a shell playing 440 Hz, and 660 Hz once told to.
  auto target = kestrune::testing::Child::spawn(
      {"sh", "-c",
       "paplay " + kestrune::testing::shell_quote(a440) + " & while [ ! -e " + kestrune::testing::shell_quote(go) +
           " ]; do sleep 0.02; done; paplay " + kestrune::testing::shell_quote(a660) + " & wait"},
      {}, folder_ + "/target.log");
  auto outsider = play(1000, 0.3);
  ASSERT_TRUE(target.running() && outsider.running());
  // Both players must be connected before the capture starts, otherwise the absence of the
  // outsider could simply mean that it was not playing yet.
  ASSERT_TRUE(hostsnd_eventually([&] { return sink_inputs() == 2; }, 10s)) << "the players did not start";
  // Without support the start would fall back to the whole mix, where the outsider is heard, and
  // the test would fail for the wrong reason.
  ASSERT_TRUE(process_loopback_supported());

  HostsndRtpPort rtp;
  auto start = start_for(rtp.port());
  // The shell itself makes no sound. Its pid is given, so the players are found only as its
  // descendants.
  start.target_process = static_cast<std::uint32_t>(target.pid());
  log::CaptureSink logs;
  handlers::start_host_audio(start, sys_);
  EXPECT_TRUE(logs.contains(log::Level::Info, "kestrune_app::host::handlers", kProcessLoopbackLog,
                            {{"pid", std::to_string(target.pid())}}))
      << logs.dump();

  // The target's 440 Hz, and none of the outsider's 1000 Hz.
  std::vector<float> window;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    listen(rtp, 500ms);
    window = last(48000);
    if (window.size() == 48000 && hostsnd_rms(window) > 0.05) break;
  }
  ASSERT_EQ(window.size(), 48000u) << "too little reached the viewer: " << packets_ << " packets";
  EXPECT_EQ(wrong_type_, 0u);
  EXPECT_NEAR(hostsnd_peak_hz(window), 440, 5);
  // The tiny lower limit avoids a division by zero when nothing of 1000 Hz is left at all.
  const double apart_db = 10 * std::log10(hostsnd_power(window, 440) / std::max(hostsnd_power(window, 1000), 1e-20));
  EXPECT_GE(apart_db, 20) << "the outsider is heard";
  EXPECT_NEAR(20 * std::log10(hostsnd_rms(window) / (0.3 / std::sqrt(2.0))), 0, 3);

  // A player the target starts now joins.
  kestrune::testing::write_file(go, "");
  ASSERT_TRUE(hostsnd_eventually([&] { return sink_inputs() == 3; }, 10s));
  // Taken when the server lists the third input, so the time the shell and the player need to
  // start is not part of the measurement.
  const auto joined = std::chrono::steady_clock::now();
  listen(rtp, 3000ms);
  const auto first = first_with(660, joined);
  ASSERT_TRUE(first.has_value()) << "the new player is not heard";
  const auto join_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*first - joined).count();
  std::printf("[ measured ] a new player heard %lld ms after its sink input appeared\n",
              static_cast<long long>(join_ms));
  // Generous: a loaded machine delays the encoder, not the capture.
  EXPECT_LT(join_ms, 2500);
  window = last(48000);
  EXPECT_GT(hostsnd_power(window, 660), 100 * hostsnd_power(window, 1000));
  // The first player must go on beside the new one; a capture that just switched to the latest
  // input would pass the check before this one.
  EXPECT_GT(hostsnd_power(window, 440), 100 * hostsnd_power(window, 1000));

  // The 440 Hz player moves to the other sink and is heard again there.
  const std::string moved = input_playing("a440");
  ASSERT_FALSE(moved.empty()) << "no sink input for the 440 Hz player";
  ASSERT_EQ(server_->pactl("move-sink-input " + moved + " other"), 0);
  const auto after_move = std::chrono::steady_clock::now();
  listen(rtp, 300ms);
  // A listener new to that sink hears its input only once the sink's
  // buffered sound has played out; wait generously.
  const auto move_limit = std::chrono::steady_clock::now() + 10s;
  std::optional<std::chrono::steady_clock::time_point> back;
  while (!back && std::chrono::steady_clock::now() < move_limit) {
    listen(rtp, 250ms);
    for (const auto& h : heard_) {
      // Packets from the first 200 ms after the move may still hold sound captured before it and
      // would pass as a return that has not happened.
      if (h.at <= after_move + 200ms || h.left.size() < 480) continue;
      if (hostsnd_power(h.left, 440) > 0.2 * hostsnd_rms(h.left) * hostsnd_rms(h.left) &&
          hostsnd_power(h.left, 440) > 0.005) {
        back = h.at;
        break;
      }
    }
  }
  ASSERT_TRUE(back.has_value()) << "the moved player is lost";
  std::printf("[ measured ] the moved player heard again %lld ms after its move\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*back - after_move).count()));
  // Longer than the one second measured next, so that this second lies after the player's return.
  listen(rtp, 1200ms);
  window = last(48000);
  EXPECT_GT(hostsnd_power(window, 440), 100 * hostsnd_power(window, 1000)) << "the moved player is not heard";
  EXPECT_GT(hostsnd_power(window, 660), 100 * hostsnd_power(window, 1000));

  group_.kill_all();
  EXPECT_TRUE(hostsnd_eventually([&] { return *live_ == 0; }, 5s)) << "the capture outlived its stream";
  target.stop();
  outsider.stop();
}


// The default output moves between sinks while the stream runs.
class HostAudioPumpTest : public HostAudioPulseTest {
 protected:
  void start_three() {
    // The first two sinks share one format and the third differs in rate and sample type, which
    // gives the tests both a move without and a move with a new encoder.
    start({{"speakers", kHostsndFloat, "Speakers"},
           {"twin", kHostsndFloat, "Twin"},
           {"plain", "rate=44100 format=s16le channels=2", "Plain"}});
    const auto real = sys_.start_encoder;
    sys_.start_encoder = [this, real](const PcmEncoderSpec& s) {
      // Runs before the encoder exists and outside the lock, with the number of encoders started
      // so far: 0 for the first, 1 for its replacement. The hook may therefore stop the whole
      // stream.
      if (before_encoder_) before_encoder_(specs_.size());
      auto e = real(s);
      // The first encoder is started on the test's thread and replacements on the capture thread,
      // while the test polls the count, so the lists are guarded.
      std::scoped_lock hold(mu_);
      specs_.push_back(s);
      // An encoder that did not start is noted as 0, which keeps both lists the same length.
      pids_.push_back(e ? e->child.id() : 0);
      return e;
    };
  }
  std::size_t started() {
    std::scoped_lock hold(mu_);
    return specs_.size();
  }

  std::mutex mu_;
  std::vector<PcmEncoderSpec> specs_;
  std::vector<std::uint32_t> pids_;
  std::function<void(std::size_t)> before_encoder_;
};

TEST_F(HostAudioPumpTest, ANewFormatGetsOneNewEncoderInTheOldOnesPlaceAndTheSameFormatNone) {
  start_three();
  if (!ready()) GTEST_SKIP() << skip_;
  auto scope = group_.scope();
  // The stream's video child, which the sound must leave alone.
  platform::SpawnSpec video_spec;
  video_spec.program = "sleep";
  video_spec.args = {"1000"};
  auto video_child = process::spawn_owned(video_spec);
  ASSERT_TRUE(video_child);
  const auto video = scope.add(process::OwnedChild(std::move(*video_child))).value();
  HostsndRtpPort rtp;
  handlers::start_host_audio(start_for(rtp.port()), sys_);
  ASSERT_EQ(started(), 1u);
  EXPECT_EQ(specs_[0].format, "f32le");
  EXPECT_EQ(specs_[0].rate, 48000u);
  ASSERT_GT(rtp.receive_for(1500ms).size(), 20u);

  // The same format elsewhere: the capture follows into the same encoder.
  ASSERT_EQ(server_->pactl("set-default-sink twin"), 0);
  // Has to wait the full two seconds, since only time can show that no second encoder comes.
  EXPECT_FALSE(hostsnd_eventually([&] { return started() > 1; }, 2000ms)) << "a new encoder for the same format";
  EXPECT_EQ(scope.poll(pids_[0]), process::ChildPoll::Running);
  rtp.drain();
  EXPECT_GT(rtp.receive_for(1000ms).size(), 20u);

  // 44.1 kHz 16-bit: one new encoder to match, the old one ended.
  ASSERT_EQ(server_->pactl("set-default-sink plain"), 0);
  ASSERT_TRUE(hostsnd_eventually([&] { return started() == 2; }, 10s));
  // Gives a surplus encoder time to appear; the count is then checked a second time.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(started(), 2u);
  EXPECT_EQ(specs_[1].format, "s16le");
  EXPECT_EQ(specs_[1].rate, 44100u);
  EXPECT_EQ(specs_[1].channels, 2u);
  // The viewer listens on one port throughout, so the replacement must send to the same address.
  EXPECT_EQ(specs_[1].url, specs_[0].url);
  ASSERT_NE(pids_[1], 0u);
  EXPECT_TRUE(hostsnd_eventually([&] { return hostsnd_gone(pids_[0]); }, 3s)) << "the old encoder is left";
  // Unknown, unlike an ended state, means the scope no longer lists the old encoder: its entry was
  // removed along with the process.
  EXPECT_EQ(scope.poll(pids_[0]), process::ChildPoll::Unknown);
  EXPECT_EQ(scope.poll(pids_[1]), process::ChildPoll::Running);
  EXPECT_EQ(scope.poll(video), process::ChildPoll::Running);
  EXPECT_EQ(*live_, 1) << "one capture thread throughout";
  // And the sound keeps coming from the new one.
  rtp.drain();
  const auto after = rtp.receive_for(2000ms);
  EXPECT_GT(after.size(), 40u);
  for (const auto& p : after) EXPECT_EQ(p.payload_type, 97);
}

TEST_F(HostAudioPumpTest, ANewFormatWhileTheStreamStopsEndsTheNewEncoderAndThePump) {
  start_three();
  if (!ready()) GTEST_SKIP() << skip_;
  // The stream stops just as the replacement starts.
  before_encoder_ = [this](std::size_t n) {
    // Only the replacement triggers this. The group is ended just before the real encoder starts,
    // so the new child comes too late to be taken into it.
    if (n == 1) group_.kill_all();
  };
  HostsndRtpPort rtp;
  handlers::start_host_audio(start_for(rtp.port()), sys_);
  ASSERT_EQ(started(), 1u);
  ASSERT_GT(rtp.receive_for(1000ms).size(), 10u);
  ASSERT_EQ(server_->pactl("set-default-sink plain"), 0);
  // The old encoder lived until the replacement was asked for, so the
  // capture saw the new format, not its encoder gone.
  EXPECT_TRUE(hostsnd_eventually([&] { return *live_ == 0; }, 10s)) << "the pump is still running";
  ASSERT_EQ(started(), 2u);
  ASSERT_NE(pids_[1], 0u);
  // No waiting here: the pump has to end the encoder it could not hand over before it returns, and
  // the count above shows that it has returned.
  EXPECT_TRUE(hostsnd_gone(pids_[1])) << "the refused encoder is running";
  EXPECT_TRUE(hostsnd_gone(pids_[0]));
  EXPECT_EQ(group_.scope().poll(pids_[1]), process::ChildPoll::Unknown);
}

}  // namespace
}  // namespace kestrune::app::host
