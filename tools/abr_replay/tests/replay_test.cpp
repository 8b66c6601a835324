/*
 * Feeds whole traces to run_trace() through string streams and compares the text and the error
 * that come back. The run() helper folds both into one value, so a test can look at what was
 * printed before a failure. One test pins the exact output of a good trace, one walks a table of
 * unreadable lines, and one checks that a run ends at the first of them.
 */
#include "tools/abr_replay/replay.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kestrune::tools::abr_replay {
namespace {

constexpr std::string_view kSettings =
    "settings width=1280 height=720 fps=30 max_kbps=3000 start_kbps=0 startup_windows=0 codec=0 "
    "recovery_base=0 ladder=1 high_rate=0\n";

struct Replayed {
  std::string out;
  std::string error;  // empty when the whole trace ran
};

// The error text is copied out because an empty string here means that the whole trace ran.
Replayed run(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::ostringstream out;
  auto r = run_trace(in, out);
  return Replayed{out.str(), r ? std::string() : r.error()};
}

TEST(AbrReplay, PrintsEachStep) {
  // The trace mixes both line ends, an indented comment and a window whose keys come in another
  // order. Lines that only change a setting, such as host_kbps or max_kbps, print nothing, so the
  // twelve lines after the settings give four lines of output. The last decision shows an encoder
  // rate of 2000 beside a target of 3000, which is 3000 / 1.5 for a share of 0.5.
  const Replayed r = run(std::string(kSettings) +
                    "# comment\n"
                    "\n"
                    "   # indented comment\r\n"
                    "host_kbps 3000\r\n"
                    "window rtt=20,21 bytes=750000 received=600 lost=0\n"
                    "fast now=100\n"
                    "packet ts=0 at=0\n"
                    "fec_share 0.5\n"
                    "window bytes=750000 rtt=- lost=0 received=600\n"
                    "max_kbps 100\n"
                    "fixed_ladder 1\n"
                    "host_kbps -\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out,
            "ladder 1280x720@30:2500 960x540@30:1200 640x360@30:600\n"
            "start point=0 target=3000 ceiling=3000 safe=3000 encoder=3000\n"
            "decision kbps=- point=- mode=- note=\"\" target=3000 safe=3000 encoder=3000\n"
            "decision none\n"
            "delay state=0\n"
            "decision kbps=2000 point=- mode=- note=\"fec share changed\" target=3000 safe=3000 encoder=2000\n");
}

TEST(AbrReplay, UnreadableLinesTable) {
  struct Case {
    std::string trace;
    std::string error;
    std::string out_prefix;
  };
  const std::string s(kSettings);
  const Case cases[] = {
      {"window rtt=- bytes=0 received=0 lost=0\n", "line 1: settings must come first", ""},
      {"launch now=1\n", "line 1: unknown directive \"launch\"", ""},
      {"settings width=1\n", "line 1: missing key \"height\"", ""},
      {s + s, "line 2: settings given twice", "ladder"},
      {"\n#\n" + s.substr(0, s.size() - 1) + " extra=1\n", "line 3: unknown key \"extra\"", ""},
      {"settings width=1 width=2\n", "line 1: key \"width\" given twice", ""},
      {"settings width\n", "line 1: expected key=value, got \"width\"", ""},
      {"settings width=1280 height=720 fps=30 max_kbps=3000 start_kbps=0 startup_windows=0 codec=3 "
       "recovery_base=0 ladder=1 high_rate=0\n",
       "line 1: \"codec\" needs 0, 1 or 2, got \"3\"", ""},
      {"settings width=1280 height=720 fps=30 max_kbps=3000 start_kbps=0 startup_windows=0 codec=0 "
       "recovery_base=256 ladder=1 high_rate=0\n",
       "line 1: \"recovery_base\" needs a whole number, got \"256\"", ""},
      {"settings width=1280 height=720 fps=30 max_kbps=3000 start_kbps=0 startup_windows=0 codec=0 "
       "recovery_base=0 ladder=yes high_rate=0\n",
       "line 1: \"ladder\" needs 0 or 1, got \"yes\"", ""},
      {"settings width=-1280 height=720 fps=30 max_kbps=3000 start_kbps=0 startup_windows=0 codec=0 "
       "recovery_base=0 ladder=1 high_rate=0\n",
       "line 1: \"width\" needs a whole number, got \"-1280\"", ""},
      {s + "window rtt=20,,21 bytes=0 received=0 lost=0\n",
       "line 2: \"rtt\" needs numbers separated by commas, or -; got \"20,,21\"", "ladder"},
      {s + "window rtt= bytes=0 received=0 lost=0\n", "line 2: \"rtt\" needs numbers separated by commas, or -; got \"\"",
       "ladder"},
      {s + "window rtt=- bytes=0 received=4294967296 lost=0\n",
       "line 2: \"received\" needs a whole number, got \"4294967296\"", "ladder"},
      {s + "window rtt=- bytes=0 received=0\n", "line 2: missing key \"lost\"", "ladder"},
      {s + "fast now=soon\n", "line 2: \"now\" needs a number, got \"soon\"", "ladder"},
      {s + "fast\n", "line 2: missing key \"now\"", "ladder"},
      {s + "packet ts=1 at=2 at=3\n", "line 2: key \"at\" given twice", "ladder"},
      {s + "host_kbps\n", "line 2: \"host_kbps\" needs one value", "ladder"},
      {s + "host_kbps 1 2\n", "line 2: \"host_kbps\" needs one value", "ladder"},
      {s + "host_kbps many\n", "line 2: \"host_kbps\" needs a whole number or -, got \"many\"", "ladder"},
      {s + "fec_share x\n", "line 2: \"fec_share\" needs a number, got \"x\"", "ladder"},
      {s + "max_kbps 1.5\n", "line 2: \"max_kbps\" needs a whole number, got \"1.5\"", "ladder"},
      {s + "fixed_ladder 2\n", "line 2: \"fixed_ladder\" needs 0 or 1, got \"2\"", "ladder"},
  };
  for (const auto& c : cases) {
    const Replayed r = run(c.trace);
    EXPECT_EQ(r.error, c.error) << c.trace;
    // An empty prefix matches any output, so for those cases the error alone is checked.
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << c.trace;
  }
}

// What was printed before the unreadable line stays printed, and nothing after it runs.
TEST(AbrReplay, StopsAtTheFirstUnreadableLine) {
  const Replayed r = run(std::string(kSettings) + "packet ts=0 at=0\nbogus\npacket ts=2700 at=30\n");
  EXPECT_EQ(r.error, "line 3: unknown directive \"bogus\"");
  EXPECT_TRUE(r.out.ends_with("delay state=0\n"));
  EXPECT_EQ(r.out.find("delay state=0\ndelay"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::tools::abr_replay
