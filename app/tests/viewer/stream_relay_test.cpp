// The local stream relay with real sockets on 127.0.0.1: WebSocket clients
// (Beast, blocking, each bounded by a watchdog), datagrams from a UDP socket,
// a page that falls behind, the refusals of other origins and other users.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/viewer/stream_relay.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/udp.hpp"

namespace kestrune::app::viewer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace log = core::log;
using asio::ip::tcp;
using namespace std::chrono_literals;

core::runtime::Task<std::optional<RelayPorts>> opened(TaskSet& tasks, bool loopback, RelayAccess access) {
  auto r = co_await local_listener(tasks, loopback, std::move(access));
  if (!r) co_return std::nullopt;
  co_return std::move(r).value();
}

RelayPorts open_relay(TaskSet& tasks, bool loopback, RelayAccess access = own_access()) {
  auto f = asio::co_spawn(core::runtime::executor(), opened(tasks, loopback, std::move(access)), asio::use_future);
  if (f.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "no relay in time";
  auto r = f.get();
  if (!r) ADD_FAILURE() << "the relay did not open";
  return r ? std::move(*r) : RelayPorts{};
}

// A blocking client whose socket a watchdog shuts after the bound, so no
// read can hang the test.
class Client {
 public:
  explicit Client(std::chrono::milliseconds bound = 20000ms) {
    watchdog_ = std::thread([this, bound] {
      std::unique_lock hold(mu_);
      if (!cv_.wait_for(hold, bound, [&] { return done_; })) {
        expired_ = true;
        ::shutdown(socket_.native_handle(), SHUT_RDWR);
      }
    });
  }
  ~Client() {
    {
      std::scoped_lock hold(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }

  // The handshake's status: 101 when accepted.
  unsigned connect(std::uint16_t port, const std::string& path = "/", std::optional<std::string> origin = {},
                   bool small_window = false) {
    boost::system::error_code ec;
    std::scoped_lock hold(mu_);
    socket_.open(tcp::v4(), ec);
    if (small_window) socket_.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return 0;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    return res.result_int();
  }
  // The next message; nothing on a close or an error.
  std::optional<std::string> read(bool* binary = nullptr) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    if (binary) *binary = ws_.got_binary();
    return beast::buffers_to_string(buffer.data());
  }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void close() { ws_.close(websocket::close_code::normal); }
  bool expired() const { return expired_; }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  websocket::stream<tcp::socket&> ws_{socket_};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread watchdog_;
};

struct Sender {
  std::unique_ptr<platform::UdpSocket> socket = platform::open_udp(platform::IpFamily::V4).value();
  std::uint16_t port;
  explicit Sender(std::uint16_t p) : port(p) {}
  void send(const std::string& bytes) {
    ASSERT_TRUE(socket->send_to(as_bytes(bytes), {platform::IpAddress::loopback_v4(), port}).ok());
  }
};

// The local address the kernel lists for a UDP port, as /proc/net/udp writes it.
std::optional<std::string> udp_local_address(std::uint16_t port) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.ends_with(suffix)) return local.substr(0, local.size() - 5);
  }
  return std::nullopt;
}

// The bytes waiting in the kernel for the UDP port (nothing: none or not listed).
std::size_t udp_waiting(std::uint16_t port) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.ends_with(suffix)) return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

TEST(StreamRelayTest, EveryClientGetsEveryLaterDatagramAsOneBinaryMessage) {
  TaskSet tasks;
  auto relay = open_relay(tasks, true);
  Client a, b;
  ASSERT_EQ(a.connect(relay.ws_port, "/"), 101u);
  ASSERT_EQ(b.connect(relay.ws_port, "/any/path?at=all", "kestrune-app://localhost"), 101u);
  Sender udp(relay.udp_port);
  const std::string big(1400, 'v');
  udp.send("first");
  udp.send("");
  udp.send(big);
  for (auto* c : {&a, &b}) {
    bool binary = false;
    EXPECT_EQ(c->read(&binary), std::optional<std::string>("first"));
    EXPECT_TRUE(binary);
    EXPECT_EQ(c->read(&binary), std::optional<std::string>(""));
    EXPECT_TRUE(binary);
    EXPECT_EQ(c->read(), std::optional<std::string>(big));
  }
  // A late client: only what comes after it.
  Client late;
  ASSERT_EQ(late.connect(relay.ws_port), 101u);
  udp.send("second");
  EXPECT_EQ(late.read(), std::optional<std::string>("second"));
  EXPECT_EQ(a.read(), std::optional<std::string>("second"));

  // Text is ignored; a close ends the connection.
  a.send_text("hello");
  udp.send("third");
  EXPECT_EQ(a.read(), std::optional<std::string>("third"));
  a.close();
  EXPECT_EQ(a.read(), std::nullopt);
  EXPECT_FALSE(a.expired());
  EXPECT_EQ(b.read(), std::optional<std::string>("second"));
  EXPECT_EQ(b.read(), std::optional<std::string>("third"));
}

TEST(StreamRelayTest, TheLoopbackFlagChoosesTheBoundAddress) {
  TaskSet tasks;
  auto local = open_relay(tasks, true);
  auto wide = open_relay(tasks, false);
  EXPECT_EQ(udp_local_address(local.udp_port), std::optional<std::string>("0100007F"));
  EXPECT_EQ(udp_local_address(wide.udp_port), std::optional<std::string>("00000000"));
  // Without anyone subscribed datagrams are dropped and the pump goes on.
  Sender udp(local.udp_port);
  udp.send("nobody");
  // Taken by the pump (and dropped) before anyone listens.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (udp_waiting(local.udp_port) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(udp_waiting(local.udp_port), 0u);
  Client c;
  ASSERT_EQ(c.connect(local.ws_port), 101u);
  udp.send("somebody");
  EXPECT_EQ(c.read(), std::optional<std::string>("somebody"));
}

