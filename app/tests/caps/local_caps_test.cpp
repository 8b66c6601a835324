// The local capability probe: the encoder half against stand-in and real
// ffmpeg, the decoder half against stand-in viewer programs, the record's
// cell, event and command.

#include <gtest/gtest.h>

#include <chrono>

#include "app/caps/local_caps.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "caps/fake_tools.hpp"
#include "common/testing/proc.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/encoder.hpp"
#include "support/env.hpp"
#include <algorithm>

namespace kestrune::app::caps {
namespace {

using namespace std::chrono_literals;
using testing::FakeFfmpeg;
using testing::listing_of;
namespace log = core::log;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kSoftwareListing = {"libx264", "libx265", "libsvtav1"};

// Software is the family of last resort: it is reported with its three codecs even though no
// encoder listing can be read and no test encode can run. The decoder half falls back separately,
// because the viewer program cannot be started either.
TEST(ProbeCodecsTest, WithoutFfmpegOnlySoftwareWithItsThreeCodecs) {
  const auto dir = app::testing::test_dir();
  process::ProbeCache cache;
  ProbeTools tools;
  tools.encode.ffmpeg = (dir / "no-such-ffmpeg").string();
  tools.encode.cache = &cache;
  tools.render = (dir / "no-such-render").string();
  EXPECT_EQ(probe_codecs(tools.encode), std::vector<EncoderKind>{EncoderKind::Software});
  const auto caps = probe_local(tools);
  EXPECT_EQ(caps.platform, "linux");
  ASSERT_EQ(caps.encoders.size(), 1u);
  EXPECT_EQ(json::to_text(caps.encoders[0]), R"({"id":"software","backend":"ffmpeg","codecs":["h264","h265","av1"]})");
  EXPECT_EQ(caps.decoders, fallback_decoders("linux"));
}

// probe_codecs keeps a hardware family only when its check succeeds and puts software at the end
// without asking for a pass. In the first case NVENC stays although none of its encoders is in the
// passing list, because its runtime offers codecs. In the second AMF is listed, its tests fail,
// and software alone remains.
TEST(ProbeCodecsTest, FamiliesKeptByTheirTestsInProbeOrder) {
  const struct {
    std::string name;
    std::vector<std::string> listed;
    std::vector<std::string> passing;
    std::vector<VideoCodec> nvenc_runtime;
    std::vector<EncoderKind> expected;
    std::vector<std::string> expected_ids;
  } cases[] = {
      {"nvenc and software pass: nvenc first",
       {"h264_nvenc", "hevc_nvenc", "libx264", "libx265"},
       {"libx264"},
       {VideoCodec::H264, VideoCodec::Hevc},
       {EncoderKind::Nvenc, EncoderKind::Software},
       {"nvenc", "software"}},
      {"a listed family whose tests fail is left out",
       {"h264_amf", "hevc_amf", "libx264"},
       {},
       {},
       {EncoderKind::Software},
       {"software"}},
      {"vulkan before videotoolbox, software last without being listed",
       {"h264_videotoolbox", "h264_vulkan", "h264_qsv", "h264_vaapi"},
       {"h264_videotoolbox", "h264_vulkan", "h264_qsv", "h264_vaapi"},
       {},
       {EncoderKind::Vaapi, EncoderKind::Qsv, EncoderKind::Vulkan, EncoderKind::VideoToolbox, EncoderKind::Software},
       {"vaapi", "qsv", "vulkan", "videotoolbox", "software"}},
      {"nvenc listed but the runtime offers nothing", {"h264_nvenc"}, {}, {}, {EncoderKind::Software}, {"software"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, named after its position in the array, so listings, pass
    // files and recorded starts do not mix.
    FakeFfmpeg fake(app::testing::test_dir() / std::to_string(&c - cases), listing_of(c.listed), c.passing);
    process::ProbeCache cache;
    // The lambda below takes its own copy of this list, so the probe does not depend on the case's
    // storage.
    const auto runtime = c.nvenc_runtime;
    ProbeTools tools;
    tools.encode = fake.context(cache, [runtime] { return runtime; });
    // Nothing exists at this path. The decoder half then uses its fallback, which keeps these
    // cases about encoders only.
    tools.render = (fake.dir / "none").string();
    EXPECT_EQ(probe_codecs(tools.encode), c.expected);
    const auto caps = probe_local(tools);
    std::vector<std::string> ids;
    for (const auto& e : caps.encoders) {
      ids.push_back(e.id);
      // A family without a usable codec must not be in the record. This holds for software too in
      // the case where no encoder passes.
      EXPECT_FALSE(e.codecs.empty());
      EXPECT_EQ(e.backend, "ffmpeg");
    }
    EXPECT_EQ(ids, c.expected_ids);
  }
}

TEST(ProbeCodecsTest, RealFfmpegSoftwareEntryAndNoSecondTestEncode) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg at /usr/bin/ffmpeg";
  // The real program behind a script that notes each start.
  const auto dir = app::testing::test_dir();
  const auto program = dir / "ffmpeg";
  const auto starts = dir / "starts";
  // The script notes its arguments and then replaces itself with the real program through exec, so
  // output and exit status reach the probe unchanged. Quoting "$@" keeps each argument whole.
  std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> '" << starts.string() << "'\nexec /usr/bin/ffmpeg \"$@\"\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  process::ProbeCache cache;
  ProbeTools tools;
  tools.encode.ffmpeg = program.string();
  tools.encode.vaapi_device = "/dev/dri/renderD128";
  tools.encode.nvenc_codecs = [] { return std::vector<VideoCodec>{}; };
  tools.encode.cache = &cache;
  tools.encode.timing = {5000ms, 20ms};
  tools.render = (dir / "none").string();
  const auto caps = probe_local(tools);
  ASSERT_FALSE(caps.encoders.empty());
  // Software is looked for at the back because hardware families of the machine running the test
  // may come before it.
  EXPECT_EQ(json::to_text(caps.encoders.back()),
            R"({"id":"software","backend":"ffmpeg","codecs":["h264","h265","av1"]})");
  const auto count_tests = [&] {
    std::size_t n = 0;
    std::ifstream in(starts);
    // The comparison adds 1 for a line that is not a listing start and 0 for one that is, so
    // reading the listing again does not count.
    for (std::string line; std::getline(in, line);) n += line.find("-encoders") == std::string::npos;
    return n;
  };
  const auto before = count_tests();
  // The second probe uses the same tools and the same cache, so the results of the first one must
  // answer it.
  const auto again = probe_codecs(tools.encode);
  EXPECT_EQ(again.back(), EncoderKind::Software);
  EXPECT_EQ(count_tests(), before) << "the second probe ran a test encode again";
}

struct ReportCase {
  std::string name;
  // An empty script does not mean an empty program body: the loop below turns it into a file that
  // cannot be executed.
  std::string script;  // the viewer program's body
  std::vector<DecoderCap> expected;
};

TEST(DecoderReportTest, ReportsOfTheViewerProgram) {
  const auto fallback = fallback_decoders("linux");
  const DecoderCap h264{"h264", true, {}, "mediafoundation", true, "hwaccel"};
  // An entry with ok set to false is kept as it is, so the record can tell a codec that failed
  // from one that was not reported.
  const DecoderCap h265{"h265", false, {}, "mediafoundation", true, "hwaccel"};
  const std::string valid =
      R"([{"codec":"h264","ok":true,"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]},)"
      R"({"codec":"h265","ok":false,"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]}])";
  // Bad entries are judged one by one. An entry needs a text codec and a boolean ok, otherwise it
  // alone is dropped: with "ok":"yes" on h264, the av1 entry after it survives. Other fields of
  // the wrong type take their defaults, so "hw":"yes" becomes false and "tier":3 an empty text.
  // From [1,"x",null] only "x" stays. The exit status does not count: a valid array followed by
  // exit 3 is still used.
  const std::vector<ReportCase> cases = {
      {"a valid array", "printf '%s\\n' '" + valid + "'", {h264, h265}},
      {"an empty array", "echo '[]'", {}},
      {"an object", "echo '{}'", {}},
      {"a string", "echo '\"x\"'", {}},
      {"garbage", "echo 'decoder crashed: [oops'", fallback},
      {"nothing at all", "exit 0", fallback},
      {"two values", "echo '[] []'", fallback},
      {"ok given as a text", R"(echo '[{"codec":"h264","ok":"yes"},{"codec":"av1","ok":true}]')",
       {DecoderCap{"av1", true, {}, "", false, ""}}},
      {"codec not a text", R"(echo '[{"codec":1,"ok":true},5,null]')", {}},
      {"only codec and ok", R"(echo '[{"codec":"h265","ok":false}]')", {DecoderCap{"h265", false, {}, "", false, ""}}},
      {"mixed incompatible_with",
       R"(echo '[{"codec":"h264","ok":true,"incompatible_with":[1,"x",null],"hw":"yes","tier":3}]')",
       {DecoderCap{"h264", true, {"x"}, "", false, ""}}},
      {"blank lines around the array", "printf '\\n\\n  %s  \\n\\n\\t\\n' '" + valid + "'", {h264, h265}},
      {"a non-zero exit after a valid array", "printf '%s\\n' '" + valid + "'; exit 3", {h264, h265}},
      {"the program refuses to start", "", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = app::testing::test_dir() / std::to_string(&c - cases.data());
    std::string program = testing::fake_render(dir, c.script).string();
    if (c.script.empty()) {
      // Without an execute permission the system refuses to start the file, which is a different
      // path from a program that starts and prints nothing.
      std::filesystem::permissions(program, std::filesystem::perms::owner_read);  // not executable
    }
    const auto report = run_render_probe(program, 10s);
    // No value means the program did not start, so there is no text to parse and the caller
    // supplies the fallback itself. A program that started but printed nothing goes through the
    // parser, which comes to the same fallback.
    const auto decoders = report ? parse_decoder_report(*report, "linux") : fallback_decoders("linux");
    EXPECT_EQ(decoders, c.expected) << (report ? *report : std::string("(did not start)"));
  }
}

