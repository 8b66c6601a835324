// Encoder probes and the encoder listing against the real ffmpeg and against
// shell scripts standing in for it (one that counts its starts, one that
// hangs, one that prints a canned listing).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/process/encoder_listing.hpp"
#include "app/process/probes.hpp"
#include "app/process/log_target.hpp"
#include "common/testing/proc.hpp"
#include "common/testing/stdin_pipe.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/env.hpp"

namespace kestrune::app::process {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace log = core::log;

const std::string kFfmpeg = "/usr/bin/ffmpeg";
// Lists all three NVENC codecs, so where a test gets fewer of them the limit came from the
// runtime's list. The libx264 line is there to be ignored by NVENC questions.
constexpr std::string_view kNvencListing =
    " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\n"
    " V....D hevc_nvenc           NVIDIA NVENC hevc encoder (codec hevc)\n"
    " V....D av1_nvenc            NVIDIA NVENC av1 encoder (codec av1)\n"
    " V....D libx264              libx264 H.264 / AVC (codec h264)\n";

// A stand-in ffmpeg: appends each start's arguments to `starts`, prints the
// listing for -encoders, otherwise runs `body`.
struct FakeFfmpeg {
  stdfs::path dir;
  stdfs::path program;
  stdfs::path starts;
  // The script records its start before anything else, so even a run that hangs or fails is
  // counted. Each line begins with the shell's process id, followed by the arguments. The listing
  // is recognised by its second argument, as in "-hide_banner -encoders"; every other call runs
  // the body.
  FakeFfmpeg(const stdfs::path& d, std::string_view listing, std::string_view body) : dir(d) {
    stdfs::create_directories(dir);
    program = dir / "ffmpeg";
    starts = dir / "starts";
    // Kept in a file that the script reads at each start, so a test can change the listing later
    // without touching the program.
    std::ofstream(dir / "listing") << listing;
    std::ofstream(program) << "#!/bin/sh\n"
                           << "echo \"$$ $*\" >> '" << starts.string() << "'\n"
                           << "if [ \"$2\" = -encoders ]; then cat '" << (dir / "listing").string()
                           << "'; exit 0; fi\n"
                           << body << "\n";
    // Adds the execute bit. The temporary stream above is closed at the end of its statement, so
    // the script is complete and no longer open for writing when it is started.
    stdfs::permissions(program, stdfs::perms::owner_all);
  }
  // With no start the file does not exist, the stream fails to open and the result is empty, so
  // zero starts needs no special case.
  std::vector<std::string> start_lines() const {
    std::vector<std::string> out;
    std::ifstream in(starts);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

bool have_ffmpeg() { return stdfs::exists(kFfmpeg); }

TEST(ProbesTest, RealFfmpegSoftwareH264AndHevcWorkAv1AndVaapiDoNot) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg at " << kFfmpeg;
  // One cache serves all four questions, as answers are kept per pair of backend and codec.
  ProbeCache cache;
  EXPECT_TRUE(encoder_works(kFfmpeg, EncoderBackend::Software, VideoCodec::H264, "", cache));
  EXPECT_TRUE(encoder_works(kFfmpeg, EncoderBackend::Software, VideoCodec::Hevc, "", cache));
  // This build's RTP output has no AV1; the child hangs until it is ended.
  const auto t0 = Clock::now();
  EXPECT_FALSE(encoder_works(kFfmpeg, EncoderBackend::Software, VideoCodec::Av1, "", cache, {2000ms, 50ms}));
  // The limit for the test is 2 seconds; the rest of the 6 leaves time to end the child on a slow
  // machine.
  EXPECT_LT(Clock::now() - t0, 6s);
  const auto t1 = Clock::now();
  EXPECT_FALSE(
      encoder_works(kFfmpeg, EncoderBackend::Vaapi, VideoCodec::H264, "/dev/dri/renderD128", cache, {5000ms, 50ms}));
  EXPECT_LT(Clock::now() - t1, 8s);
  EXPECT_EQ(cache.find(EncoderBackend::Software, VideoCodec::H264), true);
  EXPECT_EQ(cache.find(EncoderBackend::Software, VideoCodec::Av1), false);
  EXPECT_EQ(cache.find(EncoderBackend::Vaapi, VideoCodec::H264), false);
}

TEST(ProbesTest, PairsWithoutAnEncoderAnswerNoWithoutAStart) {
  // The body would make any started test a success, so a "no" below can only come from a decision
  // taken before the start.
  FakeFfmpeg fake(testing::test_dir(), "", "exit 0");
  ProbeCache cache;
  EXPECT_FALSE(encoder_works(fake.program.string(), EncoderBackend::Rkmpp, VideoCodec::Av1, "", cache));
  EXPECT_FALSE(encoder_works(fake.program.string(), EncoderBackend::VideoToolbox, VideoCodec::Av1, "", cache));
  EXPECT_FALSE(encoder_works(fake.program.string(), EncoderBackend::Auto, VideoCodec::H264, "", cache));
  EXPECT_TRUE(fake.start_lines().empty());
  // The stand-in itself does start and answers yes.
  EXPECT_TRUE(encoder_works(fake.program.string(), EncoderBackend::Amf, VideoCodec::H264, "", cache));
  EXPECT_EQ(fake.start_lines().size(), 1u);
}

TEST(ProbesTest, AHungTestIsEndedAtTheDeadlineAndNoIsCached) {
  // exec replaces the shell with sleep under the same process id, so the id in the starts file is
  // that of the hanging process itself.
  FakeFfmpeg fake(testing::test_dir(), "", "exec sleep 60");
  ProbeCache cache;
  const auto t0 = Clock::now();
  EXPECT_FALSE(encoder_works(fake.program.string(), EncoderBackend::Qsv, VideoCodec::H264, "", cache, {300ms, 20ms}));
  EXPECT_LT(Clock::now() - t0, 5s);
  const auto lines = fake.start_lines();
  ASSERT_EQ(lines.size(), 1u);
  // stoi stops at the space after the id, so the arguments behind it do no harm.
  const int pid = std::stoi(lines[0]);
  EXPECT_TRUE(kestrune::testing::reaped_within(pid, 2000ms));
  const auto t1 = Clock::now();
  EXPECT_FALSE(encoder_works(fake.program.string(), EncoderBackend::Qsv, VideoCodec::H264, "", cache, {300ms, 20ms}));
  // A second run would take the full 300 ms before giving up, so an answer within 100 ms has to
  // come from the cache. The unchanged count of starts confirms it.
  EXPECT_LT(Clock::now() - t1, 100ms);
  EXPECT_EQ(fake.start_lines().size(), 1u);
}

TEST(ProbesTest, NonZeroExitAndMissingProgramAreNo) {
  FakeFfmpeg fake(testing::test_dir(), "", "exit 3");
  ProbeCache cache;
  EXPECT_FALSE(encoder_works(fake.program.string(), EncoderBackend::Amf, VideoCodec::H264, "", cache));
  // Asks for Hevc because the line above has already stored a "no" for Amf with H264; the same
  // pair would be answered from the cache and the missing program never tried.
  EXPECT_FALSE(encoder_works((fake.dir / "missing").string(), EncoderBackend::Amf, VideoCodec::Hevc, "", cache));
}

TEST(ProbesTest, TheTestCommandIsTheProbeArgumentsWithOutputDiscarded) {
  const auto cmd = encoder_test_command("/x/ffmpeg", EncoderBackend::Software, VideoCodec::H264, "");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, "/x/ffmpeg");
  // The whole list is compared in order, since ffmpeg applies options to the input or output that
  // follows them. One generated frame is encoded with libx264 and the null muxer throws the result
  // away.
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                                 "-i", "testsrc=size=320x240:rate=30", "-frames:v", "1", "-c:v",
                                                 "libx264", "-f", "null", "-"}));
  EXPECT_EQ(cmd->input, platform::Stdio::Null);
  EXPECT_EQ(cmd->output, platform::Stdio::Null);
  // Errors go to a pipe, not the null device, so that they can be read and logged.
  EXPECT_EQ(cmd->error, platform::Stdio::Pipe);
  EXPECT_TRUE(cmd->no_window);
  const auto dda = ddagrab_cuda_command("ff");
  EXPECT_EQ(dda.input, platform::Stdio::Null);
  // There is no -i here: the ddagrab filter is itself the source of the frame.
  EXPECT_EQ(dda.args, (std::vector<std::string>{
                          "-nostdin", "-hide_banner", "-loglevel", "error", "-filter_complex",
                          "ddagrab=output_idx=0:framerate=30,hwmap=derive_device=cuda,scale_cuda=64:64:format=nv12",
                          "-frames:v", "1", "-f", "null", "-"}));
}

