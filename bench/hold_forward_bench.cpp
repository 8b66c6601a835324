// The hold task's media path: 1200-byte RTP payloads classified, tracked,
// cached and forwarded with one awaited UDP send each, side by side with bare
// awaited sends of the same datagrams on the same socket (target: at least
// 70 % of the bare rate). Without a target: the loss tracker per packet in
// order and with gaps, and XOR repair per group beside a memcpy of the same
// bytes.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <vector>

#include "app/play/hold/media.hpp"
#include "app/play/hold/repair.hpp"
#include "bench/support/reporters.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::app::play::hold;
namespace asio = boost::asio;
using asio::ip::udp;

// Length of the RTP packet itself; payload() puts one kind byte in front, so a batch entry is 1201
// bytes long.
constexpr std::size_t kPacket = 1200;
// Packets per benchmark iteration. A batch holds 256 * 1200 = 307200 payload bytes, well under the
// 8 MiB receive buffer that Sink asks for, and it is drained before the next batch.
constexpr int kBatch = 256;

// Layout: the kind at 0, then the RTP header from 1 on, with version 2 (0x80), payload type 96
// with the marker clear, the sequence number at 3 and the timestamp at 5, both big-endian.
// Everything after that stays 0x5A.
Bytes payload(std::uint8_t kind, std::uint16_t seq, std::uint32_t ts, std::size_t size) {
  Bytes p(size + 1, 0x5A);
  p[0] = kind;
  p[1] = 0x80;
  p[2] = 96;
  store_be(p, 3, seq);
  store_be(p, 5, ts);
  return p;
}

// A socket that takes what is sent, drained so the kernel never drops.
struct Sink {
  asio::io_context& ctx;
  udp::socket socket;
  // Larger than any datagram sent here, so a receive never cuts one short.
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2048);
  // Port 0 lets the system pick a free port; the forwarding benchmarks read it back through
  // local_endpoint().
  explicit Sink(asio::io_context& c) : ctx(c), socket(c, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    socket.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  }
  // Called after ctx.run() has returned, when the batch's sends are finished. Each receive takes
  // one datagram, and the loop ends once nothing is queued.
  void drain() {
    boost::system::error_code ec;
    socket.non_blocking(true);
    while (socket.available(ec) > 0 && !ec) socket.receive(asio::buffer(buf), 0, ec);
  }
};

core::adapt::RateController controller() {
  core::adapt::RateSettings s;
  s.width = 1920;
  s.height = 1080;
  s.fps = 60;
  s.max_kbps = 20000;
  return core::adapt::RateController(s);
}

void forward_ours(benchmark::State& state) {
  asio::io_context ctx;
  Sink sink(ctx);
  // Nothing advances this clock, so env.now, taken once below, stays in step with it for the whole
  // run.
  core::runtime::ManualClock clock;
  auto rate = controller();
  MediaForwarder fwd = make_forwarder(bind_forward_socket(ctx.get_executor()), sink.socket.local_endpoint().port(), 9);
  MediaEnv env{&clock, clock.now(), true, &rate, nullptr};
  std::vector<Bytes> batch;
  for (int i = 0; i < kBatch; ++i) batch.push_back(payload(1, 0, 0, kPacket));
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  for (auto _ : state) {
    for (auto& p : batch) {
      // Numbers carry on across batches, so the tracker sees one continuous stream instead of the
      // same 256 packets again. After 256 batches the 16-bit counter wraps to 0, as RTP numbers
      // do.
      store_be(p, 3, seq++);
      // seq is already incremented here, so packets 0 to 6 carry timestamp 0 and packets 7 to 14
      // carry 1500. The wrap keeps the rhythm, since 65536 is a multiple of 8.
      if (seq % 8 == 0) ts += 1500;
      store_be(p, 5, ts);
    }
    // This only queues the coroutine; the sends happen inside ctx.run(). The captured references
    // hold because run() returns before the batch is touched again.
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (const auto& p : batch) co_await handle_media(fwd, env, p);
    }, asio::detached);
    // run() leaves the context stopped when it runs out of work; without restart() the next
    // batch's run() would return at once and send nothing.
    ctx.restart();
    ctx.run();
    sink.drain();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kPacket));
}

void forward_bare(benchmark::State& state) {
  asio::io_context ctx;
  Sink sink(ctx);
  auto socket = bind_forward_socket(ctx.get_executor());
  const udp::endpoint dest = sink.socket.local_endpoint();
  std::vector<Bytes> batch;
  for (int i = 0; i < kBatch; ++i) batch.push_back(payload(1, static_cast<std::uint16_t>(i), 0, kPacket));
  for (auto _ : state) {
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (const auto& p : batch) {
        boost::system::error_code ec;
        // Skips the kind byte, so the datagram is the 1200-byte RTP packet alone. A send error
        // lands in ec instead of throwing, and the batch goes on.
        co_await socket->async_send_to(asio::buffer(p.data() + 1, p.size() - 1), dest,
                                       asio::redirect_error(asio::use_awaitable, ec));
      }
    }, asio::detached);
    ctx.restart();
    ctx.run();
    sink.drain();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kPacket));
}

