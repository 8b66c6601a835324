// The capture tool as a program, on a private Xvfb, with ffmpeg's x11grab
// as the independent reader of the same region.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "tools/capture_tool/commands.hpp"

namespace kestrune::tools::capture_tool {
namespace {

using kestrune::testing::read_file;
using kestrune::testing::run_shell;
using kestrune::testing::shell_quote;

// What one run of the program left behind: its exit code and the full text of both streams.
struct ToolRun {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs the built program through the shell against a private X server. A test calls start() with
// its own screen and monitor layout, draws through client, then calls tool() and checks the files
// and streams it left.
class CaptureToolTest : public ::testing::Test {
 protected:
  // The order matters: the client needs the running server's display name, and the monitors have
  // to be set before the tool enumerates outputs.
  void start(kestrune::testing::XvfbOptions options, const std::vector<kestrune::testing::TestMonitor>& monitors) {
    auto s = kestrune::testing::Xvfb::start(options);
    if (!s) GTEST_SKIP() << s.error();
    server = std::move(s).value();
    client = kestrune::testing::XClient::connect(server->display_name());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->set_monitors(monitors));
    // Named after the running test, so tests do not overwrite each other's images and logs.
    dir = kestrune::testing::scratch_dir(std::string("capture-tool-") +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The tool with DISPLAY naming our server (or unset when `display` is empty).
  ToolRun tool(const std::string& args, std::optional<std::string> display = std::nullopt) {
    // No display given means our server; a given one is used as it is, so a test can name a server
    // that does not exist.
    const std::string shown = display ? *display : (server ? server->display_name() : "");
    const std::string env = shown.empty() ? "env -u DISPLAY " : "env DISPLAY=" + shell_quote(shown) + " ";
    ToolRun r;
    // args is pasted in unquoted so that the shell splits it into words; callers quote paths
    // themselves. The time limit turns a hanging tool into a failed exit code instead of a stuck
    // test.
    r.code = run_shell("timeout 60 " + env + shell_quote(KESTRUNE_CAPTURE_TOOL_PROGRAM) + " " + args + " >" +
                       shell_quote(dir + "/out") + " 2>" + shell_quote(dir + "/err"));
    r.out = read_file(dir + "/out");
    r.err = read_file(dir + "/err");
    return r;
  }

  // Declared before client and so destroyed after it: the client's connection goes while the
  // server is still there.
  std::unique_ptr<kestrune::testing::Xvfb> server;
  std::unique_ptr<kestrune::testing::XClient> client;
  std::string dir = kestrune::testing::scratch_dir("capture-tool");
};

TEST_F(CaptureToolTest, ListPrintsTheOutputsAsOneJsonArray) {
  // The two monitors fill the 4480 pixels side by side (1920 + 2560). LEFT starts at y 360, so
  // both end at 1440.
  start({.width = 4480, .height = 1440}, {{"LEFT", 0, 360, 1920, 1080, true}, {"RIGHT", 1920, 0, 2560, 1440}});
  const ToolRun r = tool("list");
  ASSERT_EQ(r.code, 0) << r.err;
  // Compared as exact text, which fixes the key order, the absence of blanks and the single
  // newline at the end.
  EXPECT_EQ(r.out,
            "[{\"name\":\"LEFT\",\"index\":0,\"width\":1920,\"height\":1080,\"primary\":true},"
            "{\"name\":\"RIGHT\",\"index\":1,\"width\":2560,\"height\":1440,\"primary\":false}]\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CaptureToolTest, GrabWritesWhatFfmpegReadsOfTheSameRegion) {
  if (!kestrune::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // With -retro the root window shows the stipple pattern instead of plain black, so an image read
  // from a shifted position would differ even where nothing was drawn.
  start({.width = 640, .height = 480, .extra_args = {"-retro"}}, {{"A", 0, 100, 320, 240}, {"B", 320, 0, 320, 480}});
  // Positions are those of the whole screen: x 330 is column 10 of output B, which starts at 320.
  // The red and blue parts of the colour differ, so swapped channels would show.
  client->fill_rect(330, 3, 9, 5, 0xFF8000);
  client->fill_rect(600, 300, 3, 170, 0x00FFFF);
  // Parks the pointer at a spot neither output covers: A starts at y 100 and B at x 320.
  client->warp_pointer(5, 5);
  // Each region is a piece of the ffmpeg command line: the size, then the display with the
  // output's top left corner as offset. DISPLAY is a placeholder, filled in below once the
  // server's name is known.
  for (const auto& [index, region] :
       {std::pair{"0", "320x240 -i DISPLAY+0,100"}, std::pair{"1", "320x480 -i DISPLAY+320,0"}}) {
    SCOPED_TRACE(index);
    const std::string ours = dir + "/ours-" + index + ".ppm";
    const ToolRun r = tool(std::string("grab --output ") + index + " --out " + shell_quote(ours));
    ASSERT_EQ(r.code, 0) << r.err;
    std::string input = region;
    input.replace(input.find("DISPLAY"), 7, server->display_name());
    const std::string theirs = dir + "/theirs-" + index + ".ppm";
    // draw_mouse 0 matches a grab without --mouse, and the ppm codec makes ffmpeg's file
    // comparable byte for byte.
    ASSERT_EQ(run_shell("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -f x11grab -draw_mouse 0 "
                        "-video_size " +
                        input + " -frames:v 1 -c:v ppm -f image2 " + shell_quote(theirs) + " 2>" +
                        shell_quote(dir + "/ffmpeg.log")),
              0)
        << read_file(dir + "/ffmpeg.log");
    const std::string a = read_file(ours);
    const std::string b = read_file(theirs);
    // The header is 15 bytes for these sizes ("P6", "320 240" and "255", each with a newline), so
    // a wrong size shows up as readable text.
    EXPECT_EQ(a.substr(0, 15), b.substr(0, 15));
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not two binary
    // images.
    EXPECT_TRUE(a == b) << "the images differ (" << a.size() << " and " << b.size() << " bytes)";
  }
}

TEST_F(CaptureToolTest, GrabComposesThePointerWhenAsked) {
  start({.width = 640, .height = 480}, {{"A", 0, 0, 320, 480}, {"B", 320, 0, 320, 480}});
  // A black screen, so any other colour in the images comes from the pointer.
  client->fill_rect(0, 0, 640, 480, 0x000000);
  // 32 bytes are 256 bits, one for each pixel of a 16x16 cursor. With all bits set in both bitmaps
  // the cursor is a solid square in the foreground colour, red.
  std::vector<std::uint8_t> all(32, 0xFF);
  // The hot spot is at (2, 2), so the square starts two pixels left of and above the pointer
  // position.
  ASSERT_TRUE(client->define_root_cursor(all, all, 2, 2, 0xFF0000, 0x0000FF));
  client->warp_pointer(400, 50);  // on B, at (80, 50) there
  const std::string with = dir + "/with.ppm";
  const std::string without = dir + "/without.ppm";
  ASSERT_EQ(tool("grab --output 1 --mouse --out " + shell_quote(with)).code, 0);
  ASSERT_EQ(tool("grab --output 1 --out " + shell_quote(without)).code, 0);
  const std::string header = "P6\n320 480\n255\n";
  const std::string a = read_file(with);
  const std::string b = read_file(without);
  ASSERT_EQ(a.size(), header.size() + 320u * 480u * 3u);
  ASSERT_EQ(a.substr(0, header.size()), header);
  // Reads a pixel as 0xRRGGBB. The casts are needed where char is signed: a byte of 0xFF would
  // otherwise widen to -1 and set all the higher bits.
  auto rgb = [&](const std::string& ppm, int x, int y) {
    const std::size_t at = header.size() + (static_cast<std::size_t>(y) * 320 + x) * 3;
    return (static_cast<std::uint8_t>(ppm[at]) << 16) | (static_cast<std::uint8_t>(ppm[at + 1]) << 8) |
           static_cast<std::uint8_t>(ppm[at + 2]);
  };
  // With the pointer at (80, 50) and the hot spot at (2, 2), the square covers x 78 to 93 and y 48
  // to 63. The checks take its first and last corner and the first pixel diagonally outside.
  EXPECT_EQ(rgb(a, 78, 48), 0xFF0000);
  EXPECT_EQ(rgb(a, 93, 63), 0xFF0000);
  EXPECT_EQ(rgb(a, 94, 64), 0x000000);
  // The same place without --mouse shows the black screen.
  EXPECT_EQ(rgb(b, 80, 50), 0x000000);
  // The same pointer over output 0's image is not there.
  const std::string other = dir + "/other.ppm";
  ASSERT_EQ(tool("grab --output 0 --mouse --out " + shell_quote(other)).code, 0);
  const std::string c = read_file(other);
  // The pointer at x 400 lies beyond output 0's right edge at 320, so each byte after the header
  // has to be zero.
  EXPECT_TRUE(std::all_of(c.begin() + static_cast<long>(header.size()), c.end(), [](char v) { return v == 0; }));
}

TEST_F(CaptureToolTest, AnIndexBeyondTheListGrabsOutputZero) {
  // The two outputs differ in size, so the header alone tells which one was grabbed.
  start({.width = 640, .height = 480}, {{"A", 0, 0, 200, 100}, {"B", 200, 0, 440, 480}});
  const std::string file = dir + "/five.ppm";
  const ToolRun r = tool("grab --output 5 --out " + shell_quote(file));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(file).substr(0, 15), "P6\n200 100\n255\n");
}

TEST_F(CaptureToolTest, EveryFailureIsOneLineAndExitCodeOne) {
  start({.width = 320, .height = 240}, {{"A", 0, 0, 320, 240}});
  // A regular file used as if it were a folder. No file can be created below it, not even by root,
  // whom folder permissions would not stop.
  const std::string blocked = dir + "/blocked";
  kestrune::testing::write_file(blocked, "a file, not a folder");
  // display goes to tool() unchanged: nullopt for our server, a value for another display or none.
  struct Case {
    std::string args;
    std::optional<std::string> display;
    std::string starts;
  };
  // The cases fail at different stages: finding the command, parsing its options, opening the
  // display, starting the capture or encoder, and writing the file. The last case and the encode
  // case with the same destination show the difference in text: only stream puts "nvenc init: "
  // before the library's message.
  const std::vector<Case> cases = {
      {"", std::nullopt, "kestrune-capture-tool: usage: kestrune-capture-tool list | grab"},
      {"frobnicate", std::nullopt, "kestrune-capture-tool: unknown command \"frobnicate\""},
      {"list extra", std::nullopt, "kestrune-capture-tool: list takes no arguments"},
      {"list", std::string(), "kestrune-capture-tool: XOpenDisplay: cannot open display"},
      {"list", std::string(":999"), "kestrune-capture-tool: XOpenDisplay: cannot open display \":999\""},
      {"grab --output 0 --out x.ppm", std::string(), "kestrune-capture-tool: dxgi init: XOpenDisplay: "},
      {"grab --output -1 --out x.ppm", std::nullopt, "kestrune-capture-tool: --output takes an output index"},
      {"grab --output 0", std::nullopt, "kestrune-capture-tool: grab needs --output N and --out FILE"},
      {"grab --out", std::nullopt, "kestrune-capture-tool: --out needs a value"},
      {"grab --output 0 --sideways --out x.ppm", std::nullopt, "kestrune-capture-tool: unknown grab argument"},
      {"grab --output 0 --out " + shell_quote(blocked + "/x.ppm"), std::nullopt,
       "kestrune-capture-tool: cannot write " + blocked + "/x.ppm"},
      {"encode --codec vp9 --size 64x64 --fps 30 --frames 1 --dest rtp://127.0.0.1:9", std::nullopt,
       "kestrune-capture-tool: --codec takes h264, h265 or av1, not \"vp9\""},
      {"encode --codec h264 --size 64 --fps 30 --frames 1 --dest rtp://127.0.0.1:9", std::nullopt,
       "kestrune-capture-tool: --size takes WIDTHxHEIGHT"},
      {"encode --codec h264 --size 64x64 --fps 0 --frames 1 --dest rtp://127.0.0.1:9", std::nullopt,
       "kestrune-capture-tool: --fps takes a frame rate above 0"},
      {"encode --codec h264 --size 64x64 --fps 30 --frames 1 --idr-at 1,x --dest rtp://127.0.0.1:9", std::nullopt,
       "kestrune-capture-tool: --idr-at takes frame indexes"},
      {"encode --codec h264 --size 64x64 --fps 30 --dest rtp://127.0.0.1:9", std::nullopt,
       "kestrune-capture-tool: encode needs --codec, --size, --fps, --frames and --dest"},
      {"encode --codec h264 --size 64x64 --fps 30 --frames 1 --dest rtp://nowhere", std::nullopt,
       "kestrune-capture-tool: rtp dest resolve 'nowhere': invalid socket address"},
      {"stream --codec h264 --fps 30 --bitrate 1000 --seconds 1 --dest rtp://127.0.0.1:9", std::nullopt,
       "kestrune-capture-tool: stream needs --output or --window, --codec, --fps, --bitrate, --seconds and --dest"},
      {"stream --output 0 --window 5 --codec h264 --fps 30 --bitrate 1000 --seconds 1 --dest rtp://127.0.0.1:9",
       std::nullopt, "kestrune-capture-tool: stream takes one --output N or --window XID"},
      {"stream --output 0 --codec h264 --fps 30 --bitrate 1000 --seconds 1 --switch-to 1 --dest rtp://127.0.0.1:9",
       std::nullopt, "kestrune-capture-tool: --switch-to takes OUTPUT@SECONDS"},
      {"stream --window 0x7fffff --codec h264 --fps 30 --bitrate 1000 --seconds 1 --dest rtp://127.0.0.1:9",
       std::nullopt, "kestrune-capture-tool: dxgi init: IsWindow: WGC: target HWND is not a window"},
      {"stream --output 0 --codec h264 --fps 30 --bitrate 1000 --seconds 1 --dest rtp://nowhere", std::nullopt,
       "kestrune-capture-tool: nvenc init: rtp dest resolve 'nowhere'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = tool(c.args, c.display);
    EXPECT_EQ(r.code, kFailed);
    // A failure must leave nothing on the output stream that a caller could take for a result.
    EXPECT_EQ(r.out, "");
    // Only the start is compared, since many messages go on with the usage line or with text from
    // the system.
    EXPECT_TRUE(r.err.starts_with(c.starts)) << r.err;
    // The count is exactly one, so a second line from a library below the tool would fail the case
    // too.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(CaptureToolTest, StreamRunsSwitchesAndPrintsTheCells) {
  // B is smaller than A, so the switch in the second run changes the picture size as well as the
  // output.
  start({.width = 960, .height = 480}, {{"A", 0, 0, 640, 480, true}, {"B", 640, 0, 320, 240}});
  const std::uint16_t port = kestrune::testing::free_rtp_port();
  // Port 0 stands for no free port found.
  ASSERT_NE(port, 0);
  const std::string dest = " --dest rtp://127.0.0.1:" + std::to_string(port);
  ToolRun r = tool("stream --output 0 --codec h264 --fps 30 --bitrate 2000 --seconds 1 --mouse" + dest);
  ASSERT_EQ(r.code, 0) << r.err;
  // regex_match covers the whole output, so nothing else may be printed. The encode time has to
  // start with a digit from 1 to 9, which means that a time was measured.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("build_gen=1 output=0 encode_us=[1-9][0-9]* alive=true\n"))) << r.out;
  // The switch comes at 0.5 s and leaves 2 s of the run for the new output.
  r = tool("stream --output 0 --codec h264 --fps 30 --bitrate 2000 --seconds 2.5 --switch-to 1@0.5" + dest);
  ASSERT_EQ(r.code, 0) << r.err;
  // The generation is 2 after one switch, and the output is the one switched to. An encode time of
  // 0 is accepted here, unlike in the first run.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("build_gen=2 output=1 encode_us=[0-9]+ alive=true\n"))) << r.out;
}

// Does not call start(): encode paints its own picture, and the run below has DISPLAY unset, which
// shows that the command works without an X server.
TEST_F(CaptureToolTest, EncodeStreamsItsPatternWithKeyPicturesWhereAsked) {
  if (!kestrune::testing::have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  dir = kestrune::testing::scratch_dir("capture-tool-encode");
  const std::string dump = dir + "/stream.h264";
  const std::uint16_t port = kestrune::testing::free_rtp_port();
  ASSERT_NE(port, 0);
  // The capture debug log goes below KESTRUNE_HOME, not into this machine's folders.
  const std::string home = dir + "/home";
  // Built by hand and not through tool(), because the run needs two more environment variables:
  // the home for the log and the file that receives a copy of the encoded stream.
  const int code = run_shell("timeout 60 env -u DISPLAY KESTRUNE_HOME=" + shell_quote(home) +
                             " KESTRUNE_DUMP_BITSTREAM=" + shell_quote(dump) + " " +
                             shell_quote(KESTRUNE_CAPTURE_TOOL_PROGRAM) +
                             " encode --codec h264 --size 320x180 --fps 30 --frames 12 --idr-at 10 --dest "
                             "rtp://127.0.0.1:" +
                             std::to_string(port) + " >" + shell_quote(dir + "/out") + " 2>" + shell_quote(dir + "/err"));
  const std::string err = read_file(dir + "/err");
  ASSERT_EQ(code, 0) << err;
  // encode reports only on the error stream; the pictures go to the RTP destination.
  EXPECT_EQ(read_file(dir + "/out"), "");
  // One line naming the encoder that served.
  EXPECT_TRUE(err.starts_with("encoder: ")) << err;
  // A second line would mean that library messages got through despite quiet_library_log().
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Prints one line per decoded frame with the key flag first, such as "1,320,180". Errors go to
  // the same file, so a failing run can show them.
  ASSERT_EQ(run_shell("timeout 60 ffprobe -v error -show_entries frame=key_frame,width,height -of csv=p=0 " +
                      shell_quote(dump) + " >" + shell_quote(dir + "/frames") + " 2>&1"),
            0)
      << read_file(dir + "/frames");
  std::vector<int> keys;
  // Index of the frame being read, counted from 0 like the indexes of --idr-at.
  int n = 0;
  std::istringstream in(read_file(dir + "/frames"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Only the start of the line is checked, so further columns after the size do no harm.
    EXPECT_TRUE(line.starts_with("1,320,180") || line.starts_with("0,320,180")) << line;
    if (line[0] == '1') keys.push_back(n);
    ++n;
  }
  // As many frames as --frames asked for, so none was lost between the encoder and the dump.
  EXPECT_EQ(n, 12);
  // 0 is the start of the stream and 10 was asked for with --idr-at. 7 is requested by no option
  // here, so that key picture comes from the encoding side.
  EXPECT_EQ(keys, (std::vector<int>{0, 7, 10}));
  // Root's log or a user's, whichever this process is.
  const std::string log = read_file(home + "/var/log/kestrune/kestrune-capture-dbg.txt") +
                          read_file(home + "/data/com.kestrune.app/logs/kestrune-capture-dbg.txt");
  // The host's memory is no NVIDIA adapter, and the line says so; no bridge follows.
  EXPECT_NE(log.find("--- Encoder::new 320x180@30 capture_vendor=0x0000 nvidia=false ---\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("hybrid"), std::string::npos) << log;
  // The three escaped bytes are the UTF-8 form of a right arrow, spelled out so that the match
  // does not depend on the source file's encoding.
  EXPECT_NE(log.find("OpenSessionEx \xE2\x86\x92 status 0\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrune::tools::capture_tool
