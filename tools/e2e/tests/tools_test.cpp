// The three programs as scripts run them: the pattern on a private Xvfb,
// input faked with XTest, the glass reading the pattern's window, and the
// yardstick once over a few frames.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "common/testing/child.hpp"
#include "common/testing/process.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "tools/e2e/glass/glass_run.hpp"
#include "tools/e2e/glass/window_grab.hpp"
#include "tools/e2e/pattern/pattern_window.hpp"

namespace kestrune::tools::e2e {
namespace {

using kestrune::testing::read_file;
using kestrune::testing::run_shell;
using kestrune::testing::shell_quote;

// The limit for each line the pattern is expected to print, generous enough for a busy machine.
constexpr auto kLineLimit = std::chrono::milliseconds(10000);

// What a finished program left behind. If timeout(1) had to end it, the code is 124, which no test
// here expects, so a hang shows up as a failure.
struct ToolRun {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs the programs against a private X server. A test calls start_display or start_pattern first,
// and then returns if `server` is still null: a skip or a failed assertion inside a helper leaves
// only that helper, not the test body.
class E2eTools : public ::testing::Test {
 protected:
  void start_display(int width = 1280, int height = 720) {
    auto s = kestrune::testing::Xvfb::start({.width = width, .height = height});
    // Without a usable Xvfb the test is skipped, not failed, and `server` stays null as the sign
    // for the callers.
    if (!s) GTEST_SKIP() << s.error();
    server = std::move(s).value();
    client = kestrune::testing::XClient::connect(server->display_name());
    ASSERT_TRUE(client);
  }
  // The pattern, waited for until it is ready.
  void start_pattern(const std::vector<std::string>& extra = {}) {
    start_display();
    // The skip in start_display has returned only from there, so it must be noticed again before
    // server is used.
    if (!server) return;
    std::vector<std::string> argv = {KESTRUNE_PATTERN_PROGRAM};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Standard output is read line by line through the child, while standard error goes to a file
    // that can be quoted when something fails.
    pattern = kestrune::testing::Child::spawn_reading(argv, {"DISPLAY=" + server->display_name()}, dir + "/pattern.err");
    ASSERT_TRUE(pattern.running());
    // Nothing may look for the window or send input before this line has arrived.
    ASSERT_EQ(pattern.read_line(kLineLimit), std::string(kReadyLine)) << read_file(dir + "/pattern.err");
  }
  // A program with DISPLAY naming our server, bounded by timeout(1).
  ToolRun tool(const std::string& program, const std::string& args) {
    ToolRun r;
    // `args` goes into the shell command unquoted so that it can hold several words. A caller must
    // quote whatever the shell would otherwise interpret.
    r.code = run_shell("timeout 60 env DISPLAY=" + shell_quote(server->display_name()) + " " + shell_quote(program) +
                       " " + args + " >" + shell_quote(dir + "/out") + " 2>" + shell_quote(dir + "/err"));
    // Read back at once, because the next run in the same test overwrites both files.
    r.out = read_file(dir + "/out");
    r.err = read_file(dir + "/err");
    return r;
  }
  // Returns 0 both when the display cannot be opened and when no window has the name.
  WindowId pattern_window() {
    auto grabber = WindowGrabber::open(server->display_name());
    return grabber ? grabber->find_named(kPatternWindowName) : 0;
  }

