// The tunnel socket against the account stand-in over real TLS on
// 127.0.0.1: the socket task's refusals and back-off on the manual clock,
// the carrier's silence limit and network changes, and visitor streams
// carried to real local targets (plain TCP, openssl s_server, python3's
// http.server through curl).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "app/account/tunnels/carry.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-proto/tunnel/frame.hpp"
#include "link_support.hpp"

extern char** environ;

namespace kestrune::app::account::testing {
namespace {

namespace tunnel = proto::tunnel;
using namespace std::chrono_literals;
using core::log::Level;

constexpr const char* kTcarryIdText = "00112233-4455-6677-8899-aabbccddeeff";
constexpr tunnel::TargetId kTcarryId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr auto kTcarryIo = 20s;

// Blocking loopback sockets of the test's own.
int tcarry_listen(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A port that nothing listens on (bound once, then let go).
std::uint16_t tcarry_free_port() {
  std::uint16_t port = 0;
  const int fd = tcarry_listen(port);
  ::close(fd);
  return port;
}

int tcarry_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(kTcarryIo.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool tcarry_send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything until the peer's end (or a failure, or the time limit).
std::string tcarry_read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether the socket has something to read (data or its end) within `ms`.
bool tcarry_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

bool tcarry_wait_listening(std::uint16_t port) {
  const auto end = std::chrono::steady_clock::now() + kTcarryIo;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = tcarry_connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A child process, ended with SIGTERM when dropped.
struct TcarryChild {
  pid_t pid = -1;
  explicit TcarryChild(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~TcarryChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

std::string tcarry_frame_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class TunnelCarry : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    tunnels::forget_for_tests();
    auto carry = std::make_shared<tunnels::CarrySettings>();
    carry->clock = &clock_;
    carry->watcher = watcher_.get();
    carry->runtime = &rt_;
    states_.manage(carry);
    carry_ = carry;
  }
  void TearDown() override {
    tunnels::stop_socket(app_);
    LinkFixture::TearDown();
    tunnels::forget_for_tests();
  }

  tunnels::SocketState socket_state() {
    return tunnels::with_store(app_, [](tunnels::Store& s) { return s.socket_state; });
  }
  std::size_t carry_count(std::string_view message, Level level = Level::Info) const {
    return log_.count(level, tunnels::kCarryTarget, message);
  }
  std::size_t tunnel_upgrades() const { return requests_to("GET", tunnels::kTunnelPath); }

  // Online with the carrier's timers set (the writer's ping wait and the read limit).
  bool wait_tunnel_online() {
    return wait_for([&] {
      return socket_state() == tunnels::SocketState::Online && standin_->open_tunnels() >= 1 &&
             clock_.pending_timers() >= 2;
    });
  }
  // In the back-off wait after the n-th logged end of an attempt.
  bool wait_in_backoff(std::size_t ends, std::chrono::nanoseconds wait) {
    return wait_for([&] {
      return carry_count(tunnels::kNoSocketLog) + carry_count(tunnels::kClosedLog) >= ends && pending_wait() == wait;
    });
  }

  // Reset frames the device sent for a stream, their codes in order.
  std::vector<int> resets_of(std::uint32_t stream) const {
    std::vector<int> out;
    for (const auto& f : standin_->frames()) {
      if (!f.tunnel || f.sent || f.kind != standin::FrameKind::Binary || f.data.size() != 6) continue;
      auto frame = tunnel::read_frame(ByteView(reinterpret_cast<const std::uint8_t*>(f.data.data()), f.data.size()));
      if (frame && frame->type == tunnel::FrameType::Reset && frame->id == stream) out.push_back(frame->payload[0]);
    }
    return out;
  }
  bool wait_reset(std::uint32_t stream) {
    return standin_->wait_until([&] { return !resets_of(stream).empty(); }, kLinkWaitMs);
  }

  void add_tunnel(tunnels::Target target, bool enabled = true) {
    tunnels::add_local(app_, kTcarryIdText, std::move(target), "");
    if (!enabled) tunnels::disable_local(app_, kTcarryIdText);
  }
  void start_online() {
    signed_in("tunnel" + std::to_string(++accounts_) + "@x.test");
    tunnels::start_socket(app_);
    ASSERT_TRUE(wait_tunnel_online()) << log_.dump();
  }
  int accounts_ = 0;
  std::shared_ptr<tunnels::CarrySettings> carry_;
};

// 401 ends the task quietly; 404 ends it after one record and remembers
// that the server offers no public tunnels. Either way the state is off.
TEST_F(TunnelCarry, RefusalsEndTheTask) {
  struct Case {
    const char* name;
    bool bad_token;
    const char* script;
    std::size_t records;
    bool unavailable;
  };
  for (const Case& c : {Case{"401", true, "", 0, false}, Case{"404", false, "public-tunnels false\n", 1, true}}) {
    SCOPED_TRACE(c.name);
    log_.clear();
    tunnels::forget_for_tests();
    standin_->clear_log();
    script(c.script);
    signed_in(std::string(c.name) + "@x.test");
    if (c.bad_token) use_session("not-a-token");
    tunnels::start_socket(app_);
    ASSERT_TRUE(standin_->wait_request([](const standin::RequestRecord& r) { return r.path() == "/v1/tunnel"; },
                                       kLinkWaitMs));
    ASSERT_TRUE(wait_for([&] { return socket_state() == tunnels::SocketState::Off; })) << log_.dump();
    EXPECT_EQ(log_.of_target(tunnels::kCarryTarget).size(), c.records) << log_.dump();
    EXPECT_EQ(carry_count(tunnels::kNoPublicTunnelsLog), c.records);
    EXPECT_EQ(tunnels::with_store(app_, [](tunnels::Store& s) { return s.unavailable; }), c.unavailable);
    // The task is over: however long one waits, it makes no other attempt.
    clock_.advance(60s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tunnel_upgrades(), 1u);
  }
}

// Failed attempts wait 1, 2 and 4 s; a network change during a wait makes
// the next attempt at once and the one after it waits 1 s.
TEST_F(TunnelCarry, FailedAttemptsBackOffAndANetworkChangeCutsTheWait) {
  script("link-fault 0 status 500\n");
  signed_in("backoff@x.test");
  tunnels::start_socket(app_);
  const std::vector<std::chrono::nanoseconds> waits{1s, 2s, 4s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(wait_in_backoff(i + 1, waits[i])) << "wait " << i << "\n" << log_.dump();
    EXPECT_EQ(tunnel_upgrades(), i + 1);
    EXPECT_EQ(socket_state(), tunnels::SocketState::Connecting);
    const auto records = log_.of_target(tunnels::kCarryTarget);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, tunnels::kNoSocketLog);
    EXPECT_EQ(records.back().field("backoff"), link::duration_text(waits[i]));
    EXPECT_NE(records.back().field("error").value_or("").find("500"), std::string::npos);
    if (i + 1 < waits.size()) clock_.advance(waits[i]);
  }
  // The network changes during the 4 s wait.
  route_.set_local_address(platform::IpAddress::v4(192, 0, 2, 77));
  ASSERT_TRUE(watcher_->measure_once());
  ASSERT_TRUE(wait_in_backoff(4, 1s)) << log_.dump();
  EXPECT_EQ(tunnel_upgrades(), 4u) << "the next attempt came at once";
  EXPECT_EQ(log_.of_target(tunnels::kCarryTarget).back().field("backoff"), "1s");
}

// A server that goes quiet (no frames, no pongs) ends the socket after 25 s
// of silence; the next socket opens 1 s later.
TEST_F(TunnelCarry, ASilentServerEndsTheSocketAfterTwentyFiveSeconds) {
  script("tunnel-silent true\n");
  start_online();
  EXPECT_EQ(carry_count(tunnels::kOnlineLog), 1u);
  clock_.advance(tunnels::kReadLimit - 1ns);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(carry_count(tunnels::kClosedLog), 0u) << "not a moment early";
  clock_.advance(1ns);
  ASSERT_TRUE(wait_in_backoff(1, 1s)) << log_.dump();
  const auto records = log_.of_target(tunnels::kCarryTarget);
  EXPECT_EQ(records.back().message, tunnels::kClosedLog);
  EXPECT_EQ(records.back().field("end"), "no frame from the server for 25 s");
  EXPECT_EQ(socket_state(), tunnels::SocketState::Connecting);
  EXPECT_EQ(tunnel_upgrades(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(wait_for([&] { return tunnel_upgrades() == 2; })) << log_.dump();
}

// Pongs keep a quiet socket alive: past 25 s without any data frame, the
// socket is still up because the server answers every ping.
TEST_F(TunnelCarry, PongsKeepAQuietSocketAlive) {
  start_online();
  for (int i = 0; i < 4; ++i) {
    const std::size_t pings = frames_of(standin::FrameKind::Ping).size();
    clock_.advance(tunnels::kPingPeriod);
    ASSERT_TRUE(wait_for([&] { return frames_of(standin::FrameKind::Ping).size() > pings; })) << i;
    std::this_thread::sleep_for(20ms);  // the pong's way back
  }
  EXPECT_EQ(carry_count(tunnels::kClosedLog), 0u) << log_.dump();
  EXPECT_EQ(socket_state(), tunnels::SocketState::Online);
}

TEST_F(TunnelCarry, EndsOfAnOpenSocket) {
  struct Case {
    const char* name;
    bool network;  // else the server closes it
    const char* end;
  };
  for (const Case& c : {Case{"network", true, "the network changed"}, Case{"close", false, "the server closed it"}}) {
    SCOPED_TRACE(c.name);
    tunnels::stop_socket(app_);
    log_.clear();
    route_.set_local_address(platform::IpAddress::v4(192, 0, 2, 10));
    watcher_->measure_once();
    start_online();
    if (c.network) {
      route_.set_local_address(platform::IpAddress::v4(192, 0, 2, 99));
      ASSERT_TRUE(watcher_->measure_once());
    } else {
      ASSERT_EQ(standin_->push_tunnel_close(), 1u);
    }
    ASSERT_TRUE(wait_in_backoff(1, 1s)) << log_.dump();
    EXPECT_EQ(log_.of_target(tunnels::kCarryTarget).back().field("end"), c.end);
  }
}

// Opens the server sends for tunnels the device does not serve, and the
// 257th open of one socket.
TEST_F(TunnelCarry, OpensThatAreRefused) {
  std::uint16_t held = 0;
  const int listener = tcarry_listen(held);  // connections wait in its backlog
  ASSERT_GE(listener, 0);
  add_tunnel({"127.0.0.1", held, false}, false);
  start_online();
  // A disabled tunnel, and one of an identifier nobody has.
  tunnel::TargetId other = kTcarryId;
  other[0] = 0xfe;
  standin_->push_tunnel_binary(tcarry_frame_text(tunnel::make_open(1, kTcarryId)));
  standin_->push_tunnel_binary(tcarry_frame_text(tunnel::make_open(2, other)));
  ASSERT_TRUE(wait_reset(1));
  ASSERT_TRUE(wait_reset(2));
  EXPECT_EQ(resets_of(1), std::vector<int>{1});
  EXPECT_EQ(resets_of(2), std::vector<int>{1});

  // Enabled now: 256 streams are carried, the 257th is refused with 4.
  add_tunnel({"127.0.0.1", held, false});
  for (std::uint32_t id = 10; id < 10 + 257; ++id)
    standin_->push_tunnel_binary(tcarry_frame_text(tunnel::make_open(id, kTcarryId)));
  ASSERT_TRUE(wait_reset(10 + 256)) << log_.dump();
  EXPECT_EQ(resets_of(10 + 256), std::vector<int>{4});
  EXPECT_TRUE(resets_of(10).empty());
  EXPECT_TRUE(resets_of(10 + 255).empty());
  ::close(listener);
}

// While a stream waits for its target (a TLS handshake that never ends),
// its data piles up: exactly 262144 bytes fit, an oversized frame is
// ignored, and one byte more resets that stream with 3 and no other.
TEST_F(TunnelCarry, UnreadDataAboveTheWindowResetsOnlyThatStream) {
  std::uint16_t held = 0;
  const int listener = tcarry_listen(held);
  ASSERT_GE(listener, 0);
  add_tunnel({"127.0.0.1", held, true});
  start_online();
  standin_->push_tunnel_binary(tcarry_frame_text(tunnel::make_open(1, kTcarryId)));
  standin_->push_tunnel_binary(tcarry_frame_text(tunnel::make_open(2, kTcarryId)));
  const Bytes chunk(tunnel::kMaxPayload, 0x5a);
  for (int i = 0; i < 16; ++i)
    standin_->push_tunnel_binary(tcarry_frame_text(tunnel::make_frame(tunnel::FrameType::Data, 1, chunk)));
  Bytes oversized = tunnel::make_frame(tunnel::FrameType::Data, 1, Bytes(tunnel::kMaxPayload + 1, 0x5a));
  ASSERT_EQ(oversized.size(), 16390u);
  standin_->push_tunnel_binary(tcarry_frame_text(oversized));
  standin_->push_tunnel_binary(tcarry_frame_text(tunnel::make_frame(tunnel::FrameType::Data, 2, chunk)));
  // A marker: the stream of an unknown id is refused with 1 once all before it was read.
  tunnel::TargetId other = kTcarryId;
  other[15] = 0;
  standin_->push_tunnel_binary(tcarry_frame_text(tunnel::make_open(99, other)));
  ASSERT_TRUE(wait_reset(99));
  EXPECT_TRUE(resets_of(1).empty()) << "262144 bytes fit, the 16390-byte frame was ignored";
  standin_->push_tunnel_binary(tcarry_frame_text(tunnel::make_frame(tunnel::FrameType::Data, 1, Bytes(1, 1))));
  ASSERT_TRUE(wait_reset(1));
  EXPECT_EQ(resets_of(1), std::vector<int>{3});
  EXPECT_TRUE(resets_of(2).empty());
  EXPECT_EQ(socket_state(), tunnels::SocketState::Online);
  ::close(listener);
}

// The stand-in's named raw frames, sent right after the upgrade, meet the
// same rules: an unknown tunnel gets 1, the 257th open 4, the 16390-byte
// frame is ignored and data beyond the window resets that stream with 3.
TEST_F(TunnelCarry, NamedRawFramesFromTheScript) {
  std::uint16_t held = 0;
  const int listener = tcarry_listen(held);  // the TLS handshakes never end
  ASSERT_GE(listener, 0);
  add_tunnel({"127.0.0.1", held, true});
  script(std::string("tunnel-open-unknown 300\ntunnel-opens 257 ") + kTcarryIdText +
         "\ntunnel-oversize-frame 1\ntunnel-data-beyond-window 2\n");
  start_online();
  ASSERT_TRUE(wait_reset(2)) << log_.dump();
  EXPECT_EQ(resets_of(2), std::vector<int>{3});
  EXPECT_EQ(resets_of(300), std::vector<int>{1});
  EXPECT_EQ(resets_of(257), std::vector<int>{4});
  EXPECT_TRUE(resets_of(1).empty());
  EXPECT_TRUE(resets_of(256).empty());
  EXPECT_EQ(socket_state(), tunnels::SocketState::Online);
  ::close(listener);
}

// A target without a listener: the visitor's stream is reset with 2 and a
// DEBUG record names the target.
TEST_F(TunnelCarry, ATargetWithoutAListenerResetsWithTwo) {
  const std::uint16_t port = tcarry_free_port();
  add_tunnel({"127.0.0.1", port, false});
  start_online();
  const auto visitor_port = standin_->open_visitor_port(kTcarryId);
  ASSERT_TRUE(visitor_port);
  const int visitor = tcarry_connect(*visitor_port);
  ASSERT_GE(visitor, 0);
  ASSERT_TRUE(wait_reset(1)) << log_.dump();
  EXPECT_EQ(resets_of(1), std::vector<int>{2});
  EXPECT_EQ(tcarry_read_all(visitor), "") << "the visitor's connection ends";
  ASSERT_TRUE(wait_for([&] { return carry_count(tunnels::kTargetRefusedLog, Level::Debug) == 1; }));
  for (const auto& r : log_.of_target(tunnels::kCarryTarget)) {
    if (r.message == tunnels::kTargetRefusedLog) {
      EXPECT_EQ(r.field("target"), "http://127.0.0.1:" + std::to_string(port));
    }
  }
  ::close(visitor);
}

// The visitor finishes sending; the target reads that end but keeps its
// connection open: 30 s later both ends close, not before.
TEST_F(TunnelCarry, TheOtherDirectionGetsThirtySeconds) {
  // Pongs come back in real time; the read limit stays out of the way of the moved clock.
  carry_->read_limit = 24h;
  std::uint16_t port = 0;
  const int listener = tcarry_listen(port);
  ASSERT_GE(listener, 0);
  add_tunnel({"127.0.0.1", port, false});
  start_online();
  const auto visitor_port = standin_->open_visitor_port(kTcarryId);
  ASSERT_TRUE(visitor_port);
  const int visitor = tcarry_connect(*visitor_port);
  ASSERT_GE(visitor, 0);
  const int target = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(target, 0);
  timeval tv{static_cast<time_t>(kTcarryIo.count()), 0};
  ::setsockopt(target, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(tcarry_send_all(visitor, "bye"));
  ::shutdown(visitor, SHUT_WR);
  EXPECT_EQ(tcarry_read_all(target), "bye") << "the visitor's end reaches the target";
  // The writer's ping wait, the read limit and now the 30 s of the other direction.
  ASSERT_TRUE(wait_for([&] { return clock_.pending_timers() == 3; })) << clock_.pending_timers();
  clock_.advance(tunnels::kLastDirectionLimit - 1s);
  EXPECT_FALSE(tcarry_readable(visitor, 100)) << "still open after 29 s";
  clock_.advance(1s);
  EXPECT_TRUE(tcarry_readable(visitor, 5000));
  EXPECT_EQ(tcarry_read_all(visitor), "");
  ::close(target);
  ::close(visitor);
  ::close(listener);
}

// A TLS target (openssl s_server with a self-signed certificate, turning
// each line around) carries the visitor's bytes both ways.
TEST_F(TunnelCarry, ATlsTargetCarriesTheBytes) {
  const auto cert = dir_ / "cert.pem";
  const auto key = dir_ / "key.pem";
  {
    TcarryChild gen({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "1",
                     "-keyout", key.string(), "-out", cert.string()});
    ASSERT_GT(gen.pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(gen.pid, &status, 0), gen.pid);
    gen.pid = -1;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::uint16_t port = tcarry_free_port();
  TcarryChild server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert.string(),
                      "-key", key.string(), "-rev", "-quiet"});
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(tcarry_wait_listening(port));
  add_tunnel({"127.0.0.1", port, true});
  start_online();
  const auto visitor_port = standin_->open_visitor_port(kTcarryId);
  ASSERT_TRUE(visitor_port);
  const int visitor = tcarry_connect(*visitor_port);
  ASSERT_GE(visitor, 0);
  ASSERT_TRUE(tcarry_send_all(visitor, "tunnel over tls\n"));
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(visitor, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("slt revo lennut"), std::string::npos) << got << "\n" << log_.dump();
  ::close(visitor);
}

// curl through the stand-in's visitor port gets a file that python3's
// http.server serves as the target, byte for byte.
TEST_F(TunnelCarry, CurlReachesAnHttpServerThroughTheTunnel) {
  const auto root = dir_ / "www";
  std::filesystem::create_directories(root);
  std::string body(300'000, '\0');
  std::mt19937 gen(7);
  for (auto& ch : body) ch = static_cast<char>(gen());
  std::ofstream(root / "known.bin", std::ios::binary) << body;
  const std::uint16_t port = tcarry_free_port();
  TcarryChild server({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                      root.string()});
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(tcarry_wait_listening(port));
  add_tunnel({"127.0.0.1", port, false});
  start_online();
  const auto visitor_port = standin_->open_visitor_port(kTcarryId);
  ASSERT_TRUE(visitor_port);
  const auto out = dir_ / "fetched.bin";
  TcarryChild curl({"curl", "-s", "-f", "--max-time", "20", "-o", out.string(),
                    "http://127.0.0.1:" + std::to_string(*visitor_port) + "/known.bin"});
  ASSERT_GT(curl.pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(curl.pid, &status, 0), curl.pid);
  curl.pid = -1;
  ASSERT_TRUE(WIFEXITED(status)) << log_.dump();
  ASSERT_EQ(WEXITSTATUS(status), 0) << log_.dump();
  std::ifstream in(out, std::ios::binary);
  const std::string fetched((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fetched.size(), body.size());
  EXPECT_TRUE(fetched == body);
}

// 64 visitors at once, each sending 4 MiB to an echoing target and reading
// it back: every stream's bytes come back with the same SHA-256.
TEST_F(TunnelCarry, SixtyFourStreamsCarryFourMebibytesEach) {
  std::uint16_t port = 0;
  const int listener = tcarry_listen(port);
  ASSERT_GE(listener, 0);
  constexpr int kStreams = 64;
  constexpr std::size_t kBytes = 4 << 20;
  std::vector<std::thread> echoes;
  std::thread acceptor([&] {
    for (int i = 0; i < kStreams; ++i) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      echoes.emplace_back([c] {
        timeval tv{static_cast<time_t>(kTcarryIo.count()), 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[65536];
        for (;;) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0 || !tcarry_send_all(c, std::string(buf, static_cast<std::size_t>(n)))) break;
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
      });
    }
  });
  add_tunnel({"127.0.0.1", port, false});
  start_online();
  const auto visitor_port = standin_->open_visitor_port(kTcarryId);
  ASSERT_TRUE(visitor_port);
  std::vector<std::thread> visitors;
  std::vector<int> equal(kStreams, 0);
  for (int i = 0; i < kStreams; ++i) {
    visitors.emplace_back([&, i] {
      const int fd = tcarry_connect(*visitor_port);
      if (fd < 0) return;
      std::string data(kBytes, '\0');
      std::mt19937 gen(static_cast<unsigned>(i));
      for (auto& ch : data) ch = static_cast<char>(gen());
      std::thread sender([&] {
        tcarry_send_all(fd, data);
        ::shutdown(fd, SHUT_WR);
      });
      const std::string back = tcarry_read_all(fd);
      sender.join();
      ::close(fd);
      const auto a = core::crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
      const auto b = core::crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(back.data()), back.size()));
      equal[i] = back.size() == data.size() && a == b ? 1 : 0;
    });
  }
  for (auto& v : visitors) v.join();
  ::shutdown(listener, SHUT_RDWR);
  acceptor.join();
  for (auto& e : echoes) e.join();
  ::close(listener);
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(equal[i], 1) << "stream " << i;
}

struct TargetUrlCase {
  tunnels::Target target;
  const char* url;
};

TEST(TunnelTargetUrl, SchemeHostAndPort) {
  for (const TargetUrlCase& c : {TargetUrlCase{{"127.0.0.1", 8080, false}, "http://127.0.0.1:8080"},
                                 TargetUrlCase{{"localhost", 443, true}, "https://localhost:443"},
                                 TargetUrlCase{{"::1", 3000, false}, "http://[::1]:3000"},
                                 TargetUrlCase{{"fe80::1%eth0", 1, true}, "https://[fe80::1%eth0]:1"},
                                 TargetUrlCase{{"nas.lan", 65535, false}, "http://nas.lan:65535"}}) {
    EXPECT_EQ(tunnels::target_url(c.target), c.url);
  }
}

}  // namespace
}  // namespace kestrune::app::account::testing
