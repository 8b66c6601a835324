// The ffmpeg fallback's supervisor against a stand-in ffmpeg (a script that
// records each start's arguments and pid, then exits at once, runs until
// killed after writing its stream description, or runs without one ignoring
// SIGTERM), on simulated desktops and outputs; then against this system's
// ffmpeg on Xvfb.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/testing/process.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"
#include "kestrune-desktop-helper/worker/ffmpeg_capture.hpp"
#include "platform/sim/capture.hpp"
#include "platform/udp.hpp"
#include "support/child.hpp"
#include "support/ffmpeg.hpp"

namespace kestrune::desktop_helper::worker {
namespace {

using namespace std::chrono_literals;
namespace pl = core::pipeline;

// A file that doesn't exist reads as an empty string, which starts() relies on before the first
// run.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 5 ms and tests the condition before the clock, so one that already holds returns at
// once and one that comes true during the last sleep still counts.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class FfmpegSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the program runs as root and is trusted only when root's alone";
    }
    place_program();
    deps_.desktops = &desktops_;
    deps_.env = {"PATH=/usr/bin:/bin", "DISPLAY=:99"};
    // Two monitors of 640x480 side by side: output 0 begins at x 0 and output 1 at x 640. A higher
    // index has no monitor.
    deps_.output_rect = [](std::uint32_t i) -> std::optional<capture::dxgi::ScreenRect> {
      if (i > 1) return std::nullopt;
      return capture::dxgi::ScreenRect{static_cast<std::int32_t>(i) * 640, 0, 640, 480};
    };
    request_.width = 640;
    request_.height = 480;
    request_.fps = 30;
    request_.bitrate_kbps = 2000;
    // The space and the quotes would break apart or vanish if the arguments ever went through a
    // shell or were joined and split again.
    request_.dest = "rtp://127.0.0.1:5004/a b \"c\"";
    request_.codec = "h264";
  }

  void place_program() {
    std::filesystem::create_directories(program().parent_path());
    // The exec calls keep the shell's pid, so pid.N names the process that goes on running. An
    // ignored SIGTERM stays ignored across exec, so the sleep can be ended only by SIGKILL.
    // Arguments and pid are written before the stream description, so both files are there once
    // the description has been seen. The two "once" modes misbehave at start 1 and then run
    // normally.
    std::ofstream(program()) << "#!/bin/sh\n"
                                "d=\"$(dirname \"$0\")\"\n"
                                "n=$(cat \"$d/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/count\"\n"
                                "printf '%s\\n' \"$@\" > \"$d/args.$n\"\n"
                                "echo $$ > \"$d/pid.$n\"\n"
                                "mode=$(cat \"$d/mode\")\n"
                                "[ \"$mode\" = exit ] && exit 1\n"
                                "[ \"$mode\" = exit-once ] && [ $n = 1 ] && exit 1\n"
                                "trap '' TERM\n"
                                "[ \"$mode\" = silent ] && exec sleep 1000\n"
                                "[ \"$mode\" = silent-once ] && [ $n = 1 ] && exec sleep 1000\n"
                                "printf 'SDP:\\nv=0\\n'\n"
                                "[ \"$mode\" = closes-output ] && exec 1>&-\n"
                                "exec sleep 1000\n";
    std::filesystem::permissions(program(), std::filesystem::perms(0755));
    // The script has no branch for "run", so it falls through to the description and the long
    // sleep.
    mode("run");
  }

  // Under a folder with a space, as Program Files has.
  std::filesystem::path install() const { return dir_.path() / "Program Files" / "Kestrune"; }
  std::filesystem::path program() const { return install() / "resources" / "ffmpeg"; }
  std::filesystem::path file(const std::string& name) const { return program().parent_path() / name; }
  // The script reads this file at each start, so a change affects the next start and not a process
  // already running.
  void mode(const std::string& m) { std::ofstream(file("mode")) << m << "\n"; }
  int starts() const {
    const auto t = read(file("count"));
    return t.empty() ? 0 : std::stoi(t);
  }
  // Call this only for a start that has happened: std::stol throws on the empty text of a missing
  // file.
  pid_t pid_of(int n) const { return static_cast<pid_t>(std::stol(read(file("pid." + std::to_string(n))))); }

  Result<std::unique_ptr<FfmpegCapture>> start() {
    return FfmpegCapture::start(request_, pl::EncoderBackend::Software, pl::VideoCodec::H264, install(), deps_);
  }

  testing::TempDir dir_;
  platform::sim::SimDesktops desktops_;
  FfmpegDeps deps_;
  CaptureStart request_;
};

