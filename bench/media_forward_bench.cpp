// The host's media over the session on 1200-byte RTP datagrams, side by
// side in one run: the whole road (loopback UDP into the intake port, the
// intake thread, the video forwarder, the session's seal and send to a
// drained loopback socket) against sealing the same payloads alone with the
// session cipher (the yardstick); the road again with XOR parity at 200 per
// mille against parity off; and XorParity::push per packet against a memcpy
// of the packet.
//
// Targets: the road at parity 0 runs at least 60 % of the seal-alone rate;
// XOR parity at 200 per mille costs at most 15 % more per packet; push costs
// at most 3x the memcpy.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/host/media_forward.hpp"
#include "app/host/media_xor_parity.hpp"
#include "app/host/video_intake.hpp"
#include "bench/support/reporters.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/udp.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrune;
using namespace kestrune::app::host;
namespace conn = core::connection;
using core::crypto::Role;

constexpr std::size_t kDatagram = 1200;
constexpr std::uint64_t kSessionId = 0x4D06;
constexpr const char* kSealAlone = "SessionCipher/seal 1201-byte payload";
constexpr const char* kRoad0 = "intake+forwarder+seal, parity 0";
constexpr const char* kRoadXor = "intake+forwarder+seal, XOR 200 per mille";
// Without the session: where the road's time goes.
constexpr const char* kRoadNoSession = "intake+forwarder, nothing sent (no target)";
constexpr const char* kPush = "XorParity/push 1200 bytes";
constexpr const char* kMemcpy = "memcpy 1200 bytes";
constexpr auto kRoadRun = std::chrono::milliseconds(1500);
constexpr int kRoadRounds = 5;
// Datagrams in flight between the producer and the session, so the intake
// socket never overflows and the rate is the road's own.
constexpr std::uint64_t kInFlight = 512;

Bytes rtp(std::uint16_t seq) {
  Bytes d(kDatagram, 0x5A);
  d[0] = 0x80;
  d[1] = kVideoPayloadType;
  store_be<std::uint16_t>(d.data() + 2, seq);
  store_be<std::uint32_t>(d.data() + 4, seq / 8u * 3000u);
  return d;
}

core::crypto::SessionCipherRef cipher(Role role) {
  core::crypto::HandshakeHash hash{};
  core::crypto::AeadKey a;
  a.fill(1);
  core::crypto::AeadKey b;
  b.fill(2);
  return core::crypto::SessionCipher::from_v6(hash, a, b, role);
}

void seal_alone(benchmark::State& state) {
  auto c = cipher(Role::Responder);
  const Bytes payload = media_packets::frame(kVideoPacketKind, rtp(1));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    Bytes buffer;
    buffer.reserve(payload.size() + kMediaPacketSpare);
    buffer.assign(payload.begin(), payload.end());
    core::crypto::seal_in_place(*c, seq++, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}

void xor_push(benchmark::State& state) {
  XorParity x;
  x.set_group_size(5);
  const Bytes d = rtp(1);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    auto p = x.push(seq++, d);
    benchmark::DoNotOptimize(p);
  }
}