// What a test encode and a listing print never reaches the program's own
// streams: their input is the null device (a child leading its own process
// group that touches the terminal is stopped), a test's error output goes to
// the debug log, line by line, and the listing's output is read.
TEST(ProbesTest, ProbesKeepOffTheProgramsStreamsAndTheirErrorsGoToTheDebugLog) {
  const auto dir = testing::test_dir();
  // The links are read through $$, the shell's id, because readlink runs inside $(...) where its
  // own output is a pipe. /proc/self would show that pipe and not the stream the shell was given.
  FakeFfmpeg fake(dir, " V....D libx264\n",
                  "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" > '" + (dir / "test").string() +
                      "'\necho 'x264 [info]: using cpu capabilities' >&2\necho 'Svt[info]: banner' >&2\nexit 0");
  // The listing notes its own input too.
  {
    std::ifstream in(fake.program);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Must match the constructor's script text exactly. If it is not found, find returns npos and
    // replace throws.
    const std::string mark = "if [ \"$2\" = -encoders ]; then ";
    // The extra command goes in front of cat, inside the listing branch, so a test encode does not
    // write this file. /proc/self is enough here, as readlink inherits the shell's input.
    text.replace(text.find(mark), mark.size(),
                 mark + "readlink /proc/self/fd/0 > '" + (dir / "listing-input").string() + "'; ");
    // Truncating an existing file keeps its mode, so the script stays executable.
    std::ofstream(fake.program, std::ios::trunc) << text;
  }
  // Without a pipe in place, the program's own input might already be /dev/null, and an inherited
  // stream would look the same as a discarded one.
  kestrune::testing::StdinPipe input;  // what a child that inherits would show
  ASSERT_TRUE(input.ok());
  log::CaptureSink logs;
  ProbeCache cache;
  EXPECT_TRUE(encoder_works(fake.program.string(), EncoderBackend::Software, VideoCodec::H264, "", cache));
  EXPECT_EQ(testing::slurp(dir / "test"), "/dev/null /dev/null\n");
  // The two error lines arrive as two separate log entries, each with its own "line" field.
  EXPECT_TRUE(logs.contains(log::Level::Debug, kProcessTarget, kProbeOutputLog,
                            {{"program", fake.program.string()}, {"line", "x264 [info]: using cpu capabilities"}}))
      << logs.dump();
  EXPECT_TRUE(logs.contains(log::Level::Debug, kProcessTarget, kProbeOutputLog, {{"line", "Svt[info]: banner"}}));
  EXPECT_NE(handlers::ffmpeg_encoders(fake.program.string()).find("libx264"), std::string::npos);
  EXPECT_EQ(testing::slurp(dir / "listing-input"), "/dev/null\n");
}