// Covers the deadline of the decoder probe: the report is discarded, the probe returns in time and
// the process does not stay behind.
TEST(DecoderReportTest, AProgramThatNeverEndsIsEndedAndTheFallbackStands) {
  const auto dir = app::testing::test_dir();
  const auto pid_file = dir / "pid";
  // The script first writes its process id for the check at the end, then prints a valid empty
  // array and sleeps. Because the expected result is the fallback and not an empty list, output
  // printed before the deadline does not count unless the program also ends.
  const auto program = testing::fake_render(dir, "echo $$ > '" + pid_file.string() + "'\necho '[]'\nsleep 60\n");
  ProbeTools tools;
  process::ProbeCache cache;
  tools.encode.ffmpeg = (dir / "none").string();
  tools.encode.cache = &cache;
  tools.render = program.string();
  tools.render_deadline = 500ms;
  const auto t0 = Clock::now();
  const auto caps = probe_local(tools);
  // The bound is far above the 500 ms deadline to allow for a slow machine, and far below the 60
  // seconds of sleep, so waiting for the script to finish would fail here.
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_EQ(caps.decoders, fallback_decoders("linux"));
  const int pid = std::stoi(app::testing::slurp(pid_file));
  // Ending the process is not enough: it must also be reaped, or each hanging viewer would leave a
  // zombie behind.
  EXPECT_TRUE(kestrune::testing::reaped_within(pid, 2000ms));
}