// Per packet: in order (every number the next), or with a gap of 3 every 50.
void tracker(benchmark::State& state) {
  const bool gaps = state.range(0) != 0;
  RepairState r;
  std::uint16_t seq = 0;
  const MonoTime now{};
  for (auto _ : state) {
    // The test looks at the previous number: after 50 comes 54, which leaves out 51, 52 and 53.
    seq = static_cast<std::uint16_t>(seq + ((gaps && seq % 50 == 0) ? 4 : 1));
    auto out = LossTracker::on_video_seq(r, seq, true, now);
    benchmark::DoNotOptimize(out);
    // The skipped numbers never arrive later, so the list is emptied past 256 entries to keep a
    // long run from measuring an ever larger one.
    if (r.missing.size() > 256) r.missing.clear();
  }
}

// The kind byte is cut off, because parity is computed over the RTP packets alone. Numbers run
// from 1000 to 1000 + n - 1.
std::vector<Bytes> group_of(int n) {
  std::vector<Bytes> g;
  for (int i = 0; i < n; ++i) {
    Bytes p = payload(1, static_cast<std::uint16_t>(1000 + i), 0, kPacket);
    g.emplace_back(p.begin() + 1, p.end());
  }
  return g;
}

// Parity body: first sequence number at 0, packet count at 2, XOR of the lengths at 3, XOR of the
// packet bytes from 5. No packet may be longer than kPacket, or the inner loop would write past
// the body.
Bytes xor_body_of(const std::vector<Bytes>& g) {
  Bytes body(5 + kPacket, 0);
  store_be(body, 0, std::uint16_t{1000});
  body[2] = static_cast<std::uint8_t>(g.size());
  std::uint16_t len = 0;
  for (const auto& p : g) {
    // Four lengths of 1200 XOR to 0; XORing that with the three surviving lengths gives 1200
    // again, the length of the lost packet.
    len ^= static_cast<std::uint16_t>(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) body[5 + i] ^= p[i];
  }
  store_be(body, 3, len);
  return body;
}

// Groups of n with their second packet lost, each rebuilt from its parity;
// the caches are filled outside the timing.
void xor_ours(benchmark::State& state) {
  constexpr int kGroups = 32;
  const int n = static_cast<int>(state.range(0));
  const auto g = group_of(n);
  const Bytes body = xor_body_of(g);
  std::vector<RepairState> states(kGroups);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& r : states) {
      // Drops what the last round left behind, so every timed repair starts from a freshly filled
      // cache that lacks packet 1001. One parity can restore just one missing packet.
      r.receiver.reset();
      for (int i = 0; i < n; ++i)
        if (i != 1) r.on_video(static_cast<std::uint16_t>(1000 + i), g[static_cast<std::size_t>(i)]);
    }
    state.ResumeTiming();
    for (auto& r : states) {
      auto p = xor_repair(r, body);
      benchmark::DoNotOptimize(p);
    }
  }
  state.SetItemsProcessed(state.iterations() * kGroups);
  // Counts all n packets of a group, not just the rebuilt one, so the byte rate compares directly
  // with xor_memcpy.
  state.SetBytesProcessed(state.iterations() * kGroups * n * static_cast<std::int64_t>(kPacket));
}

void xor_memcpy(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto g = group_of(n);
  constexpr int kGroups = 32;
  Bytes out(kPacket);
  for (auto _ : state) {
    for (int j = 0; j < kGroups; ++j) {
      // Each copy overwrites the last; the two calls below keep the compiler from dropping the
      // copies as unused.
      for (const auto& p : g) std::memcpy(out.data(), p.data(), p.size());
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kGroups);
  state.SetBytesProcessed(state.iterations() * kGroups * n * static_cast<std::int64_t>(kPacket));
}

// main() finds these two results by name, so a changed name must be changed there too.
BENCHMARK(forward_ours)->Name("forward 1200-byte RTP/hold media path");
BENCHMARK(forward_bare)->Name("forward 1200-byte RTP/bare awaited send");
BENCHMARK(tracker)->Name("LossTracker::on_video_seq in order")->Arg(0);
BENCHMARK(tracker)->Name("LossTracker::on_video_seq with gaps")->Arg(1);
BENCHMARK(xor_ours)->Name("xor_repair group/ours")->Arg(4)->Arg(8)->Arg(16);
BENCHMARK(xor_memcpy)->Name("xor_repair group/memcpy")->Arg(4)->Arg(8)->Arg(16);

}  // namespace

int main(int argc, char** argv) {
  return kestrune::bench::run_with_ratios(
      argc, argv,
      {
          {"hold media path against bare sends", "forward 1200-byte RTP/bare awaited send",
           "forward 1200-byte RTP/hold media path", 0.7},
      });
}