TEST(ProbesTest, NvencCodecsComeFromTheRuntimeAndTheListingWithoutATest) {
  FakeFfmpeg fake(testing::test_dir(), kNvencListing, "exit 0");
  ProbeCache cache;
  // The runtime offers two of the three NVENC codecs in the listing, and the answer is what both
  // have in common: H264 and Hevc.
  const NvencCodecs runtime = [] { return std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::Hevc}; };
  EXPECT_EQ(encoder_codecs(fake.program.string(), EncoderBackend::Nvenc, "", runtime, cache),
            (std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::Hevc}));
  // Only the listing was asked for.
  const auto lines = fake.start_lines();
  // The body would have let a test encode pass, so it is this count that shows none was run.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("-hide_banner -encoders"), std::string::npos);
  // These calls are handed the listing as text. Hevc is in both the text and the runtime's list;
  // Av1 is in the text only and is refused.
  EXPECT_TRUE(encoder_codec_works(fake.program.string(), EncoderBackend::Nvenc, VideoCodec::Hevc, "", kNvencListing,
                                  runtime, cache));
  EXPECT_FALSE(encoder_codec_works(fake.program.string(), EncoderBackend::Nvenc, VideoCodec::Av1, "", kNvencListing,
                                   runtime, cache));
  // A runtime codec that the listing lacks is dropped.
  const NvencCodecs av1_only = [] { return std::vector<VideoCodec>{VideoCodec::Av1}; };
  // Opening the file again empties it first, so the next start prints this single line. The
  // runtime then offers only Av1 and the listing only H264, which leaves nothing.
  std::ofstream(fake.dir / "listing") << " V....D h264_nvenc x\n";
  EXPECT_TRUE(encoder_codecs(fake.program.string(), EncoderBackend::Nvenc, "", av1_only, cache).empty());
}

