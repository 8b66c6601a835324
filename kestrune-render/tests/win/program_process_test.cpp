// The viewer program run as a process: exit codes and standard error texts.

#include <gtest/gtest.h>

#include <algorithm>

#include "kestrune-render/decode/probe_report.hpp"
#include "kestrune-render/stream/diagnostics.hpp"
#include "kestrune-render/win/program.hpp"
#include "common/testing/process.hpp"

namespace kestrune::render::win {
namespace {

using testing::read_file;
using testing::shell_quote;

struct Outcome {
  int code;
  std::string err;
  std::string out;
};

class ViewerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir(std::string("viewer-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    testing::write_file(dir_ + "/h265.sdp", "v=0\nm=video 5004 RTP/AVP 96\na=rtpmap:96 H265/90000\n");
    testing::write_file(dir_ + "/empty.sdp", "");
  }
  Outcome run(const std::vector<std::string>& args) {
    std::string cmd = "cd " + shell_quote(dir_) + " && timeout 20 " +
                      shell_quote(std::string(KESTRUNE_BINARY_DIR) + "/kestrune-render/kestrune-render");
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " >out.txt 2>err.txt </dev/null";
    const int code = testing::run_shell(cmd);
    return {code, read_file(dir_ + "/err.txt"), read_file(dir_ + "/out.txt")};
  }
  static std::string line(std::string_view text) { return stream::diag_line(text); }

  std::string dir_;
};

TEST_F(ViewerProcess, MissingValuesExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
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

TEST_F(ViewerProcess, UnreadableSdpExitsWithTwo) {
  const Outcome r = run({"--wid", "0x10", "missing.sdp"});
  EXPECT_EQ(r.code, kExitUsage);
  EXPECT_EQ(r.err, line(std::string(kSdpParseFailed) + "No such file or directory (os error 2)"));
}

TEST_F(ViewerProcess, ProbeWinsOverEverythingElse) {
  const std::string report = decode::probe_report() + "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--probe"}, {"--wid", "0x10", "missing.sdp", "--probe"}, {"--probe", "--wid", "0x10", "h265.sdp"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, kExitProbe) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, report) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
  EXPECT_EQ(report.find(' '), std::string::npos);
}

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
