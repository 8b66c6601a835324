// The service program as a real root process in a test installation, the
// helper client as the installed application on a private X server: worker
// start, the worker's reply table, input, capture, the service's stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "common/testing/ports.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"
#include "support/ffmpeg.hpp"
#include "support/installation.hpp"

namespace kestrune::desktop_helper {
namespace {

using testing::Child;
using testing::Installation;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kBound) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

std::string capture_start(std::string_view encoder, std::uint16_t port, std::string_view codec = "h264") {
  return R"({"op":"capture_start","width":320,"height":240,"fps":30,"bitrate_kbps":2000,"dest":"rtp://127.0.0.1:)" +
         std::to_string(port) + R"(","codec":")" + std::string(codec) + R"(","output_idx":0,"low_latency":true,"intra_refresh":false,)"
         R"("draw_mouse":false,"encoder":")" + std::string(encoder) + R"("})";
}

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::running_as_root()) {
      GTEST_SKIP() << "needs root: the service and its workers must run as root, and trust only a root installation";
    }
    auto x = kestrune::testing::Xvfb::start({.width = 640, .height = 480});
    if (!x) GTEST_SKIP() << x.error();
    xvfb_ = std::move(x).value();
  }

  void with_ffmpeg() { Installation::place("/usr/bin/ffmpeg", inst_.folder() / "resources" / "ffmpeg"); }

  void start_service() {
    service_ = std::make_unique<Child>(std::vector<std::string>{inst_.service().string(), "--service"},
                                       inst_.env({"PATH=/usr/bin:/bin"}));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(inst_.service_dir() / "Kestrune.Desktop.v1"); }))
        << "the service never listened";
  }

  std::vector<std::string> client_argv(const std::vector<std::string>& requests) {
    std::vector<std::string> argv = {inst_.app().string()};
    argv.insert(argv.end(), requests.begin(), requests.end());
    return argv;
  }
  std::vector<std::string> client_env() { return inst_.env({"DISPLAY=" + xvfb_->display_name()}); }

  testing::Outcome client(const std::vector<std::string>& requests) {
    return testing::run(client_argv(requests), client_env());
  }

  // The endpoint line's name and pid.
  static std::pair<std::string, std::uint32_t> endpoint(const std::string& line) {
    const std::regex re(R"(endpoint (\S+) (\d+))");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return {"", 0};
    return {m[1], static_cast<std::uint32_t>(std::stoul(m[2]))};
  }

  void TearDown() override {
    if (service_) {
      ::kill(static_cast<pid_t>(service_->pid()), SIGTERM);
      service_->wait();
    }
  }

  Installation inst_{KESTRUNE_SERVICE_PROGRAM, KESTRUNE_HELPER_CLIENT};
  std::unique_ptr<kestrune::testing::Xvfb> xvfb_;
  std::unique_ptr<Child> service_;
};

TEST_F(ServiceProcess, HandsOutALiveWorkerInItsOwnGroup) {
  start_service();
  Child app(client_argv({"sleep:300", R"({"op":"state"})"}), client_env());
  const auto [name, pid] = endpoint(app.read_line());
  EXPECT_EQ(name.size(), 58u) << name;
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\\\\\.\\pipe\\Kestrune\.Desktop\.[0-9a-f]{32})"))) << name;
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
  EXPECT_EQ(app.read_line(), R"({"r":"ok"})");
  EXPECT_EQ(app.wait(), 0);
  // The worker ends with its one connection.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

