// The viewer program run as a process: exit codes and standard error texts.

#include <gtest/gtest.h>

#include <algorithm>

#include "kestrune-render/decode/probe_report.hpp"
#include "kestrune-render/stream/diagnostics.hpp"
#include "kestrune-render/win/program.hpp"
#include "kestrune-render/win/viewer_args.hpp"
#include "common/testing/process.hpp"
#include "kestrune-render/decode/decode_device.hpp"
#include "platform/sim/decoder.hpp"

namespace kestrune::render::win {
namespace {

using testing::read_file;
using testing::shell_quote;

// What one run of the program left behind: its exit code and the full text of both output streams.
struct Outcome {
  int code;
  std::string err;
  std::string out;
};

class ViewerProcess : public ::testing::Test {
 protected:
  // The scratch directory carries the test's name, so tests do not overwrite each other's files.
  void SetUp() override {
    dir_ = testing::scratch_dir(std::string("viewer-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    testing::write_file(dir_ + "/h265.sdp", "v=0\nm=video 5004 RTP/AVP 96\na=rtpmap:96 H265/90000\n");
    testing::write_file(dir_ + "/empty.sdp", "");
  }
  // Runs the program inside the scratch directory, so tests can name files relatively. Each
  // argument is quoted on its own, which keeps an empty one as an argument. The timeout turns a
  // hang into a failing exit code, and standard input is empty so that nothing can wait on it.
  Outcome run(const std::vector<std::string>& args) {
    // No display: a stream description that is taken goes on to the window, which fails.
    std::string cmd = "cd " + shell_quote(dir_) + " && timeout 20 env -u DISPLAY " +
                      shell_quote(std::string(KESTRUNE_BINARY_DIR) + "/kestrune-render/kestrune-render");
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " >out.txt 2>err.txt </dev/null";
    const int code = testing::run_shell(cmd);
    return {code, read_file(dir_ + "/err.txt"), read_file(dir_ + "/out.txt")};
  }
  // Builds the expected text with the function from the stream diagnostics, so the tests compare
  // whole lines without spelling out the prefix.
  static std::string line(std::string_view text) { return stream::diag_line(text); }

  std::string dir_;
};

TEST_F(ViewerProcess, MissingValuesExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
  // With both values missing, the window id is the one reported. The malformed ids are a prefix
  // without digits, trailing letters, a negative number and an empty word. In the last case --mode
  // takes the file name as its value, which leaves no stream description.
  const std::vector<Case> cases = {
      {{}, kWidRequired},
      {{"h265.sdp"}, kWidRequired},
      {{"--wid", "0x", "h265.sdp"}, kWidRequired},
      {{"--wid", "12abc", "h265.sdp"}, kWidRequired},
      {{"--wid", "-5", "h265.sdp"}, kWidRequired},
      {{"--wid", "", "h265.sdp"}, kWidRequired},
      {{"--wid", "0x10"}, kSdpRequired},
      {{"--mode", "h265.sdp", "--wid", "0x10"}, kSdpRequired},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, kExitUsage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, line(c.message)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

// The window id is well formed here, so the run gets as far as opening the file, and the system's
// own error text ends the line.
TEST_F(ViewerProcess, UnreadableSdpExitsWithTwo) {
  const Outcome r = run({"--wid", "0x10", "missing.sdp"});
  EXPECT_EQ(r.code, kExitUsage);
  EXPECT_EQ(r.err, line(std::string(kSdpParseFailed) + "No such file or directory (os error 2)"));
}

// Hostile stream descriptions and command lines: each ends at once with its
// one line and code (a FIFO must not stall the reader, /dev/zero must not
// grow it); what is taken goes on to the window, which fails without a
// display (exit code 1).
TEST_F(ViewerProcess, HostileStreamDescriptionsAndCommandLines) {
  const std::string good = "v=0\nm=video 5004 RTP/AVP 96\na=rtpmap:96 H264/90000\n";
  testing::write_file(dir_ + "/good.sdp", good);
  // Grows the description to exactly the limit: four-byte lines while they fit, then newlines for
  // the last 0 to 3 bytes. With a limit of 64, the 51 bytes of good become 63 after three lines,
  // and one newline completes them. This size is still taken; over.sdp, one byte longer, is not.
  std::string exact = good;
  while (exact.size() + 4 <= kMaxSdpBytes) exact += "a=x\n";
  exact.append(kMaxSdpBytes - exact.size(), '\n');
  ASSERT_EQ(exact.size(), kMaxSdpBytes);
  testing::write_file(dir_ + "/exact.sdp", exact);
  testing::write_file(dir_ + "/over.sdp", exact + "\n");
  testing::write_file(dir_ + "/vp8.sdp", "v=0\nm=video 5004 RTP/AVP 96\na=rtpmap:96 VP8/90000\n");
  // Two blanks stand between the payload number and the codec name; this must still be read as
  // H265.
  testing::write_file(dir_ + "/blank-h265.sdp", "m=video 5004 RTP/AVP 96\na=rtpmap:96  H265/90000\n");
  // The byte 0xE9 followed by a newline is not valid UTF-8.
  testing::write_file(dir_ + "/latin1.sdp", "m=video 5004 \xe9\n");
  // The links show that the kind of file is judged after following them: the one to /dev/zero is
  // refused as not regular, the one to good.sdp is taken.
  ASSERT_EQ(testing::run_shell("cd " + shell_quote(dir_) +
                               " && mkfifo fifo.sdp && mkdir dir.sdp && ln -s /dev/zero zero-link.sdp && "
                               "ln -s good.sdp good-link.sdp"),
            0);
  const std::string parse_failed(kSdpParseFailed);
  // Keeps the diagnostic prefix and the seven characters of "fatal: " and cuts off whatever
  // diag_line puts after them, so the result can be matched as the start of a longer line.
  const std::string fatal = line("fatal: ").substr(0, stream::kDiagPrefix.size() + 7);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of standard error, or its start for code 1
  };
  // An option without its value, or options that use up every word, end as a missing stream
  // description. The id 0x10000000000000000 is 2 to the power of 64, one more than 64 bits can
  // hold.
  const std::vector<Case> cases = {
      {{"--wid", "0x10", "/dev/zero"}, kExitUsage, line(parse_failed + std::string(kSdpNotRegular))},
      {{"--wid", "0x10", "fifo.sdp"}, kExitUsage, line(parse_failed + std::string(kSdpNotRegular))},
      {{"--wid", "0x10", "dir.sdp"}, kExitUsage, line(parse_failed + std::string(kSdpNotRegular))},
      {{"--wid", "0x10", "zero-link.sdp"}, kExitUsage, line(parse_failed + std::string(kSdpNotRegular))},
      {{"--wid", "0x10", "over.sdp"}, kExitUsage, line(parse_failed + std::string(kSdpTooLarge))},
      {{"--wid", "0x10", "latin1.sdp"}, kExitUsage, line(parse_failed + "stream did not contain valid UTF-8")},
      {{"--wid", "0x10", "vp8.sdp"}, kExitUsage, line(std::string(kCannotDecode) + "VP8/90000")},
      {{"--wid", "0x10", "--mode"}, kExitUsage, line(kSdpRequired)},
      {{"--wid", "0x10", "--pace", "on", "--mode", "game"}, kExitUsage, line(kSdpRequired)},
      {{"--wid", "+-16", "good.sdp"}, kExitUsage, line(kWidRequired)},
      {{"--wid", "0x10000000000000000", "good.sdp"}, kExitUsage, line(kWidRequired)},
      {{"--wid", "0x10", "exact.sdp"}, kExitFatal, fatal},
      {{"--wid", "0x10", "good-link.sdp"}, kExitFatal, fatal},
      {{"--wid", "0x10", "blank-h265.sdp"}, kExitFatal, fatal},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << r.err;
    // The reason after "fatal: " is left open, so only the start is compared; counting newlines
    // still holds the program to a single line.
    if (c.code == kExitFatal) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << ::testing::PrintToString(c.args) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(r.out, "");
  }
}

// A codec whose software decoder does not open here is refused at the
// start, with one line and code 2, before any window or socket (a stream
// that only a hardware decoder could take is refused too, since only
// opening its device would tell whether it works).
TEST_F(ViewerProcess, ACodecWithoutADecoderThatOpensIsRefusedAtTheStart) {
  using platform::VideoSubtype;
  using platform::sim::ScriptedDecoder;
  // Three kinds of decoder: one that opens, one marked as hardware, and one whose trial opening
  // returns an error.
  const ScriptedDecoder sw{.name = "sw"};
  const ScriptedDecoder hw{.name = "hw", .hardware = true};
  const ScriptedDecoder broken{.name = "broken", .test_open_error = platform::DecoderError{0x80004005, "no"}};
  struct Case {
    const char* sdp;
    std::vector<std::pair<VideoSubtype, ScriptedDecoder>> catalogue;
    std::string said;
  };
  // The refusals cover a codec with no decoder, one with only a hardware decoder, and one whose
  // software decoder fails to open. An empty description counts as h264, and a working decoder for
  // another codec does not help.
  const std::vector<Case> cases = {
      {"h265.sdp", {{VideoSubtype::H264, sw}, {VideoSubtype::Av1, sw}}, "h265"},
      {"h265.sdp", {{VideoSubtype::H264, sw}, {VideoSubtype::Hevc, hw}}, "h265"},
      {"empty.sdp", {{VideoSubtype::H264, broken}, {VideoSubtype::Hevc, sw}}, "h264"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sdp);
    platform::sim::ScriptedDecoders system;
    for (const auto& [subtype, d] : c.catalogue) system.add(subtype, d);
    decode::DecodeDevice device(system);
    std::vector<std::string> said;
    const std::vector<std::string> argv = {"kestrune-render", dir_ + "/" + c.sdp, "--wid", "0x10"};
    // Calls program_main in this process and not through run, because the scripted decoders and
    // the line collector have to be passed in as objects.
    EXPECT_EQ(program_main(argv, [&](std::string_view l) { said.emplace_back(l); }, device), kExitUsage);
    EXPECT_EQ(said, std::vector<std::string>{line(std::string(kCannotDecode) + c.said)});
    EXPECT_TRUE(system.starts().empty()) << "no decoder is started";
  }
}

// The switch wins from any position, even beside a missing file or a window id. The expected
// report is made in this process and must match the child's byte for byte.
TEST_F(ViewerProcess, ProbeWinsOverEverythingElse) {
  const std::string report = decode::probe_report() + "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--probe"}, {"--wid", "0x10", "missing.sdp", "--probe"}, {"--probe", "--wid", "0x10", "h265.sdp"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, kExitProbe) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, report) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
  // The only newline is the one added above, so the report itself is a single line, and it
  // contains no spaces.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
  EXPECT_EQ(report.find(' '), std::string::npos);
}

// Other capitals or an attached value do not select the probe. The run then fails on the missing
// window id like any other command line without one.
TEST_F(ViewerProcess, OnlyTheExactSwitchIsTheProbe) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--PROBE"}, {"--probe=1"}, {"--Probe", "h265.sdp"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, kExitUsage) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, line(kWidRequired));
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kestrune::render::win