// Windows and Linux both assume H.264, but only Windows claims hardware decoding. Other platform
// texts have no fallback, so unreadable output gives an empty list there.
TEST(DecoderReportTest, FallbackByPlatform) {
  EXPECT_EQ(fallback_decoders("windows"), (std::vector<DecoderCap>{{"h264", true, {}, "mediafoundation", true, "hwaccel"}}));
  EXPECT_EQ(fallback_decoders("linux"), (std::vector<DecoderCap>{{"h264", true, {}, "mediafoundation", false, "hwaccel"}}));
  EXPECT_TRUE(fallback_decoders("macos").empty());
  EXPECT_TRUE(fallback_decoders("").empty());
  // Not JSON: the platform's fallback; JSON that is no array: nothing.
  EXPECT_EQ(parse_decoder_report("nope", "windows"), fallback_decoders("windows"));
  EXPECT_TRUE(parse_decoder_report("nope", "other").empty());
  // 12 is valid JSON but no array. The result is empty although Windows has a fallback, so the
  // fallback is kept for text that cannot be parsed.
  EXPECT_TRUE(parse_decoder_report("12", "windows").empty());
  // Unicode white space around the value is trimmed.
  EXPECT_TRUE(parse_decoder_report("\xC2\xA0[]\xE2\x80\x83", "windows").empty());
  // Text after the array makes the whole report unreadable; the array before it is not used.
  EXPECT_EQ(parse_decoder_report("[]x", "windows"), fallback_decoders("windows"));
}