TEST_F(FfmpegSupervisor, AMissingProgram) {
  std::filesystem::remove(program());
  auto r = start();
  ASSERT_FALSE(r);
  // The message is compared, since a start could also fail for another reason.
  EXPECT_EQ(r.error().message, kFfmpegMissing);
}

// The program runs as root: one that anyone but root could have put or
// changed there is never started, whichever folder on its way lets them.
TEST_F(FfmpegSupervisor, AProgramOthersCouldHaveReplacedIsNeverStarted) {
  namespace fs = std::filesystem;
  // lchown takes a bare number, so no account with this id has to exist.
  constexpr uid_t kOther = 4321;
  const fs::path resources = program().parent_path();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string_view refusal;  // empty: started
  };
  // An ASSERT inside a lambda leaves only the lambda, so the loop checks for a fatal failure after
  // each change.
  const auto chown_to_other = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p; };
  const auto chmod_to = [](const fs::path& p, unsigned mode) { fs::permissions(p, fs::perms(mode)); };
  // Each case alters one thing in an otherwise good installation. The sticky folder is accepted
  // because there others can't rename or remove a file that belongs to root, though they may add
  // their own.
  const Case cases[] = {
      {"as installed", [] {}, {}},
      {"ffmpeg of another user", [&] { chown_to_other(program()); }, security::kWritableInstallation},
      {"ffmpeg writable by its group", [&] { chmod_to(program(), 0775); }, security::kWritableInstallation},
      {"ffmpeg writable by others", [&] { chmod_to(program(), 0757); }, security::kWritableInstallation},
      {"resources of another user", [&] { chown_to_other(resources); }, security::kWritableInstallation},
      {"resources writable by others", [&] { chmod_to(resources, 0777); }, security::kWritableInstallation},
      {"resources writable by others, sticky", [&] { chmod_to(resources, 01777); }, {}},
      {"the installation folder of another user", [&] { chown_to_other(install()); }, security::kWritableInstallation},
      {"a folder above the installation writable by its group", [&] { chmod_to(install().parent_path(), 0775); },
       security::kWritableInstallation},
      {"ffmpeg a link to a root-owned program",
       [&] {
         // The program moves with its owner and mode unchanged, so the link alone is the reason
         // for the refusal.
         fs::rename(program(), install().parent_path() / "ffmpeg.real");
         fs::create_symlink(install().parent_path() / "ffmpeg.real", program());
       },
       security::kReparsePoint},
      {"resources a link to a root-owned folder",
       [&] {
         fs::rename(resources, install() / "elsewhere");
         fs::create_directory_symlink(install() / "elsewhere", resources);
       },
       security::kReparsePoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases change owners and modes of the folders as well, so the whole tree is built
    // again. This also removes the count, which makes the next start number 1.
    fs::remove_all(install().parent_path());
    place_program();
    c.change();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto r = start();
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(starts(), 1);
      r.value()->stop();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.refusal);
    // A run would leave its count beside the script, so the moved folder is looked at as well as
    // the usual place.
    EXPECT_FALSE(fs::exists(install() / "elsewhere" / "count") || fs::exists(file("count")))
        << "the refused program ran";
  }
}

