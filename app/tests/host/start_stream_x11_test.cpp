// The host's stream start against the real thing: a private X server, the
// system's ffmpeg as encoder and as the viewer's decoder, and a host started
// from a terminal of its own (a pseudo-terminal made by forkpty).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/caps/family_choice.hpp"
#include "app/host/start_stream.hpp"
#include "app/process/tool_path.hpp"
#include "common/testing/child.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/capture.hpp"
#include "platform/display_modes.hpp"

extern char** environ;

namespace kestrune::app::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::pipeline::VideoCodec;

const std::string kStreamChild = std::string(KESTRUNE_BINARY_DIR) + "/app/kestrune-stream-child";

bool have_ffmpeg() { return kestrune::testing::have_program("ffmpeg"); }

// A UDP socket of 127.0.0.1 on a port the system chose.
struct Receiver {
  int fd = -1;
  std::uint16_t port = 0;
  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Receiver() {
    if (fd >= 0) ::close(fd);
  }
};

// A host started from a terminal: its standard input, output and error are
// a pseudo-terminal whose foreground group it leads, as in a shell. Every
// child it starts in a process group of its own is a background job of that
// terminal, and one that touches the terminal is stopped. The encoder must
// still send RTP to the viewer's port, and nothing of the encoder's own
// output (its stream description) may reach the terminal.
TEST(StreamStartTerminal, AStartFromATerminalReachesTheViewerPort) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  if (::access(kStreamChild.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << kStreamChild;
  auto server = kestrune::testing::Xvfb::start({.width = 640, .height = 360});
  if (!server) GTEST_SKIP() << server.error();
  Receiver viewer;
  ASSERT_GT(viewer.port, 0) << "no UDP socket on 127.0.0.1";

  // Everything the child needs is made before the fork.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("DISPLAY=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("DISPLAY=" + (*server)->display_name());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = kStreamChild;
  std::string port = std::to_string(viewer.port);
  std::array<char*, 3> argv{program.data(), port.data(), nullptr};

  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0) << "forkpty failed";
  if (pid == 0) {
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }

  std::string screen;  // what reached the terminal
  bool rtp = false;
  const auto until = Clock::now() + 25s;
  while (!rtp && Clock::now() < until) {
    std::array<pollfd, 2> fds{pollfd{terminal, POLLIN, 0}, pollfd{viewer.fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t n = ::read(terminal, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
    }
    if (fds[1].revents & POLLIN) {
      std::uint8_t packet[2048];
      const ssize_t n = ::recv(viewer.fd, packet, sizeof packet, 0);
      rtp = n >= 12 && (packet[0] >> 6) == 2 && (packet[1] & 0x7F) == 96;
    }
  }
  const auto took = Clock::now() - (until - 25s);
  // A last look at the terminal before the host goes.
  for (int i = 0; i < 5; ++i) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(terminal);

  EXPECT_TRUE(rtp) << "no RTP reached the viewer's port within 25 s; the terminal showed:\n" << screen;
  EXPECT_LT(took, 20s);
  EXPECT_NE(screen.find("stream started"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("m=video"), std::string::npos) << "the encoder's stream description reached the terminal:\n"
                                                       << screen;
}

// RGB of the pixel at (x, y) of a raw rgb24 picture `width` wide.
std::array<int, 3> pixel(const std::string& rgb, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * width + x) * 3;
  if (rgb.size() < at + 3) return {-1, -1, -1};
  return {static_cast<std::uint8_t>(rgb[at]), static_cast<std::uint8_t>(rgb[at + 1]),
          static_cast<std::uint8_t>(rgb[at + 2])};
}

// A screen split into two monitors side by side, red on the left and blue
// on the right: a stream of the second monitor decodes to blue, since the
// grab starts at that monitor's corner, not at the screen's.
TEST(StreamStartX11, TheSecondMonitorOfASplitScreenIsTheOneStreamed) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  auto server = kestrune::testing::Xvfb::start({.width = 1280, .height = 480});
  if (!server) GTEST_SKIP() << server.error();
  const std::string display = (*server)->display_name();
  auto client = kestrune::testing::XClient::connect(display);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->set_monitors({{"LEFT", 0, 0, 640, 480, true}, {"RIGHT", 640, 0, 640, 480, false}}));
  client->fill_rect(0, 0, 640, 480, 0xFF0000);
  client->fill_rect(640, 0, 640, 480, 0x0000FF);
  client->sync();
  auto displays = platform::capture::x11_display_system(display);

  const std::string dir = kestrune::testing::scratch_dir("stream-start-second-monitor");
  const std::uint16_t port = kestrune::testing::free_rtp_port();
  ASSERT_NE(port, 0);
  const std::string sdp = dir + "/stream.sdp";
  kestrune::testing::write_file(sdp, "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=test\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                         std::to_string(port) +
                                         " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n");
  const std::string picture = dir + "/frame.rgb";
  kestrune::testing::Child decoder = kestrune::testing::Child::spawn(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-protocol_whitelist", "file,udp,rtp", "-i",
       sdp, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", picture},
      {}, dir + "/decoder.log");
  ASSERT_TRUE(decoder.running());
  const auto listen_until = Clock::now() + 20s;
  while (!kestrune::testing::udp_port_bound(port) && Clock::now() < listen_until && !decoder.wait_exit(10ms)) {
  }
  ASSERT_TRUE(kestrune::testing::udp_port_bound(port)) << kestrune::testing::read_file(dir + "/decoder.log");

  process::register_resource_dir(std::nullopt);
  StreamSession s;
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(64);
  s.outbound = tx;
  s.sid = 9;
  s.peer = "viewer";
  s.registry->insert(s.sid, new_registry_entry(s.peer, 1, false, false));
  s.system.env = [display](std::string_view name) -> std::optional<std::string> {
    if (name == "DISPLAY") return display;
    return std::nullopt;
  };
  s.system.list_displays = [&] { return capture::dxgi::list_outputs(*displays); };
  s.system.display_rect = [&](std::uint32_t i) { return caps::display_rect(i, *displays); };
  s.system.monitor_settings = [display](std::optional<std::string_view> name) {
    return platform::capture::monitor_settings(name, display);
  };
  s.system.nvenc_codecs = [] { return std::vector<VideoCodec>{}; };
  s.system.probe_ddagrab_cuda = [](std::string_view) { return false; };
  std::promise<void> ended;
  auto supervisor_done = ended.get_future();
  s.system.spawn_encoder_supervisor = [&](process::FallbackJob job) {
    std::thread([job = std::move(job), &ended]() mutable {
      process::run_encoder_fallback(std::move(job));
      ended.set_value();
    }).detach();
  };
  wire::StreamReq req;
  req.port = port;
  req.display_idx = 1;
  req.encoder = "software";
  req.width = 640;
  req.height = 480;
  req.fps = 15;
  req.bitrate_kbps = 2000;
  handlers::start_stream(s, req, *platform::SocketAddress::parse("127.0.0.1:1"));

  const bool decoded = decoder.wait_exit(30s);
  s.encoders.kill_all();
  EXPECT_EQ(supervisor_done.wait_for(30s), std::future_status::ready);
  if (!decoded) decoder.stop();
  ASSERT_TRUE(decoded) << "no picture within 30 s: " << kestrune::testing::read_file(dir + "/decoder.log");
  const std::string rgb = kestrune::testing::read_file(picture);
  ASSERT_EQ(rgb.size(), std::size_t{640} * 480 * 3);
  for (const auto& [x, y] : {std::pair{320u, 240u}, std::pair{40u, 40u}, std::pair{600u, 440u}}) {
    const auto [r, g, b] = pixel(rgb, 640, x, y);
    EXPECT_LT(r, 60) << "at " << x << "," << y << ": " << r << " " << g << " " << b;
    EXPECT_LT(g, 60) << "at " << x << "," << y;
    EXPECT_GT(b, 180) << "at " << x << "," << y;
  }
}

}  // namespace
}  // namespace kestrune::app::host