  // Members are destroyed in reverse order, so the pattern and our client are gone before the
  // server they are connected to.
  std::unique_ptr<kestrune::testing::Xvfb> server;
  std::unique_ptr<kestrune::testing::XClient> client;
  kestrune::testing::Child pattern;
  // Named after the running test, so that tests run side by side do not write to the same files.
  std::string dir = kestrune::testing::scratch_dir(std::string("e2e-tools-") +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// One line of the glass, in microseconds: the timestamp in the picture, the moment it was seen,
// and the difference the glass worked out.
struct Sighting {
  std::uint64_t ts = 0;
  std::uint64_t seen = 0;
  std::uint64_t latency = 0;
};

// The glass's "ts" lines, and its "match" value (-1 without one); any other line fails.
std::pair<std::vector<Sighting>, double> parse_glass(const std::string& out) {
  std::vector<Sighting> sightings;
  double match = -1;
  std::istringstream lines(out);
  std::string line;
  // regex_match has to cover the whole line, so extra words or a missing field count as an
  // unexpected line. The match value needs exactly one decimal: 0.4 is accepted, 0 is not.
  const std::regex ts_line(R"(ts (\d+) seen (\d+) latency_us (\d+))");
  const std::regex match_line(R"(match (\d+\.\d))");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, ts_line)) {
      sightings.push_back({std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])});
    } else if (std::regex_match(line, m, match_line)) {
      match = std::stod(m[1]);
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return {sightings, match};
}

TEST_F(E2eTools, GlassReadsNewTimestampsAndAMatchingReferenceFromThePattern) {
  start_pattern();
  if (!server) return;
  const WindowId w = pattern_window();
  ASSERT_NE(w, 0u);
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", w);
  const ToolRun r = tool(KESTRUNE_GLASS_PROGRAM, std::string("--window ") + id + " --samples 3 --duration 3 --reference");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto [sightings, match] = parse_glass(r.out);
  ASSERT_EQ(sightings.size(), 3u) << r.out;
  for (std::size_t i = 0; i < sightings.size(); ++i) {
    // Checked before the subtraction below, which is unsigned and would wrap to a huge number if
    // the picture were seen before it was painted.
    EXPECT_LE(sightings[i].ts, sightings[i].seen);
    EXPECT_EQ(sightings[i].latency, sightings[i].seen - sightings[i].ts);
    // Seen on the screen that shows it: far less than a second.
    EXPECT_LT(sightings[i].latency, 1'000'000u);
    if (i > 0) {
      // Strictly greater: a picture that is still on the screen must not be reported a second
      // time.
      EXPECT_GT(sightings[i].ts, sightings[i - 1].ts);
    }
  }
  // parse_glass leaves -1 when there was no match line, so this also proves that --reference
  // printed one.
  EXPECT_GE(match, 0) << r.out;
  EXPECT_LE(match, 1.0);
}

TEST_F(E2eTools, GlassFindsThePatternsWindowByName) {
  start_pattern({"--fps", "30"});
  if (!server) return;
  const ToolRun r = tool(KESTRUNE_GLASS_PROGRAM, std::string("--name ") + std::string(kPatternWindowName) +
                                                 " --samples 2 --duration 5");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(parse_glass(r.out).first.size(), 2u) << r.out;
}

TEST_F(E2eTools, PatternPaintsAtTheRateAsked) {
  start_pattern({"--fps", "5"});
  if (!server) return;
  const ToolRun r = tool(KESTRUNE_GLASS_PROGRAM, std::string("--name ") + std::string(kPatternWindowName) +
                                                 " --duration 1.5");
  ASSERT_EQ(r.code, 0) << r.err;
  const auto sightings = parse_glass(r.out).first;
  // Two are needed for one interval, and this also keeps the division below from dividing by zero.
  ASSERT_GE(sightings.size(), 2u) << r.out;
  // Five a second. The schedule keeps its phase, so a frame painted late
  // (a busy machine) may be followed closely by the next one on time; on
  // average the frames are still a good part of 200 ms apart.
  EXPECT_LE(sightings.size(), 10u) << r.out;
  // Measured on the painted timestamps, not on when the glass looked. Seven sightings at an exact
  // rate span 1,200,000 us, and over six gaps that gives 200,000 each.
  const std::uint64_t span = sightings.back().ts - sightings.front().ts;
  EXPECT_GE(span / (sightings.size() - 1), 150'000u) << r.out;
}

TEST_F(E2eTools, PatternReportsKeysButtonsAndMotionItReceives) {
  start_pattern();
  if (!server) return;
  // The fake input below goes through the XTEST extension, so a server without it could deliver
  // none of these events.
  ASSERT_TRUE(client->has_xtest());
  client->fake_key(38, true);  // 'a'
  client->fake_key(38, false);
  EXPECT_EQ(pattern.read_line(kLineLimit), "key press 38");
  EXPECT_EQ(pattern.read_line(kLineLimit), "key release 38");
  client->fake_motion(100, 200);
  EXPECT_EQ(pattern.read_line(kLineLimit), "motion 100 200");
  client->fake_button(1, true);
  client->fake_button(1, false);
  // The next line expected after this one is the motion, so the release of a button prints
  // nothing, unlike the release of a key.
  EXPECT_EQ(pattern.read_line(kLineLimit), "button press 1");
  // The last pixel of the 1280 by 720 screen, which shows that the pattern's window reaches the
  // far corner.
  client->fake_motion(1279, 719);
  EXPECT_EQ(pattern.read_line(kLineLimit), "motion 1279 719");
}

TEST_F(E2eTools, PatternEndsCleanlyOnSigtermAndWhenTheDisplayGoes) {
  start_pattern();
  if (!server) return;
  // The first of two endings: the process is told to stop while its display is still there. It has
  // to exit with 0 and print nothing more.
  pattern.stop();
  EXPECT_EQ(pattern.exit_code(), 0);
  EXPECT_EQ(pattern.read_line(std::chrono::milliseconds(100)), std::nullopt);

  std::vector<std::string> argv = {KESTRUNE_PATTERN_PROGRAM};
  // A second pattern on the same server, with its own error file so that the message looked for
  // below can only come from this run.
  pattern = kestrune::testing::Child::spawn_reading(argv, {"DISPLAY=" + server->display_name()}, dir + "/again.err");
  ASSERT_EQ(pattern.read_line(kLineLimit), std::string(kReadyLine));
  // Our own connection is closed first, so that stopping the server cuts off only the pattern's.
  client.reset();
  server->stop();
  ASSERT_TRUE(pattern.wait_exit(std::chrono::milliseconds(10000)));
  // Losing the display counts as a normal end for the pattern. Only the message on standard error
  // tells it from a requested stop.
  EXPECT_EQ(pattern.exit_code(), 0);
  EXPECT_NE(read_file(dir + "/again.err").find("the X connection was lost"), std::string::npos);
}

TEST_F(E2eTools, PatternRefusesAWrongCommandLineAndAMissingDisplay) {
  start_display();
  if (!server) return;
  // Status 2 stands for a wrong command line and 1 for a failure while running. The display works
  // here, so only the arguments can be the cause.
  EXPECT_EQ(tool(KESTRUNE_PATTERN_PROGRAM, "--fps 0").code, 2);
  EXPECT_EQ(tool(KESTRUNE_PATTERN_PROGRAM, "--size 3").code, 2);
  // Not run through tool(), which would set DISPLAY to the working server.
  const int code = run_shell("timeout 20 env DISPLAY=:9999 " + shell_quote(KESTRUNE_PATTERN_PROGRAM) + " 2>" +
                             shell_quote(dir + "/err"));
  EXPECT_EQ(code, 1);
  EXPECT_NE(read_file(dir + "/err").find("cannot open the display :9999"), std::string::npos);
}

TEST_F(E2eTools, GlassExitsOneWithAMessageWhenTheWindowIsMissing) {
  start_display();
  if (!server) return;
  ToolRun r = tool(KESTRUNE_GLASS_PROGRAM, "--window 0x7fffff0 --duration 1");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune-glass: window 0x7fffff0 does not exist\n");

  // With neither --window nor --name the glass looks for the default name, and the message has to
  // quote it.
  r = tool(KESTRUNE_GLASS_PROGRAM, "--duration 0.5");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no mapped window named \"" + std::string(kDefaultWindowName) + "\""), std::string::npos)
      << r.err;