TEST(ProbesTest, OtherKindsKeepTheListedCodecsThatTestYes) {
  // h264_amf passes, hevc_amf fails, av1_amf is not listed.
  FakeFfmpeg fake(testing::test_dir(), " V h264_amf\n V hevc_amf\n",
                  "case \"$*\" in *hevc_amf*) exit 1;; esac; exit 0");
  ProbeCache cache;
  // The script's case pattern looks for hevc_amf anywhere in the arguments, so that test alone
  // exits with 1. Of the two listed codecs only H264 remains.
  EXPECT_EQ(encoder_codecs(fake.program.string(), EncoderBackend::Amf, "", {}, cache),
            (std::vector<VideoCodec>{VideoCodec::H264}));
  EXPECT_EQ(fake.start_lines().size(), 3u);  // the listing and two tests
  EXPECT_FALSE(encoder_codec_works(fake.program.string(), EncoderBackend::Amf, VideoCodec::Av1, "", " V h264_amf\n",
                                   {}, cache));
  // The answer was stored by encoder_codecs above, which shares this cache.
  EXPECT_TRUE(encoder_codec_works(fake.program.string(), EncoderBackend::Amf, VideoCodec::H264, "", " V h264_amf\n",
                                  {}, cache));
  EXPECT_EQ(fake.start_lines().size(), 3u);  // answered from the cache
}

TEST(ProbesTest, CapabilityEntries) {
  FakeFfmpeg fake(testing::test_dir(), " V libx264\n V h264_amf\n", "exit 1");
  ProbeCache cache;
  ProbeContext ctx{fake.program.string(), "", {}, &cache, {}};
  // Software gets its full set of codecs without a question to the program: the listing names only
  // libx264 and each test would exit with 1, yet all three appear.
  const auto software = encoder_caps_entry(EncoderBackend::Software, ctx);
  ASSERT_TRUE(software);
  EXPECT_EQ(software->to_text(), R"({"id":"software","backend":"ffmpeg","codecs":["h264","h265","av1"]})");
  EXPECT_TRUE(fake.start_lines().empty());
  // Listed but failing its test: no entry.
  EXPECT_FALSE(encoder_caps_entry(EncoderBackend::Amf, ctx));
  // Nvenc: the runtime's codecs, no listing check.
  EXPECT_FALSE(encoder_caps_entry(EncoderBackend::Nvenc, ctx));
  // With no function set, the call above gave no entry. With one, its codecs are taken as they
  // are, although this listing has no NVENC line at all. Hevc is written as "h265" in the entry.
  ctx.nvenc_codecs = [] { return std::vector<VideoCodec>{VideoCodec::Hevc, VideoCodec::Av1}; };
  const auto nvenc = encoder_caps_entry(EncoderBackend::Nvenc, ctx);
  ASSERT_TRUE(nvenc);
  EXPECT_EQ(nvenc->to_text(), R"({"id":"nvenc","backend":"ffmpeg","codecs":["h265","av1"]})");
}

TEST(ProbesTest, WaitWithDeadlineReportsTheStatus) {
  FakeFfmpeg fake(testing::test_dir(), "", "exit 7");
  // No arguments are set, so the script's check of its second argument fails and it goes on to the
  // body.
  platform::SpawnSpec spec;
  spec.program = fake.program.string();
  auto child = media_job().start(spec);
  ASSERT_TRUE(child);
  // The deadline is a point in time, not a duration. Ten seconds is far more than the script
  // needs, so the wait should end through the exit.
  const auto out = wait_with_deadline(*child, Clock::now() + 10s, 10ms);
  // Checked first because the status code has a meaning only for a child that exited by itself.
  ASSERT_EQ(out.kind, WaitOutcome::Kind::Exited);
  EXPECT_EQ(out.status.code, 7);
}

TEST(ProbesTest, DdagrabToCudaAnswersNoHere) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg at " << kFfmpeg;
  // ddagrab captures the desktop on Windows, so an ffmpeg found under /usr/bin cannot run this
  // filter chain. The answer is kept for the whole process, which means that no other test in this
  // binary can get a different one.
  EXPECT_FALSE(probe_ddagrab_cuda(kFfmpeg));
  // The once-cell: a later question does not run again, whatever the path.
  EXPECT_FALSE(probe_ddagrab_cuda("/nonexistent/ffmpeg"));
}