TEST_F(FfmpegSupervisor, StartsWithItsArgumentsIntact) {
  auto r = start();
  ASSERT_TRUE(r) << r.error().to_string();
  auto& f = *r.value();
  EXPECT_EQ(f.build_gen(), 1u);
  EXPECT_TRUE(f.alive());
  const auto args = read(file("args.1"));
  // The script prints one argument per line, so a match with a line feed on both sides proves that
  // the destination arrived as a single whole argument.
  EXPECT_NE(args.find("\nrtp://127.0.0.1:5004/a b \"c\"?pkt_size=1200\n"), std::string::npos) << args;
  EXPECT_NE(args.find("\nx11grab\n"), std::string::npos) << args;
  // The display comes from the DISPLAY entry in deps_.env, and 0,0 is the corner of output 0.
  EXPECT_NE(args.find("\n:99+0,0\n"), std::string::npos) << args;
  const pid_t pid = pid_of(1);
  const auto before = std::chrono::steady_clock::now();
  f.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  // Signal 0 still reaches a zombie, so a failing call shows that the process was reaped as well
  // as ended.
  EXPECT_NE(::kill(pid, 0), 0) << "ffmpeg outlived the stop";
  EXPECT_FALSE(f.alive());
}

TEST_F(FfmpegSupervisor, AQuickExitFailsTheStart) {
  mode("exit");
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kFfmpegCouldNotStart);
  // One start in all: the quick exit isn't tried again.
  EXPECT_EQ(starts(), 1);
}

// An ffmpeg that stays without describing its stream (as one does that
// refused the stream) is killed, and the start fails in bounded time.
TEST_F(FfmpegSupervisor, ASilentFfmpegFailsTheStartAndIsKilled) {
  mode("silent");
  const auto before = std::chrono::steady_clock::now();
  auto r = start();
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kFfmpegNoStream);
  // The lower bound shows that the full time for a description was given; the upper one leaves 1.5
  // seconds for killing a process that ignores SIGTERM.
  EXPECT_GE(took, kStreamWait);
  EXPECT_LT(took, kStreamWait + 1500ms);
  EXPECT_EQ(starts(), 1);
  EXPECT_NE(::kill(pid_of(1), 0), 0) << "the silent ffmpeg outlived the failed start";
}

// Start 1 stays silent until it is killed, and start 2, with the second source, describes its
// stream. The caller sees a plain success.
TEST_F(FfmpegSupervisor, ASilentFirstSourceFallsBack) {
  mode("silent-once");
  deps_.sources = {pl::CaptureKind::Ddagrab, pl::CaptureKind::Gdigrab};
  auto r = start();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(starts(), 2);
  EXPECT_NE(::kill(pid_of(1), 0), 0);
  EXPECT_NE(read(file("args.2")).find("\ngdigrab\n"), std::string::npos);
}

TEST_F(FfmpegSupervisor, FallsBackToTheSecondSourceOnce) {
  mode("exit-once");
  deps_.sources = {pl::CaptureKind::Ddagrab, pl::CaptureKind::Gdigrab};
  // Output 1 begins at x 640 in output_rect, which is the offset expected in the second start's
  // arguments.
  request_.output_idx = 1;
  auto r = start();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(starts(), 2);
  EXPECT_NE(read(file("args.1")).find("ddagrab"), std::string::npos);
  const auto second = read(file("args.2"));
  EXPECT_NE(second.find("\ngdigrab\n"), std::string::npos) << second;
  EXPECT_NE(second.find("\n-offset_x\n640\n"), std::string::npos) << second;
  // A restart keeps the source in force.
  r.value()->request_idr();
  // Starts and generations differ by one here: start 1 failed, start 2 became generation 1, and
  // the restart is start 3 and generation 2. That is why args.3 is read next.
  ASSERT_TRUE(eventually([&] { return r.value()->build_gen() == 2; }));
  EXPECT_NE(read(file("args.3")).find("\ngdigrab\n"), std::string::npos);
}