// The worker's reply table, each row one connection; a failed capture start
// (no ffmpeg installed) keeps the connection.
TEST_F(ServiceProcess, TheWorkersReplyTable) {
  start_service();
  const std::string start = capture_start("software", 5004);
  struct Row {
    std::vector<std::string> requests;
    std::string replies;  // after the endpoint line
    int code;
  };
  const std::vector<Row> rows = {
      {{R"({"op":"state"})"}, "{\"r\":\"ok\"}\n", 0},
      {{start, R"({"op":"state"})", R"({"op":"set_bitrate","kbps":100})"},
       "{\"r\":\"err\",\"msg\":\"bundled ffmpeg is missing\"}\n{\"r\":\"ok\"}\n{\"r\":\"ok\"}\n", 0},
      // The client knows these end the connection: it stops, or sees the
      // connection gone if it was quicker to send.
      {{start, start}, "{\"r\":\"err\",\"msg\":\"bundled ffmpeg is missing\"}\n", -1},
      {{start, R"({"op":"pointer","x":0.5,"y":0.5})", R"({"op":"state"})"},
       "{\"r\":\"err\",\"msg\":\"bundled ffmpeg is missing\"}\n", -1},
      {{R"({"op":"set_bitrate","kbps":100})", R"({"op":"state"})"}, "", -1},
      {{R"({"op":"capture_stop"})", R"({"op":"state"})"}, "", -1},
  };
  for (const auto& row : rows) {
    const auto r = client(row.requests);
    if (row.code >= 0) {
      EXPECT_EQ(r.code, row.code) << r.out;
    }
    const auto first_end = r.out.find('\n');
    ASSERT_NE(first_end, std::string::npos) << r.out;
    EXPECT_TRUE(r.out.starts_with("endpoint ")) << r.out;
    std::string rest = r.out.substr(first_end + 1);
    // The client reports an ended connection as its error line.
    const auto error_at = rest.find("error: ");
    if (row.code == 1) {
      EXPECT_NE(error_at, std::string::npos) << r.out;
    }
    if (error_at != std::string::npos) rest = rest.substr(0, error_at);
    EXPECT_EQ(rest, row.replies) << ::testing::PrintToString(row.requests);
  }
}

