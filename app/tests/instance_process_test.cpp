// One instance per user with real processes: a first instance (the helper
// program, which runs the start-up's instance logic) and the real kestrune
// program as the later launch.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/deep_link_inbox.hpp"
#include "app/run.hpp"
#include "app/single_instance.hpp"
#include "app/shell/termination.hpp"
#include "common/testing/child.hpp"
#include "common/testing/process.hpp"
#include "common/testing/short_dir.hpp"
#include "app/shell/start.hpp"
#include "support/env.hpp"

namespace kestrune::app {
namespace {

namespace stdfs = std::filesystem;
using kestrune::testing::shell_quote;

// The build passes its output directory in as a macro, so the tests start the programs of this
// build and not ones found on the search path.
const std::string kBin = std::string(KESTRUNE_BINARY_DIR) + "/app/";

// A running first instance whose standard output is read line by line.
class FirstInstance {
 public:
  // The tests pass 0 shows for an instance that listens and ends by itself, and 1 for one that
  // reports a single show request and then ends.
  FirstInstance(const std::string& home, int shows) {
    // The time limit ends a hung child, which closes the pipe, so a test blocked in line() gets an
    // empty string instead of waiting for ever. Standard error joins the pipe, so messages written
    // there also arrive through line().
    const std::string cmd = "KESTRUNE_HOME=" + shell_quote(home) + " timeout 10 " +
                            shell_quote(kBin + "kestrune-instance-child") + " " + std::to_string(shows) + " 2>&1";
    pipe_ = ::popen(cmd.c_str(), "r");
  }
  // Waits for the child even when an assertion left the test early; after an explicit finish() it
  // does nothing.
  ~FirstInstance() { finish(); }
  // The next line (without its line feed); empty at the end.
  std::string line() {
    if (!pipe_) return {};
    char buf[512];
    // Blocks until the child prints or ends. A line longer than 511 characters would come back in
    // pieces, since the buffer also holds the closing zero.
    if (!std::fgets(buf, sizeof buf, pipe_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Closes the pipe and waits for the child to end. The null pipe marks that as done, so a second
  // call returns the stored code instead of closing twice.
  int finish() {
    if (!pipe_) return code_;
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    // The exit code sits in the second byte of the wait status: exit code 3 arrives as 0x0300, and
    // the shift gives 3. A failed pclose gives -1.
    code_ = status == -1 ? -1 : (status >> 8) & 0xFF;
    return code_;
  }

 private:
  std::FILE* pipe_ = nullptr;
  int code_ = -1;
};

// What one finished later launch left behind: its exit code, its process id and its standard
// output and error together.
struct Launch {
  int code = -1;
  long pid = 0;
  std::string out;
};

// Gives each test a fresh home that both programs share through KESTRUNE_HOME, which is how the
// later launch finds the first instance, and a separate work folder for the launch's pid and
// output files.
class InstanceProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a partial build gives a skip and not
    // a failure.
    if (!stdfs::exists(kBin + "kestrune") || !stdfs::exists(kBin + "kestrune-instance-child")) {
      GTEST_SKIP() << "the kestrune programs are not built in " << kBin;
    }
    home_ = short_home_.path().string();
    work_ = testing::test_dir();
  }

  // The real program as a later launch, bounded to 10 s.
  Launch launch(const std::vector<std::string>& args, const std::string& home, const std::string& env = "") {
    // The inner shell writes its own process id and then replaces itself with the program, so the
    // file holds the id of kestrune itself and not of a wrapper. The lone sh after the script
    // fills $0, which makes the program's path $1. env goes in unquoted, so it must be complete
    // assignments such as DISPLAY= with nothing that needs quoting.
    std::string cmd = "cd " + shell_quote(work_.string()) + " && " + env + " NO_COLOR=1 KESTRUNE_HOME=" + shell_quote(home) +
                      " timeout 10 sh -c 'echo $$ > pid; exec \"$@\"' sh " + shell_quote(kBin + "kestrune");
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " >out.txt 2>&1 </dev/null";
    Launch l;
    l.code = kestrune::testing::run_shell(cmd);
    // The leading zero turns an empty pid file into 0 instead of an exception; the number is still
    // read as decimal, so 0123 gives 123.
    l.pid = std::stol("0" + testing::slurp(work_ / "pid"));
    l.out = testing::slurp(work_ / "out.txt");
    return l;
  }
  std::vector<stdfs::path> inbox_files() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception. The tests
    // count on that when no link was ever stored.
    for (const auto& e : stdfs::directory_iterator(stdfs::path(home_) / "data/com.kestrune.app/deep-links", ec)) {
      out.push_back(e.path());
    }
    return out;
  }
  std::string log_files_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(stdfs::path(home_) / "data/com.kestrune.app/logs", ec)) {
      all += testing::slurp(e.path());
    }
    return all;
  }