TEST_F(FfmpegSupervisor, AnOutputWithoutAMonitor) {
  deps_.sources = {pl::CaptureKind::Gdigrab};
  // Only outputs 0 and 1 have a rectangle, so there is no offset to give the grab for output 3.
  request_.output_idx = 3;
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kMonitorUnavailable);
}

TEST_F(FfmpegSupervisor, RestartsOnBitrateOutputAndDesktopChanges) {
  auto r = start();
  ASSERT_TRUE(r) << r.error().to_string();
  auto& f = *r.value();
  // The same value as in SetUp. The pause after it gives an unwanted restart time to show.
  f.set_bitrate(2000);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts(), 1) << "the same bitrate restarts nothing";
  f.set_bitrate(1500);
  // build_gen starts at 1 and rises by one with each restart, so the three changes in this test
  // lead to 2, 3 and 4.
  ASSERT_TRUE(eventually([&] { return f.build_gen() == 2; }));
  EXPECT_NE(::kill(pid_of(1), 0), 0) << "the old ffmpeg is gone";
  EXPECT_NE(read(file("args.2")).find("1500k"), std::string::npos) << read(file("args.2"));
  f.switch_output(1);
  ASSERT_TRUE(eventually([&] { return f.build_gen() == 3; }));
  EXPECT_EQ(f.output(), 1u);
  desktops_.set_input_desktop("Winlogon");
  ASSERT_TRUE(eventually([&] { return f.build_gen() == 4; }));
  // One desktop change must cause one restart; a second would show up in this pause as generation
  // 5.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.build_gen(), 4u);
}

TEST_F(FfmpegSupervisor, AKeyFrameRequestWaitsForHalfASecond) {
  auto r = start();
  ASSERT_TRUE(r) << r.error().to_string();
  auto& f = *r.value();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  f.request_idr();
  ASSERT_TRUE(eventually([&] { return f.build_gen() == 2; }));
  // The clock is read after start has returned, so the measured time can fall a little short of
  // the half second; 450 ms allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
}

// Its output closed while it runs: the supervisor waits on its end alone,
// without spinning on the closed pipe.
TEST_F(FfmpegSupervisor, AnFfmpegThatClosesItsOutputStaysSupervised) {
  mode("closes-output");
  auto r = start();
  ASSERT_TRUE(r) << r.error().to_string();
  // User and system time of the whole test process, all threads included, so the supervisor's
  // share is counted wherever it runs.
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(600ms);
  // A thread spinning through the 600 ms pause would use about that much CPU time, twice the
  // limit, while one blocked in a wait uses next to none.
  EXPECT_LT(cpu() - before, 300ms) << "the supervisor spins";
  r.value()->request_idr();
  ASSERT_TRUE(eventually([&] { return r.value()->build_gen() == 2; }));
  EXPECT_TRUE(r.value()->alive());
}

TEST_F(FfmpegSupervisor, AnFfmpegThatEndsIsStartedAgain) {
  auto r = start();
  ASSERT_TRUE(r) << r.error().to_string();
  ::kill(pid_of(1), SIGKILL);
  ASSERT_TRUE(eventually([&] { return r.value()->build_gen() == 2; }));
  EXPECT_TRUE(r.value()->alive());
}