  // A window of that name without the pattern in it.
  const unsigned long plain =
      client->create_window(0, 0, 400, 300, {.title = std::string(kDefaultWindowName), .background = 0x808080});
  ASSERT_NE(plain, 0u);
  client->fill_window(plain, 0, 0, 400, 300, 0x808080);
  // The glass uses a connection of its own, so the server must have handled our requests before it
  // starts looking.
  client->sync();
  r = tool(KESTRUNE_GLASS_PROGRAM, "--samples 1 --duration 0.5");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no timestamp strip found in window"), std::string::npos) << r.err;

  // A window can be given by id or by name, but not both. This and the two bad numbers below are
  // refused as command line errors, hence 2 and not 1.
  EXPECT_EQ(tool(KESTRUNE_GLASS_PROGRAM, "--window 0x10 --name Other").code, 2);
  EXPECT_EQ(tool(KESTRUNE_GLASS_PROGRAM, "--samples 0").code, 2);
  EXPECT_EQ(tool(KESTRUNE_GLASS_PROGRAM, "--duration -1").code, 2);
}

TEST_F(E2eTools, NamedWindowSearchTakesTheLargestMappedDescendant) {
  start_display(1280, 800);
  if (!server) return;
  // Larger windows without the name, or unmapped, do not count.
  ASSERT_NE(client->create_window(0, 0, 1280, 800, {.title = "Other"}), 0u);
  const std::string name(kDefaultWindowName);
  ASSERT_NE(client->create_window(0, 0, 1200, 700, {.title = name, .mapped = false}), 0u);
  const unsigned long top = client->create_window(10, 10, 900, 700, {.title = name});
  ASSERT_NE(top, 0u);
  // The named window covers 900 x 700 and is larger than its children, yet the 800 x 600 child
  // must win: once there are descendants, the choice is among them. `inner` adds a second level to
  // the search.
  const unsigned long small = client->create_child_window(top, 300, 200);
  const unsigned long large = client->create_child_window(top, 800, 600);
  ASSERT_NE(small, 0u);
  ASSERT_NE(large, 0u);
  const unsigned long inner = client->create_child_window(small, 250, 150);
  ASSERT_NE(inner, 0u);
  client->sync();
  auto grabber = WindowGrabber::open(server->display_name());
  ASSERT_TRUE(grabber);
  EXPECT_EQ(grabber->find_named(name), large);
  EXPECT_EQ(grabber->find_named("Missing"), 0u);

  // Without descendants the named window itself.
  const unsigned long lone = client->create_window(0, 0, 200, 100, {.title = "Lone"});
  client->sync();
  EXPECT_EQ(grabber->find_named("Lone"), lone);
  // Its pixels as the server holds them.
  client->fill_window(lone, 0, 0, 200, 100, 0x102030);
  client->sync();
  const auto view = grabber->grab(lone);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->width, 200);
  ASSERT_EQ(view->height, 100);
  // Bytes are stored blue, green, red, so 0x102030 comes back as 0x30, 0x20, 0x10.
  EXPECT_EQ(view->data[0], 0x30);
  EXPECT_EQ(view->data[1], 0x20);
  EXPECT_EQ(view->data[2], 0x10);