TEST_F(ServiceProcess, PointerRequestsMoveTheXPointer) {
  start_service();
  auto x = kestrune::testing::XClient::connect(xvfb_->display_name());
  ASSERT_TRUE(x);
  x->warp_pointer(0, 0);
  x->sync();
  const auto r = client({R"({"op":"pointer","x":0.5,"y":0.25})", R"({"op":"state"})"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(eventually([&] {
    const auto p = x->query_pointer();
    return std::abs(p.x - 320) <= 1 && std::abs(p.y - 120) <= 1;
  })) << x->query_pointer().x << "," << x->query_pointer().y;
}

TEST_F(ServiceProcess, AKeyHeldWhenTheApplicationDiesIsReleased) {
  start_service();
  auto x = kestrune::testing::XClient::connect(xvfb_->display_name());
  ASSERT_TRUE(x);
  constexpr unsigned kKeyA = 30;      // the evdev code
  constexpr unsigned kXKeyA = 30 + 8;  // its X keycode
  Child app(client_argv({R"({"op":"key","code":30,"down":true})", "sleep:20000"}), client_env());
  const auto [name, pid] = endpoint(app.read_line());
  ASSERT_NE(pid, 0u);
  (void)kKeyA;
  ASSERT_TRUE(eventually([&] { return x->key_down(kXKeyA); })) << "the key never went down";
  app.kill();
  app.wait();
  EXPECT_TRUE(eventually([&] { return !x->key_down(kXKeyA); })) << "the key stayed down";
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

// Both capture roads stream H.264 that ffmpeg on this side decodes.
TEST_F(ServiceProcess, CaptureThroughFfmpegAndInProcess) {
  with_ffmpeg();
  start_service();
  for (std::string_view encoder : {"software", "nvenc"}) {
    SCOPED_TRACE(encoder);
    const std::uint16_t port = kestrune::testing::free_rtp_port();
    const auto sdp = inst_.root() / "stream.sdp";
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video "
                       << port << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    const auto log = inst_.root() / "receiver.log";
    Child receiver({"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp", "-i",
                    sdp.string(), "-frames:v", "30", "-f", "null", "-"},
                   {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(eventually([&] { return kestrune::testing::udp_port_bound(port); })) << "receiver not listening";
    const auto r = client({capture_start(encoder, port), "sleep:1500", R"({"op":"state"})", "sleep:1500",
                           R"({"op":"state"})", "sleep:1500", R"({"op":"state"})"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("\n{\"r\":\"ok\"}\n"), std::string::npos) << r.out;
    const std::regex state(R"(\{"r":"state","output":0,"build_gen":([1-9][0-9]*),"encode_us":\d+,"alive":true\})");
    EXPECT_TRUE(std::regex_search(r.out, state)) << r.out;
    EXPECT_EQ(receiver.wait(), 0) << "the receiver did not decode 30 frames";
  }
}

// This ffmpeg cannot put AV1 in RTP: the start is answered with an error in
// bounded time, no ffmpeg stays under the worker, the connection carries on.
TEST_F(ServiceProcess, AnAv1FallbackStartThisFfmpegCannotSendFails) {
  if (testing::ffmpeg_sends_av1_over_rtp()) GTEST_SKIP() << "this ffmpeg sends AV1 over RTP: no refusal to show";
  with_ffmpeg();
  start_service();
  Child app(client_argv({capture_start("software", kestrune::testing::free_rtp_port(), "av1"), "sleep:500",
                         R"({"op":"state"})"}),
            client_env());
  const auto [name, pid] = endpoint(app.read_line());
  ASSERT_NE(pid, 0u);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(app.read_line(), R"({"r":"err","msg":"SYSTEM ffmpeg capture could not start: ffmpeg opened no stream within 4 s"})");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(testing::children_of(static_cast<pid_t>(pid)).empty()) << "an ffmpeg stayed under the worker";
  EXPECT_EQ(app.read_line(), R"({"r":"ok"})");
  EXPECT_EQ(app.wait(), 0);
}

// The worker runs the bundled ffmpeg as root: one another user owns (and so
// could have replaced with anything) is refused, and nothing runs.
TEST_F(ServiceProcess, AnFfmpegOfAnotherUserIsRefused) {
  with_ffmpeg();
  const auto program = inst_.folder() / "resources" / "ffmpeg";
  ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
  start_service();
  Child app(client_argv({capture_start("software", kestrune::testing::free_rtp_port()), R"({"op":"state"})"}),
            client_env());
  const auto [name, pid] = endpoint(app.read_line());
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(app.read_line(), R"({"r":"err","msg":")" + std::string(security::kWritableInstallation) + R"("})");
  EXPECT_TRUE(testing::children_of(static_cast<pid_t>(pid)).empty()) << "something runs under the worker";
  EXPECT_EQ(app.read_line(), R"({"r":"ok"})");
  EXPECT_EQ(app.wait(), 0);
}

// A killed service's worker dies with it and leaves its cancel event's FIFO
// (and its socket, when no application had come yet); the next start clears
// them, and only them.
TEST_F(ServiceProcess, WhatAKilledServiceLeftIsClearedAtTheNextStart) {
  namespace fs = std::filesystem;
  start_service();
  Child app(client_argv({"sleep:20000"}), client_env());
  const auto [name, pid] = endpoint(app.read_line());
  ASSERT_NE(pid, 0u);
  const fs::path fifo = inst_.service_dir() / ("Kestrune.Desktop.Stop." + name.substr(name.size() - 32));
  ::kill(static_cast<pid_t>(service_->pid()), SIGKILL);
  service_->wait();
  service_.reset();
  ASSERT_TRUE(eventually([&] { return !alive(pid); })) << "the worker outlived its service";
  ASSERT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);

  auto bound = [](const fs::path& p, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << p;
    if (listening) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
    return fd;
  };
  // A worker killed before its application connected: a socket nobody listens on.
  const fs::path dead = inst_.service_dir() / ("Kestrune.Desktop." + std::string(32, 'b'));
  ::close(bound(dead, true));
  // What is not a dead worker's stays: a live listener under a worker's
  // name, a plain file under an event's name, another program's socket.
  const std::string other_digits(32, 'a');
  const fs::path live = inst_.service_dir() / ("Kestrune.Desktop." + other_digits);
  const fs::path plain = inst_.service_dir() / ("Kestrune.Desktop.Stop." + other_digits);
  const fs::path foreign = inst_.service_dir() / "other.sock";
  const int live_fd = bound(live, true);
  ::close(bound(foreign, false));
  std::ofstream(plain) << "x";

  start_service();
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(dead)) && !fs::exists(fs::symlink_status(fifo)); }))
      << "a dead worker's files stayed";
  EXPECT_EQ(fs::symlink_status(live).type(), fs::file_type::socket);
  EXPECT_EQ(fs::symlink_status(foreign).type(), fs::file_type::socket);
  EXPECT_TRUE(fs::is_regular_file(plain));
  ::close(live_fd);
  const auto r = client({R"({"op":"state"})"});
  EXPECT_EQ(r.code, 0) << r.out;
}

// The sockets are root's alone: another account cannot even connect.
TEST_F(ServiceProcess, ANonRootClientIsKeptOut) {
  start_service();
  const auto r = testing::run(client_argv({R"({"op":"state"})"}), client_env(), 65534);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.find("endpoint "), std::string::npos) << r.out;
}