// The fallback with this system's ffmpeg grabbing a private X server.
class RealFfmpeg : public ::testing::Test {
 protected:
  // The X server is started before deps_ is filled because its display name goes into the
  // environment. The receiver is bound before the destination is written because its port is known
  // only then.
  void SetUp() override {
    if (!kestrune::testing::have_program("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program runs as root and is trusted only when root's alone";
    auto x = kestrune::testing::Xvfb::start({.width = 640, .height = 480});
    if (!x) GTEST_SKIP() << x.error();
    xvfb_ = std::move(x).value();
    // A copy, root's: a link in the installation is refused.
    std::filesystem::create_directories(install() / "resources");
    std::filesystem::copy_file("/usr/bin/ffmpeg", install() / "resources" / "ffmpeg");
    std::filesystem::permissions(install() / "resources" / "ffmpeg", std::filesystem::perms(0755));
    deps_.desktops = &desktops_;
    deps_.env = {"PATH=/usr/bin:/bin", "DISPLAY=" + xvfb_->display_name()};
    deps_.output_rect = [](std::uint32_t i) -> std::optional<capture::dxgi::ScreenRect> {
      if (i != 0) return std::nullopt;
      return capture::dxgi::ScreenRect{0, 0, 640, 480};
    };
    auto sock = platform::open_udp(platform::IpFamily::V4);
    ASSERT_TRUE(sock);
    receiver_ = std::move(sock).value();
    // Port 0 lets the system choose a free port, which is read back for the destination below.
    ASSERT_TRUE(receiver_->bind({platform::IpAddress::loopback_v4(), 0}));
    // Without a limit, an ffmpeg that sends nothing would block the test in recv_from.
    ASSERT_TRUE(receiver_->set_recv_timeout(std::chrono::microseconds(10s)));
    request_.width = 320;
    request_.height = 240;
    request_.fps = 30;
    request_.bitrate_kbps = 1000;
    request_.low_latency = true;
    request_.dest = "rtp://127.0.0.1:" + std::to_string(receiver_->local_endpoint().value().port);
  }

  std::filesystem::path install() const { return dir_.path() / "Kestrune"; }

  std::unique_ptr<kestrune::testing::Xvfb> xvfb_;
  testing::TempDir dir_;
  platform::sim::SimDesktops desktops_;
  FfmpegDeps deps_;
  CaptureStart request_;
  std::unique_ptr<platform::UdpSocket> receiver_;
};

// H.264 starts and sends RTP; AV1, which this ffmpeg cannot put in RTP,
// fails the start in bounded time and leaves no ffmpeg behind.
TEST_F(RealFfmpeg, H264StreamsAndAv1FailsCleanly) {
  {
    // The block destroys this capture before the second start, so the later look at the children
    // concerns the AV1 attempt alone.
    auto r = FfmpegCapture::start(request_, pl::EncoderBackend::Software, pl::VideoCodec::H264, install(), deps_);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r.value()->build_gen(), 1u);
    EXPECT_TRUE(r.value()->alive());
    std::uint8_t buf[2048];
    auto got = receiver_->recv_from(buf);
    ASSERT_TRUE(got) << "no RTP from ffmpeg: " << got.error().to_string();
    r.value()->stop();
    // The X server is also a child of this process and is left out by its pid. Zombies are
    // counted, so an empty list means ffmpeg was reaped too.
    EXPECT_TRUE(testing::children_of(::getpid(), xvfb_->pid()).empty()) << "ffmpeg outlived the stop";
  }
  // The H.264 checks have already run here, so the skip gives up only the second half.
  if (testing::ffmpeg_sends_av1_over_rtp()) GTEST_SKIP() << "this ffmpeg sends AV1 over RTP: no refusal to show";
  const auto before = std::chrono::steady_clock::now();
  auto r = FfmpegCapture::start(request_, pl::EncoderBackend::Software, pl::VideoCodec::Av1, install(), deps_);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(r) << "an AV1 start this ffmpeg cannot send was answered as started";
  // An ffmpeg that refuses the stream may exit by itself or stay without describing it, and each
  // way has its own message.
  EXPECT_TRUE(r.error().message == kFfmpegNoStream || r.error().message == kFfmpegCouldNotStart) << r.error().message;
  EXPECT_LT(took, kFirstReportWait);
  EXPECT_TRUE(testing::children_of(::getpid(), xvfb_->pid()).empty()) << "the refused ffmpeg is still there";
}

}  // namespace
}  // namespace kestrune::desktop_helper::worker