TEST(StreamRelayTest, APageThatFallsBehindLosesTheOldestAndOneWarningSaysHowMany) {
  TaskSet tasks;
  auto relay = open_relay(tasks, true);
  // 10,000 datagrams of 16 KiB through the pump and then the reads: on a
  // loaded machine that passes the usual 20 s bound of a client.
  Client slow(60000ms);
  ASSERT_EQ(slow.connect(relay.ws_port, "/", {}, true), 101u);
  // Our own subscriber paces the sender so the kernel drops nothing.
  auto pace = relay.sender.subscribe();
  Sender udp(relay.udp_port);
  log::CaptureSink cap;
  constexpr int kTotal = 10000;
  std::string payload(16384, 'x');
  int pumped = 0;
  for (int i = 0; i < kTotal;) {
    for (int j = 0; j < 16 && i < kTotal; ++j, ++i) {
      std::memcpy(payload.data(), &i, sizeof i);
      udp.send(payload);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pumped < i && std::chrono::steady_clock::now() < deadline) {
      if (auto e = pace.try_receive()) {
        ASSERT_TRUE(std::holds_alternative<Datagram>(*e));
        ++pumped;
      } else {
        std::this_thread::yield();
      }
    }
    ASSERT_EQ(pumped, i) << "the pump fell behind";
  }
  // Now it reads: the dropped ones and the received ones make up the whole.
  auto dropped_of = [&]() -> std::uint64_t {
    for (const auto& r : cap.of_target(kLogTarget)) {
      unsigned long long n = 0;
      if (r.level == log::Level::Warn && std::sscanf(r.message.c_str(), "viewer ws lagged — dropped %llu", &n) == 1) return n;
    }
    return 0;
  };
  int received = 0;
  int last = -1;
  bool ordered = true;
  while (received + static_cast<int>(dropped_of()) < kTotal) {
    auto m = slow.read();
    ASSERT_TRUE(m.has_value()) << "after " << received;
    int index = 0;
    std::memcpy(&index, m->data(), sizeof index);
    if (index <= last) ordered = false;
    last = index;
    ++received;
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, kTotal - 1);
  int warnings = 0;
  for (const auto& r : cap.of_target(kLogTarget)) warnings += r.level == log::Level::Warn;
  EXPECT_EQ(warnings, 1) << cap.dump();
  const auto dropped = dropped_of();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(cap.count(log::Level::Warn, kLogTarget, lagged_text(dropped)), 1u);
}

TEST(StreamRelayTest, AnotherOriginIsRefused) {
  TaskSet tasks;
  auto relay = open_relay(tasks, true);
  Client evil;
  EXPECT_EQ(evil.connect(relay.ws_port, "/", "http://evil.example"), 403u);
  // A served page of the application is let in when its origin is listed.
  auto access = own_access();
  access.origins.push_back("http://127.0.0.1:5555");
  auto served = open_relay(tasks, true, access);
  Client page;
  EXPECT_EQ(page.connect(served.ws_port, "/", "http://127.0.0.1:5555"), 101u);
  Client other;
  EXPECT_EQ(other.connect(served.ws_port, "/", "http://127.0.0.1:5556"), 403u);
}

TEST(StreamRelayTest, TheServedPagesOriginIsLetInOnceTheServerListens) {
  TaskSet tasks;
  auto before = open_relay(tasks, true);
  Client early;
  EXPECT_EQ(early.connect(before.ws_port, "/", "http://127.0.0.1:5557"), 403u);
  allow_served_port(5557);
  auto after = open_relay(tasks, true);
  allow_served_port(0);
  Client page;
  EXPECT_EQ(page.connect(after.ws_port, "/", "http://127.0.0.1:5557"), 101u);
  Client other;
  EXPECT_EQ(other.connect(after.ws_port, "/", "http://127.0.0.1:5558"), 403u);
}

// A child process of another user asks for the upgrade with plain socket
// calls; its exit code says whether the answer was a 403.
TEST(StreamRelayTest, AConnectionOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root (setuid in a child)";
  TaskSet tasks;
  auto relay = open_relay(tasks, true);
  const auto port = relay.ws_port;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(10);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(11);
    const char req[] =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::write(fd, req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) ::_exit(12);
    char buf[64] = {};
    std::size_t got = 0;
    while (got < 12) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::_exit(std::string_view(buf, got).starts_with("HTTP/1.1 403") ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // This user is still let in.
  Client own;
  EXPECT_EQ(own.connect(port), 101u);
}

TEST(StreamRelayTest, AbortingTheTaskSetEndsTheRelayAndItsClients) {
  auto tasks = std::make_unique<TaskSet>();
  auto relay = open_relay(*tasks, true);
  Client c;
  ASSERT_EQ(c.connect(relay.ws_port), 101u);
  tasks.reset();
  // The holder lets go too: the channel closes, the client's connection ends.
  { auto gone = std::move(relay.sender); }
  EXPECT_EQ(c.read(), std::nullopt);
  EXPECT_FALSE(c.expired());
  Client after;
  EXPECT_NE(after.connect(relay.ws_port), 101u);
}

}  // namespace
}  // namespace kestrune::app::viewer