// The viewer's report calls this field "decoder", while the stored record writes it as "name".
// Whoever reads the record must not look for the viewer's key.
TEST(DecoderReportTest, TheRecordIsWrittenWithTheDecoderNameAsName) {
  LocalCaps caps{"linux", {{"software", "ffmpeg", {"h264"}}}, {{"h264", true, {"amf"}, "mediafoundation", false, "hwaccel"}}};
  EXPECT_EQ(json::to_text(caps),
            R"({"platform":"linux","encoders":[{"id":"software","backend":"ffmpeg","codecs":["h264"]}],)"
            R"("decoders":[{"codec":"h264","ok":true,"name":"mediafoundation","hw":false,"tier":"hwaccel",)"
            R"("incompatible_with":["amf"]}]})");
}

// Follows the record through run_probe with a ready-made result, so no program is started: the
// cell is empty, then filled, and the command and the event must report the same content.
TEST(LocalCapsTest, NullBeforeTheProbeAndTheEventPayloadAfter) {
  auto state = state::AppState::create(app::testing::env_of({}));
  commands::Registry registry;
  register_commands(registry);
  // The command is taken from the registry and called through its body, so its registration is
  // checked along with its answer.
  const auto& body = registry.body<commands::rows::local_caps>();
  ASSERT_TRUE(body);
  auto before = body(state);
  ASSERT_TRUE(before.ok());
  // Before the probe has finished the command succeeds with JSON null and does not fail, so a page
  // can ask at any time.
  EXPECT_EQ(before.value().json, "null");
  EXPECT_FALSE(local_caps(*state));

  const LocalCaps probed{"linux", {{"software", "ffmpeg", {"h264", "h265", "av1"}}}, fallback_decoders("linux")};
  std::vector<json::Value> events;
  log::CaptureSink logs;
  // This form of run_probe takes the probe, the state and the event's receiver as arguments, which
  // lets the test collect the payloads itself.
  run_probe([&] { return probed; }, *state, [&](const json::Value& payload) { events.push_back(payload); });
  ASSERT_EQ(events.size(), 1u);
  auto after = body(state);
  ASSERT_TRUE(after.ok());
  // The texts are compared whole, so a page can treat the event's payload and the command's answer
  // as the same thing.
  EXPECT_EQ(after.value().json, events[0].to_text());
  EXPECT_EQ(local_caps(*state), probed);
  const auto rec = logs.find(log::Level::Info, kLogTarget, kProbedLog);
  ASSERT_TRUE(rec) << logs.dump();
  EXPECT_EQ(rec->field("encoders"), "1");
  EXPECT_EQ(rec->field("decoders"), "1");
  // The time differs from run to run, so only the presence of the field is checked.
  EXPECT_TRUE(rec->field("elapsed_ms"));
}

}  // namespace
}  // namespace kestrune::app::caps

namespace kestrune::app::caps {
namespace {

// Holds the parser and the fallback against the actual viewer program, so a change of its report
// format is noticed here. Whether a codec is ok or in hardware depends on the machine and is not
// checked.
TEST(DecoderReportTest, TheRealViewerProgramsReport) {
  const auto program = std::filesystem::path(KESTRUNE_BINARY_DIR) / "kestrune-render" / "kestrune-render";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "the viewer program is not built at " << program;
  const auto report = run_render_probe(program.string(), kRenderProbeDeadline);
  ASSERT_TRUE(report);
  const auto decoders = parse_decoder_report(*report, kPlatform);
  // The loop reads three entries by index, so a shorter report has to stop the test here, with the
  // program's output in the message.
  ASSERT_EQ(decoders.size(), 3u) << *report;
  const char* codecs[] = {"h264", "h265", "av1"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoders[i].codec, codecs[i]);
    EXPECT_EQ(decoders[i].name, "mediafoundation");
    EXPECT_EQ(decoders[i].tier, "hwaccel");
    EXPECT_TRUE(decoders[i].incompatible_with.empty());
  }
  // The fallback is named and tiered as the program names its decoder.
  EXPECT_EQ(fallback_decoders(kPlatform)[0].name, decoders[0].name);
  EXPECT_EQ(fallback_decoders(kPlatform)[0].tier, decoders[0].tier);
}

}  // namespace
}  // namespace kestrune::app::caps