  kestrune::testing::ShortTempDir short_home_;  // the show socket's path must fit a socket address
  std::string home_;
  stdfs::path work_;
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The first instance's greeting is awaited before the launch; without that the later program could
// win the race and become the first instance itself.
TEST_F(InstanceProcesses, SecondLaunchWithALinkLeavesItInTheInboxAndSurfacesTheFirst) {
  // An earlier instance that ended leaves its socket file behind.
  {
    FirstInstance earlier(home_, 0);
    EXPECT_EQ(earlier.line(), "child: first listening");
    EXPECT_EQ(earlier.finish(), 0);
  }
  FirstInstance first(home_, 1);
  ASSERT_EQ(first.line(), "child: first listening");

  const Launch second = launch({"kestrune:connect/123456789"}, home_);
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(first.line(), "child: show");
  EXPECT_EQ(first.finish(), 0);

  EXPECT_TRUE(has(second.out, kAlreadyRunning)) << second.out;
  EXPECT_TRUE(has(second.out, kGivenToRunning)) << second.out;
  EXPECT_FALSE(has(second.out, shell::kPageLoad)) << second.out;
  const auto files = inbox_files();
  ASSERT_EQ(files.size(), 1u);
  // The file name is 32 digits, a dash and the process id of the launch that wrote it, which is
  // why launch() records the id.
  const std::regex name("[0-9]{32}-" + std::to_string(second.pid) + "\\.url");
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), name)) << files[0];
  EXPECT_EQ(testing::slurp(files[0]), "kestrune:connect/123456789");
}

TEST_F(InstanceProcesses, SecondLaunchWithOtherArgumentsOnlySignals) {
  FirstInstance first(home_, 1);
  ASSERT_EQ(first.line(), "child: first listening");
  const Launch second = launch({"--connect", "123456789", "--connect-pw", "s3cret", "--mode", "GAME"}, home_);
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(first.line(), "child: show");
  EXPECT_EQ(first.finish(), 0);

  EXPECT_TRUE(inbox_files().empty());
  EXPECT_TRUE(has(second.out, "Kestrune starting version=0.1.72")) << second.out;
  EXPECT_TRUE(has(second.out, "auto-connect target set from CLI id=123456789 mode=game")) << second.out;
  EXPECT_TRUE(has(second.out, kAlreadyRunning)) << second.out;
  // The password given on the command line must reach neither the output nor the log files, while
  // the connect target may be logged.
  EXPECT_FALSE(has(second.out, "s3cret")) << second.out;
  EXPECT_FALSE(has(log_files_text(), "s3cret"));
}

TEST_F(InstanceProcesses, TooLongLinkIsLoggedAndTheFirstStillShows) {
  FirstInstance first(home_, 1);
  ASSERT_EQ(first.line(), "child: first listening");
  // The part before the digits has 17 characters, so 240 digits bring the link to 257.
  const std::string link = "kestrune:connect/" + std::string(257 - 17, '1');
  ASSERT_EQ(link.size(), 257u);
  const Launch second = launch({link}, home_);
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(first.line(), "child: show");
  EXPECT_EQ(first.finish(), 0);

  const std::string warn_line = std::string(kInboxWriteFailed) + " error=\"" + std::string(kLinkTooLong) + "\"";
  EXPECT_TRUE(has(second.out, "WARN")) << second.out;
  EXPECT_TRUE(has(second.out, warn_line)) << second.out;
  EXPECT_TRUE(inbox_files().empty());
}

// No folder can be made below a plain file, so neither program can set up what the two use to find
// each other. Both run on alone.
TEST_F(InstanceProcesses, HomeThatIsAPlainFileRunsBothUnprotected) {
  const std::string file_home = home_ + "/plain";
  testing::put(file_home, "not a folder");
  FirstInstance first(file_home, 1);
  EXPECT_EQ(first.line(), "child: unprotected");
  // Without a display the unprotected instance cannot build its shell.
  const Launch second = launch({"kestrune:connect/123456789"}, file_home, "DISPLAY=");
  EXPECT_EQ(first.finish(), 0);
  EXPECT_NE(second.code, 0) << second.out;
  EXPECT_FALSE(has(second.out, kAlreadyRunning)) << second.out;
  EXPECT_TRUE(has(second.out, shell::kRunFailed)) << second.out;
}

}  // namespace
}  // namespace kestrune::app

namespace kestrune::app {
namespace {

// The real program in served mode (no display needed) ended by SIGTERM, as a
// session manager or a service stop ends it: its loop ends, it exits with 0
// and takes its show socket along; the next start is a first instance again.
TEST_F(InstanceProcesses, SigtermEndsTheProgramCleanlyAndLeavesNoShowSocket) {
  const stdfs::path socket = stdfs::path(home_) / "runtime" / "kestrune" / kShowSocketName;
  // The second round starts in the same home, so it fails if the first one left something that
  // blocks a new start.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto app = kestrune::testing::Child::spawn_reading(
        {kBin + "kestrune", "--serve-ui", "127.0.0.1:0"},
        {"KESTRUNE_HOME=" + home_, "KESTRUNE_NO_ELEVATE=1", "NO_COLOR=1", "DISPLAY", "WAYLAND_DISPLAY",
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/no-bus"},
        (work_ / "kestrune.err").string());
    ASSERT_TRUE(app.running());
    std::optional<std::string> line;
    // Skips other output until the line that tells the interface is served; the show socket is
    // checked after that. The loop also ends when no line comes, which the assertion below reports
    // with the program's error output.
    do {
      line = app.read_line(std::chrono::seconds(30));
    } while (line && !line->starts_with("serve-ui "));
    ASSERT_TRUE(line) << testing::slurp(work_ / "kestrune.err");
    EXPECT_TRUE(stdfs::exists(socket));
    app.stop();
    ASSERT_TRUE(app.wait_status().has_value());
    EXPECT_EQ(app.exit_code(), 0) << "wait status " << *app.wait_status() << "\n" << testing::slurp(work_ / "kestrune.err");
    EXPECT_FALSE(stdfs::exists(socket));
  }
  EXPECT_TRUE(has(log_files_text(), shell::kTerminationAsked)) << log_files_text();
}

}  // namespace
}  // namespace kestrune::app