void plain_memcpy(benchmark::State& state) {
  const Bytes d = rtp(1);
  Bytes out(kDatagram);
  for (auto _ : state) {
    std::memcpy(out.data(), d.data(), d.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// Counts what the forwarder hands the session, then sends it.
class CountingSink final : public MediaSink {
 public:
  explicit CountingSink(std::shared_ptr<MediaSink> inner) : inner_(std::move(inner)) {}
  asio::awaitable<bool> send(Bytes packet) override {
    const bool media = !packet.empty() && packet[0] == kVideoPacketKind;
    const bool sent = inner_ ? co_await inner_->send(std::move(packet)) : true;
    if (media) media_.fetch_add(1, std::memory_order_release);
    co_return sent;
  }
  std::uint64_t media() const { return media_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<MediaSink> inner_;
  std::atomic<std::uint64_t> media_{0};
};

// Media packets per second through the whole road.
double road_rate(std::uint16_t permille, bool through_session = true) {
  core::runtime::Runtime rt{2, 1};
  auto drain = platform::open_udp(platform::IpFamily::V4);
  if (!drain || !drain.value()->bind({platform::IpAddress::loopback_v4(), 0})) return 0;
  (void)drain.value()->set_recv_buffer(8 << 20);
  (void)drain.value()->set_recv_timeout(std::chrono::milliseconds(50));
  const auto drain_port = drain.value()->local_endpoint().value().port;
  std::atomic<bool> running{true};
  std::thread drainer([&] {
    std::vector<std::uint8_t> buf(2048);
    while (running.load(std::memory_order_relaxed)) (void)drain.value()->recv_from(buf);
  });

  conn::NodeIdentity id{};
  id[0] = 3;
  auto node = conn::Node::bind("bench-host", {}, conn::SocketAddress::loopback_v4(0), conn::SocketAddress::loopback_v4(9),
                               id, conn::NetworkMode::Auto, {.runtime = &rt});
  if (!node) {
    running = false;
    drainer.join();
    return 0;
  }
  auto fut = asio::co_spawn(
      core::runtime::executor(rt),
      [&]() -> asio::awaitable<std::optional<conn::Session>> {
        auto locked = co_await lock_state(core_of(*node.value()));
        co_return install_session(core_of(*node.value()), 
            *locked, kSessionId,
            conn::NewSession{.peer_addr = conn::SocketAddress::loopback_v4(drain_port), .cipher = cipher(Role::Responder)});
      },
      asio::use_future);
  auto session = std::make_shared<conn::Session>(std::move(*fut.get()));

  auto sink = std::make_shared<CountingSink>(through_session ? session_media_sink(session) : nullptr);
  auto cell = std::make_shared<ParityPermille>(permille);
  VideoIntakeParts parts;
  parts.executor = core::runtime::executor(rt);
  parts.sink = sink;
  parts.media_nack_sender = std::make_shared<MediaNackCell>();
  parts.stream_tasks = std::make_shared<TaskList>();
  if (permille != 0) parts.parity = ParityChoice{ParityMode::xor_parity, cell};
  auto ports = handlers::start_video_intake(parts);
  if (!ports) {
    running = false;
    drainer.join();
    return 0;
  }

  std::atomic<std::uint64_t> produced{0};
  std::thread producer([&] {
    auto s = platform::open_udp(platform::IpFamily::V4);
    if (!s) return;
    const platform::IpEndpoint to{platform::IpAddress::loopback_v4(), ports->video};
    std::vector<Bytes> ring;
    for (std::uint16_t i = 0; i < 256; ++i) ring.push_back(rtp(i));
    std::uint16_t seq = 0;
    while (running.load(std::memory_order_relaxed)) {
      if (produced.load(std::memory_order_relaxed) - sink->media() >= kInFlight) {
        std::this_thread::yield();
        continue;
      }
      Bytes& d = ring[seq % ring.size()];
      store_be<std::uint16_t>(d.data() + 2, seq);
      ++seq;
      if (s.value()->send_to(d, to)) produced.fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
  const std::uint64_t before = sink->media();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kRoadRun);
  const std::uint64_t after = sink->media();
  const auto t1 = std::chrono::steady_clock::now();
  running = false;
  producer.join();
  for (auto& t : parts.stream_tasks->take_all()) t.abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rt.shutdown();
  drainer.join();
  return static_cast<double>(after - before) / std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  auto ns = kestrune::bench::run_alternating(
      argc, argv, {{kSealAlone, seal_alone}, {kPush, xor_push}, {kMemcpy, plain_memcpy}});

  // The road in alternating rounds, so a busy machine slows both alike.
  std::vector<double> off;
  std::vector<double> with_xor;
  std::vector<double> no_session;
  for (int round = 0; round < kRoadRounds; ++round) {
    off.push_back(road_rate(0));
    with_xor.push_back(road_rate(200));
    no_session.push_back(road_rate(0, false));
  }
  if (const double pps = median(no_session); pps > 0) ns[kRoadNoSession] = 1e9 / pps;
  const double off_pps = median(off);
  const double xor_pps = median(with_xor);
  if (off_pps > 0) ns[kRoad0] = 1e9 / off_pps;
  if (xor_pps > 0) ns[kRoadXor] = 1e9 / xor_pps;

  std::printf("\n%zu-byte RTP datagrams (medians):\n", kDatagram);
  for (const char* name : {kSealAlone, kRoad0, kRoadXor, kRoadNoSession, kPush, kMemcpy}) {
    auto it = ns.find(name);
    if (it == ns.end()) {
      std::printf("  %-44s not measured\n", name);
      continue;
    }
    const double pps = 1e9 / it->second;
    std::printf("  %-44s %12.0f packets/s %9.1f Mbit/s %8.0f ns each\n", name, pps, pps * kDatagram * 8 / 1e6,
                it->second);
  }
  kestrune::bench::print_ratios(
      {{"road at parity 0 vs sealing alone", kSealAlone, kRoad0, 0.60},
       {"road with XOR at 200 per mille vs parity 0, per media packet", kRoad0, kRoadXor, 1.0 / 1.15},
       {"XorParity::push vs memcpy of the packet", kMemcpy, kPush, 1.0 / 3.0}},
      ns);
  return 0;
}