TEST(EncoderListingTest, RealListingAndFailures) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg at " << kFfmpeg;
  const auto listing = handlers::ffmpeg_encoders(kFfmpeg);
  EXPECT_NE(listing.find("libx264"), std::string::npos);
  EXPECT_NE(listing.find("libx265"), std::string::npos);
  const auto kinds = handlers::listed_encoders(listing);
  // Any one of the software encoders in the listing is enough for the Software kind; libx264 was
  // found above.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), EncoderBackend::Software), kinds.end());
  // A program that cannot be started gives an empty listing, which callers see as no encoders.
  EXPECT_TRUE(handlers::ffmpeg_encoders("/nonexistent/ffmpeg").empty());
}

TEST(EncoderListingTest, AHungListingIsEndedAndInvalidBytesAreReplaced) {
  const auto dir = testing::test_dir();
  FakeFfmpeg hung(dir / "hung", "", "");
  std::ofstream(hung.program, std::ios::trunc) << "#!/bin/sh\necho $$ > '" << (dir / "pid").string()
                                               << "'\necho h264_nvenc\nexec sleep 60\n";
  const auto t0 = Clock::now();
  // The line printed before the deadline is dropped: a listing that was cut short counts as empty,
  // not as a shorter listing.
  EXPECT_TRUE(handlers::ffmpeg_encoders(hung.program.string(), 300ms).empty());
  EXPECT_LT(Clock::now() - t0, 5s);
  int pid = 0;
  // If the file is missing or holds no number, pid is 0 and the next check stops the test before
  // it waits on a wrong process.
  std::ifstream(dir / "pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kestrune::testing::reaped_within(pid, 2000ms));

  // The literal is split after \xff because b is a hex digit and would otherwise be read as part
  // of the escape. The byte 0xFF cannot occur in valid UTF-8.
  FakeFfmpeg bad(dir / "bad", "a\xff" "b libx265\n", "exit 0");
  // The exit status is not looked at.
  std::ofstream(bad.program, std::ios::app) << "";
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. The single bad byte becomes these
  // three and the text on both sides is kept.
  EXPECT_EQ(handlers::ffmpeg_encoders(bad.program.string()), "a\xEF\xBF\xBD" "b libx265\n");
}

TEST(EncoderListingTest, ListedEncodersAndCodecsFollowTheTable) {
  const std::string listing =
      " h264_vaapi\n hevc_qsv\n av1_vulkan\n libsvtav1\n h264_mf\n hevc_rkmpp\n av1_amf\n hevc_videotoolbox\n";
  // The result has the table's order, not the listing's: h264_vaapi comes first in the text, but
  // Amf leads the result. One codec is enough for a kind to be named, and libsvtav1 alone brings
  // in Software. Nvenc is absent because no line names it.
  EXPECT_EQ(handlers::listed_encoders(listing),
            (std::vector<EncoderBackend>{EncoderBackend::Amf, EncoderBackend::Vaapi, EncoderBackend::Qsv,
                                         EncoderBackend::Vulkan, EncoderBackend::VideoToolbox,
                                         EncoderBackend::MediaFoundation, EncoderBackend::Rkmpp,
                                         EncoderBackend::Software}));
  EXPECT_TRUE(handlers::listed_encoders("").empty());
  // Here too the order is fixed, H264 before Hevc before Av1, although libx265 stands first in the
  // text. Bare names are enough; the flags and descriptions of a real listing are not needed.
  EXPECT_EQ(handlers::listed_codecs(EncoderBackend::Software, " libx265 libx264 libsvtav1"),
            (std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}));
  // Auto has no encoder names of its own, so even a full listing gives it no codecs.
  EXPECT_TRUE(handlers::listed_codecs(EncoderBackend::Auto, kNvencListing).empty());
  // av1_rkmpp is in the text but the table has no such pair, so it is left out. The same holds for
  // av1_videotoolbox below, in line with the probes that answer "no" for these pairs without a
  // start.
  EXPECT_EQ(handlers::listed_codecs(EncoderBackend::Rkmpp, " h264_rkmpp av1_rkmpp"),
            (std::vector<VideoCodec>{VideoCodec::H264}));
  EXPECT_EQ(handlers::listed_codecs(EncoderBackend::VideoToolbox, " av1_videotoolbox hevc_videotoolbox"),
            (std::vector<VideoCodec>{VideoCodec::Hevc}));
}

}  // namespace
}  // namespace kestrune::app::process