TEST_F(ServiceProcess, StopsItsWorkersOnSigterm) {
  start_service();
  Child app(client_argv({"sleep:20000"}), client_env());
  const auto [name, pid] = endpoint(app.read_line());
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(alive(pid));
  ::kill(static_cast<pid_t>(service_->pid()), SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->wait(), 0);
  service_.reset();
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 2500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
}

TEST_F(ServiceProcess, SixteenWorkersAtMost) {
  start_service();
  // Each application holds its worker until the test ends it, however slowly
  // the sixteen start on a loaded machine: a worker ends after 5 s without a
  // request, so each asks for the state every second for a minute.
  std::vector<std::string> holding{R"({"op":"state"})"};
  for (int i = 0; i < 60; ++i) {
    holding.emplace_back("sleep:1000");
    holding.emplace_back(R"({"op":"state"})");
  }
  std::vector<std::unique_ptr<Child>> apps;
  for (int i = 0; i < 16; ++i) {
    apps.push_back(std::make_unique<Child>(client_argv(holding), client_env()));
    ASSERT_TRUE(apps.back()->read_line().starts_with("endpoint ")) << "application " << i;
  }
  const auto seventeenth = client({R"({"op":"state"})"});
  EXPECT_EQ(seventeenth.out.find("endpoint "), std::string::npos) << seventeenth.out;
  EXPECT_EQ(seventeenth.code, 1);
  // One application ends, its worker with it; then there is room again.
  apps.front()->kill();
  apps.front()->wait();
  testing::Outcome later;
  EXPECT_TRUE(eventually([&] {
    later = client({R"({"op":"state"})"});
    return later.code == 0;
  })) << later.out;
  EXPECT_TRUE(later.out.starts_with("endpoint ")) << later.out;
}

// The program's standard error, as one text.
testing::Outcome run_err(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::optional<uid_t> uid = std::nullopt) {
  std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  sh.insert(sh.end(), argv.begin(), argv.end());
  return testing::run(sh, env, uid);
}

// The argument table and the start checks, before anything else runs.
TEST_F(ServiceProcess, TheArgumentTable) {
  const std::string exe = inst_.service().string();
  const std::string ep = R"(\\.\pipe\Kestrune.Desktop.0123456789abcdef0123456789abcdef)";
  const std::string role = "expected --install, --uninstall or --service";
  struct Row {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{}, role},
      {{"--bogus"}, role},
      {{"--Service"}, role},
      {{"--service", "x"}, role},
      {{"--worker", ep, "1"}, role},
      {{"--worker", ep, "42x", "x"}, "invalid app PID"},
      {{"--worker", ep, "-1", "x"}, "invalid app PID"},
      {{"--worker", ep, "4294967296", "x"}, "invalid app PID"},
      {{"--worker", ep, "", "1"}, "invalid app PID"},
      {{"--worker", ep, "+", "1"}, "invalid app PID"},
      {{"--worker", ep, "1", "+x"}, "invalid session"},
      {{"--worker", ep, "1", "4294967296"}, "invalid session"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto r = run_err(argv, inst_.env());
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(row.args);
    EXPECT_EQ(r.out, "Kestrune desktop service: " + row.text + "\n") << ::testing::PrintToString(row.args);
  }
  // "+42" is a pid: the worker goes on to check that process.
  const auto plus = run_err({exe, "--worker", ep, "+42", "1"}, inst_.env());
  EXPECT_EQ(plus.code, 1);
  EXPECT_EQ(plus.out.find("invalid app PID"), std::string::npos) << plus.out;
  EXPECT_EQ(plus.out.find("invalid session"), std::string::npos) << plus.out;

  const auto not_root = run_err({exe, "--service"}, inst_.env(), 65534);
  EXPECT_EQ(not_root.out, "Kestrune desktop service: helper must run as LocalSystem\n");
  const auto elsewhere = run_err({KESTRUNE_SERVICE_PROGRAM, "--service"}, inst_.env());
  EXPECT_EQ(elsewhere.out, "Kestrune desktop service: service must be installed in Program Files\\Kestrune\n");
}

}  // namespace
}  // namespace kestrune::desktop_helper