  // Partly off the screen: the part on it.
  const unsigned long out = client->create_window(-100, -50, 400, 300, {.title = "Out"});
  client->sync();
  const auto part = grabber->grab(out);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->width, 300);
  EXPECT_EQ(part->height, 250);
  client->destroy_window(out);
  client->sync();
  // The grabber still holds the id of a window that is gone. It has to report that as an empty
  // result and stay usable for the next call.
  EXPECT_FALSE(grabber->grab(out));
  EXPECT_FALSE(grabber->exists(out));
}

// Needs no X display, hence no fixture. With 40 frames the program reads back pictures 0, 30 and
// 39.
TEST(E2eYardstick, PrintsItsPercentiles) {
  const std::string dir = kestrune::testing::scratch_dir("e2e-yardstick");
  const int code = run_shell("timeout 120 " + shell_quote(KESTRUNE_YARDSTICK_PROGRAM) + " --frames 40 >" +
                             shell_quote(dir + "/out") + " 2>" + shell_quote(dir + "/err"));
  ASSERT_EQ(code, 0) << read_file(dir + "/err");
  const std::string out = read_file(dir + "/out");
  std::smatch m;
  // The pattern covers all of standard output including the newline, so a second line would fail.
  ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(yardstick p50_us (\d+) p95_us (\d+) p99_us (\d+)\n)"))) << out;
  EXPECT_GT(std::stoull(m[1]), 0u);
  // Percentiles of one set of times cannot fall as the percentage rises.
  EXPECT_LE(std::stoull(m[1]), std::stoull(m[2]));
  EXPECT_LE(std::stoull(m[2]), std::stoull(m[3]));
  EXPECT_NE(read_file(dir + "/err").find("-preset veryfast -tune zerolatency"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::tools::e2e
