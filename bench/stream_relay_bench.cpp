// The local stream relay beside a bare UDP receive loop, in one run, with
// 1200-byte datagrams from 127.0.0.1 counted where they arrive (one WebSocket
// client of the relay; a plain recv loop on a UDP socket of the same kind
// with the same 8 MiB receive buffer), in datagrams per second: first at
// 30 Mbit/s for two seconds, with the lag drops the client was told of (the
// target: at least half the bare rate); then as fast as they arrive (a window
// of 256 in flight, so the kernel drops none), for the room above it.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/viewer/stream_relay.hpp"
#include "bench/support/reporters.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace kestrune;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDatagram = 1200;
constexpr int kBurst = 200000;
constexpr int kWindow = 256;
constexpr double kPacedBits = 30e6;
constexpr auto kPacedFor = 2s;

int sender_socket() { return ::socket(AF_INET, SOCK_DGRAM, 0); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Sends `count` datagrams, paced to `per_second` when it is not 0; with a
// window, never more than that many ahead of what arrived (no kernel drops).
void send_datagrams(std::uint16_t port, int count, double per_second, const std::atomic<int>* arrived = nullptr,
                    int window = 0) {
  const int fd = sender_socket();
  const auto to = loopback(port);
  std::vector<char> payload(kDatagram, 'r');
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (per_second > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / per_second));
      while (Clock::now() < due) std::this_thread::yield();
    }
    if (arrived) {
      while (i - arrived->load(std::memory_order_acquire) >= window) std::this_thread::yield();
    }
    std::memcpy(payload.data(), &i, sizeof i);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

struct Count {
  int received = 0;
  double seconds = 0;
};

// The yardstick: a plain blocking receive loop; it ends 200 ms after the last datagram.
Count bare_udp(int count, double per_second, bool windowed) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = app::viewer::kRelayReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  auto at = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  Count c;
  std::atomic<int> arrived{0};
  std::thread sender([&, port = ntohs(at.sin_port)] { send_datagrams(port, count, per_second, windowed ? &arrived : nullptr, kWindow); });
  std::vector<char> buf(app::viewer::kDatagramBuffer);
  Clock::time_point first{}, last{};
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0) {
    if (::recv(fd, buf.data(), buf.size(), 0) < 0) break;
    last = Clock::now();
    if (c.received++ == 0) first = last;
    arrived.store(c.received, std::memory_order_release);
  }
  sender.join();
  ::close(fd);
  c.seconds = std::chrono::duration<double>(last - first).count();
  return c;
}

core::runtime::Task<std::optional<app::viewer::RelayPorts>> open(app::viewer::TaskSet& tasks) {
  auto r = co_await app::viewer::local_listener(tasks, true);
  if (!r) co_return std::nullopt;
  co_return std::move(r).value();
}

// One client of the relay; it ends 200 ms after the last message.
Count through_relay(int count, double per_second, bool windowed) {
  app::viewer::TaskSet tasks;
  auto relay = asio::co_spawn(core::runtime::executor(), open(tasks), asio::use_future).get();
  if (!relay) {
    std::fprintf(stderr, "the relay did not open\n");
    return {};
  }
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), relay->ws_port});
  websocket::stream<asio::ip::tcp::socket&> ws(socket);
  ws.handshake("127.0.0.1", "/");
  Count c;
  std::atomic<bool> sent{false};
  std::atomic<int> arrived{0};
  std::thread sender([&, port = relay->udp_port] {
    send_datagrams(port, count, per_second, windowed ? &arrived : nullptr, kWindow);
    sent = true;
  });
  // Drops end the wait for the rest: the socket is shut a second after the last send.
  std::thread watchdog([&] {
    while (!sent) std::this_thread::yield();
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until && arrived.load() < count) std::this_thread::yield();
    if (arrived.load() < count) ::shutdown(socket.native_handle(), SHUT_RDWR);
  });
  boost::beast::flat_buffer buffer;
  Clock::time_point first{}, last{};
  while (c.received < count) {
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) break;
    buffer.consume(buffer.size());
    last = Clock::now();
    if (c.received++ == 0) first = last;
    arrived.store(c.received, std::memory_order_release);
  }
  sender.join();
  watchdog.join();
  c.seconds = std::chrono::duration<double>(last - first).count();
  return c;
}

double rate(const Count& c) { return c.seconds > 0 ? c.received / c.seconds : 0; }

}  // namespace

int main() {
  core::runtime::ignore_sigpipe();
  // At the stream rate the target is set for: both must carry everything.
  core::log::CaptureSink cap;
  const double per_second = kPacedBits / 8 / kDatagram;
  const int paced = static_cast<int>(per_second * std::chrono::duration<double>(kPacedFor).count());
  const auto bare_paced = bare_udp(paced, per_second, false);
  const auto relay_paced = through_relay(paced, per_second, false);
  std::uint64_t dropped = 0;
  for (const auto& r : cap.of_target(app::viewer::kLogTarget)) {
    unsigned long long n = 0;
    if (std::sscanf(r.message.c_str(), "viewer ws lagged — dropped %llu", &n) == 1) dropped += n;
  }
  std::printf("%zu-byte datagrams at 30 Mbit/s (%.0f datagrams/s for 2 s, %d sent):\n", kDatagram, per_second, paced);
  std::printf("  %-28s %10.0f datagrams/s (%d received)\n", "bare UDP receive loop", rate(bare_paced), bare_paced.received);
  std::printf("  %-28s %10.0f datagrams/s (%d received), %llu lag drops (zero expected)\n", "relay to one WebSocket",
              rate(relay_paced), relay_paced.received, static_cast<unsigned long long>(dropped));
  std::map<std::string, double> ns;
  if (rate(bare_paced) > 0) ns["bare 30M"] = 1e9 / rate(bare_paced);
  if (rate(relay_paced) > 0) ns["relay 30M"] = 1e9 / rate(relay_paced);

  // As fast as each can go (no target: how much room is left above the stream rate).
  const auto bare = bare_udp(kBurst, 0, true);
  const auto relayed = through_relay(kBurst, 0, true);
  std::printf("%zu-byte datagrams, %d sent as fast as they arrive (at most %d ahead):\n", kDatagram, kBurst, kWindow);
  std::printf("  %-28s %10.0f datagrams/s (%d received)\n", "bare UDP receive loop", rate(bare), bare.received);
  std::printf("  %-28s %10.0f datagrams/s (%d received)\n", "relay to one WebSocket", rate(relayed), relayed.received);
  if (rate(bare) > 0) ns["bare max"] = 1e9 / rate(bare);
  if (rate(relayed) > 0) ns["relay max"] = 1e9 / rate(relayed);
  kestrune::bench::print_ratios({{"relay vs bare UDP receive at 30 Mbit/s", "bare 30M", "relay 30M", 0.50},
                                 {"relay vs bare UDP receive, unpaced", "bare max", "relay max", 0}},
                                ns);
  return 0;
}