#include "app/process/tool_path.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "app/state/state_manager.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app::caps {
namespace {

// The thread's body as the application runs it: the tools where tool_path
// finds them, the VAAPI device of the stream settings, the event to every
// window through the bridge.
TEST(LocalCapsTest, TheProbeOfTheApplicationFindsItsToolsAndTellsEveryWindow) {
  const auto dir = app::testing::test_dir();
  FakeFfmpeg fake(dir, listing_of({"h264_vaapi", "libx264"}), {"h264_vaapi"});
  testing::fake_render(dir, R"(echo '[{"codec":"h264","ok":true,"decoder":"mediafoundation"}]')");
  process::register_resource_dir(dir);
  struct Unregister {
    // The registered directory is process-wide state. Resetting it in a destructor also works when
    // an ASSERT leaves the test early; otherwise later tests would look for their tools here.
    ~Unregister() { process::register_resource_dir(std::nullopt); }
  } unregister;

  platform::sim::SimShell sim;
  for (const char* label : {"main", "settings"}) {
    platform::webview::WindowConfig c;
    c.label = label;
    c.visible = false;
    ASSERT_TRUE(sim.open_window(c));
  }
  shell::Bridge bridge{sim, shell::command_authority(), "0123456789abcdef0123456789abcdef"};
  state::StateManager states;
  auto st = state::AppState::create(app::testing::env_of({}));
  st->stream_settings->with([](state::StreamSettings& s) { s.vaapi_device = "/dev/dri/renderD129"; });
  states.manage(st);
  shell::AppHandle app;
  // The handle holds plain pointers to locals of this test, which live until after the last use of
  // it.
  app.shell = &sim;
  app.bridge = &bridge;
  app.states = &states;

  std::vector<std::string> heard;
  // Two listeners are set before the probe runs: one on the shell itself and one for the page of
  // the main window. The probe sends its event once, so a listener added later would miss it.
  sim.listen(std::string(kLocalCapsEvent), [&](const std::string& payload) { heard.push_back(payload); });
  bridge.page_listens("main", std::string(kLocalCapsEvent));
  run_probe(app);
  // Handles what run_probe left queued in the simulated shell, so the event and the scripts can be
  // checked afterwards.
  sim.drain();
  const auto kept = local_caps(*st);
  ASSERT_TRUE(kept);
  // VA-API passed its test encode. Software makes the second entry although libx264 is not in the
  // passing list.
  ASSERT_EQ(kept->encoders.size(), 2u);
  EXPECT_EQ(kept->encoders[0].id, "vaapi");
  // The empty tier proves that the viewer's report was used: the Linux fallback is the same in the
  // other fields but has the tier "hwaccel".
  EXPECT_EQ(kept->decoders, (std::vector<DecoderCap>{{"h264", true, {}, "mediafoundation", false, ""}}));
  const auto tests = fake.test_encodes();
  ASSERT_FALSE(tests.empty());
  EXPECT_NE(tests[0].find("/dev/dri/renderD129"), std::string::npos) << tests[0];
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], json::to_text(*kept));
  const auto scripts = sim.sim_window("main")->state().scripts;
  // The main window gets exactly one script that mentions the event, so the bridge does not
  // deliver it twice to the same page.
  EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(),
                          [](const std::string& s) { return s.find("local-caps") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace kestrune::app::caps

namespace kestrune::app::caps {
namespace {

// The in-process chain serves every codec from software here; ffmpeg's NVENC
// encoders are counted only where an NVENC encoder is what serves them.
TEST(LocalNvencCodecsTest, OnlyCodecsAnNvencEncoderServes) {
  // The first call returns the function that a probe context stores, the second one runs it and
  // gives the codecs.
  const auto listed = local_nvenc_codecs()();
  for (auto [codec, guid] : {std::pair{VideoCodec::H264, platform::encoder::kCodecH264Guid},
                             std::pair{VideoCodec::Hevc, platform::encoder::kCodecHevcGuid},
                             std::pair{VideoCodec::Av1, platform::encoder::kCodecAv1Guid}}) {
    const auto serving = platform::encoder::serving_backend(guid);
    // A codec that nothing serves counts as not NVENC; the check for a value has to come before
    // the name is read.
    const bool nvenc = serving && serving->ends_with("_nvenc");
    // Compares in both directions: a codec served by NVENC must be listed, and one served by
    // anything else must not be. The test therefore holds on machines with and without NVENC.
    EXPECT_EQ(std::find(listed.begin(), listed.end(), codec) != listed.end(), nvenc)
        << static_cast<int>(codec) << " served by " << serving.value_or("nothing");
  }
}

}  // namespace
}  // namespace kestrune::app::caps
