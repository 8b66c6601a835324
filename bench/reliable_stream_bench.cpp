// Two forward streams pushing bytes both ways over the simulated link, in
// one run:
//  (a) the throughput they reach in simulated time at a round trip of 20 ms,
//      at 0 and 1 % loss, against the window's ceiling 512 × 1191 bytes per
//      round trip (target: 0.8 of it without loss);
//  (b) their wall-clock cost per MiB against the same bytes cut into
//      1191-byte messages and moved through the same in-memory link without
//      a stream (at most a window of 512 messages on the way, released as
//      they arrive), target at most 4 times the yardstick;
//  (c) one acknowledgement with 512 segments in flight and 16 sacks against
//      one with 64 in flight (linear, not quadratic: at most 12 times).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-core/forward/reliable_stream.hpp"
#include "kestrune-core/service/wire/term_fwd_msgs.hpp"
#include "kestrune-core/tests/forward/stream_link.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::core::forward;
using core::service::wire::kStreamSegmentMaxBytes;

constexpr std::uint64_t kRttMs = 20;
constexpr std::size_t kSimulatedBytes = 64u << 20;  // each way
constexpr std::size_t kCpuBytes = 4u << 20;         // each way, per iteration
constexpr std::uint32_t kYardstickWindow = 512;

constexpr const char* kStreams = "streams/2x4MiB";
constexpr const char* kMessages = "messages/2x4MiB";
constexpr const char* kAck512 = "on_ack/512_in_flight";
constexpr const char* kAck64 = "on_ack/64_in_flight";

testing::LinkShape link_with(double loss) { return {loss, 0.0, kRttMs / 2, kRttMs / 2}; }

testing::PairOptions pair_options(double loss) {
  testing::PairOptions o;
  o.params = kForwardStream;
  o.link = link_with(loss);
  o.seed = 5;
  o.max_chunk = 65'536;
  return o;
}

const Bytes& source(int which) {
  static const Bytes a = testing::random_bytes(kCpuBytes, 101);
  static const Bytes b = testing::random_bytes(kCpuBytes, 102);
  return which == 0 ? a : b;
}

// ---------------------------------------------------------------- (a) simulated time

struct Simulated {
  bool finished = false;
  std::uint64_t last_byte_ms = 0;
  std::uint64_t retransmissions = 0;
  std::uint64_t segments = 0;
};

Simulated simulate(double loss) {
  const Bytes a = testing::random_bytes(kSimulatedBytes, 1);
  const Bytes b = testing::random_bytes(kSimulatedBytes, 2);
  testing::StreamPair pair(a, b, pair_options(loss));
  Simulated r;
  r.finished = pair.run();
  r.last_byte_ms = std::max(pair.a().all_received_at.value_or(pair.now()), pair.b().all_received_at.value_or(pair.now()));
  r.retransmissions = pair.a().retransmissions + pair.b().retransmissions;
  r.segments = pair.a().segments_sent + pair.b().segments_sent;
  return r;
}

// ---------------------------------------------------------------- (b) wall-clock cost

void streams(benchmark::State& state) {
  for (auto _ : state) {
    testing::StreamPair pair(source(0), source(1), pair_options(0));
    if (!pair.run() || pair.a().received != kCpuBytes || pair.b().received != kCpuBytes) {
      state.SkipWithError("the streams did not deliver everything");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kCpuBytes));
}

// One direction of the yardstick: cuts, sends within the window, checks what arrives.
struct MessageFlow {
  ByteView from;
  std::size_t sent = 0;
  std::size_t received = 0;
  std::uint32_t on_the_way = 0;
  std::uint32_t seq = 0;
  bool corrupt = false;

  void send(std::uint64_t now, testing::LossyLink<StreamOutput>& link) {
    while (on_the_way < kYardstickWindow && sent < from.size()) {
      const std::size_t n = std::min(kStreamSegmentMaxBytes, from.size() - sent);
      link.send(now, output::Data{seq++, Bytes(from.begin() + static_cast<std::ptrdiff_t>(sent),
                                               from.begin() + static_cast<std::ptrdiff_t>(sent + n))});
      sent += n;
      ++on_the_way;
    }
  }
  void take(const StreamOutput& m) {
    const auto& d = std::get<output::Data>(m);
    if (std::memcmp(d.data.data(), from.data() + received, d.data.size()) != 0) corrupt = true;
    received += d.data.size();
    --on_the_way;
  }
};

void messages(benchmark::State& state) {
  for (auto _ : state) {
    testing::LossyLink<StreamOutput> to_b(link_with(0), 11);
    testing::LossyLink<StreamOutput> to_a(link_with(0), 12);
    MessageFlow ab{source(0)};
    MessageFlow ba{source(1)};
    std::uint64_t now = 0;
    while (ab.received < kCpuBytes || ba.received < kCpuBytes) {
      to_b.deliver_due(now, [&](StreamOutput m) { ab.take(m); });
      to_a.deliver_due(now, [&](StreamOutput m) { ba.take(m); });
      ab.send(now, to_b);
      ba.send(now, to_a);
      now = std::min(to_b.next_arrival().value_or(UINT64_MAX), to_a.next_arrival().value_or(UINT64_MAX));
    }
    if (ab.corrupt || ba.corrupt) state.SkipWithError("a message arrived changed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kCpuBytes));
}

// ---------------------------------------------------------------- (c) one acknowledgement

// A stream grown to a congestion window of 512 with `in_flight` segments out.
ReliableStream with_in_flight(std::uint32_t in_flight) {
  ReliableStream s = ReliableStream::make(0, kForwardStream, false);
  const Bytes chunk(kStreamSegmentMaxBytes, 0x33);
  const auto offer_segments = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) s.offer(chunk);
  };
  offer_segments(32 + 64 + 128 + 256);
  std::uint64_t now = 0;
  for (int round = 0; round < 4; ++round) {
    s.on_timer(now);
    now += kRttMs;
    s.on_ack(s.snd_nxt(), {}, 512, now);
  }
  offer_segments(in_flight);
  s.on_timer(now);
  return s;
}

template <std::uint32_t InFlight>
void one_ack(benchmark::State& state) {
  ReliableStream s = with_in_flight(InFlight);
  if (s.in_flight_count() != InFlight) {
    state.SkipWithError("the stream did not reach its flight size");
    return;
  }
  // The 16 highest held out of order: every entry below them is a candidate for marking.
  std::vector<std::uint32_t> sack;
  for (std::uint32_t i = 0; i < 16; ++i) sack.push_back(s.snd_nxt() - 16 + i);
  const std::uint32_t ack = s.snd_una();
  const std::uint64_t now = 1000;
  for (auto _ : state) {
    s.on_ack(ack, sack, 512, now);
    benchmark::DoNotOptimize(s.cwnd());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, double> figures;
  std::printf("simulated: two forward streams, %zu MiB each way, round trip %llu ms\n", kSimulatedBytes >> 20,
              static_cast<unsigned long long>(kRttMs));
  const double ceiling_bytes_per_ms = 512.0 * kStreamSegmentMaxBytes / static_cast<double>(kRttMs);
  const double ceiling_ms = static_cast<double>(kSimulatedBytes) / ceiling_bytes_per_ms;
  for (const auto& [loss, name] : {std::pair{0.0, "0%"}, std::pair{0.01, "1%"}}) {
    const Simulated r = simulate(loss);
    const double achieved = static_cast<double>(kSimulatedBytes) / static_cast<double>(r.last_byte_ms);
    std::printf("  loss %-3s %s in %llu ms: %.1f MB/s of a %.1f MB/s ceiling, %llu of %llu segments resent\n", name,
                r.finished ? "finished" : "DID NOT FINISH", static_cast<unsigned long long>(r.last_byte_ms),
                achieved / 1e3, ceiling_bytes_per_ms / 1e3, static_cast<unsigned long long>(r.retransmissions),
                static_cast<unsigned long long>(r.segments));
    // As "times": the ceiling's time for the bytes against the streams' time.
    figures[std::string("ceiling/") + name] = ceiling_ms;
    if (r.finished) figures[std::string("streams/") + name] = static_cast<double>(r.last_byte_ms);
  }

  auto medians = kestrune::bench::run_alternating(
      argc, argv,
      {{kStreams, streams}, {kMessages, messages}, {kAck512, one_ack<512>}, {kAck64, one_ack<64>}});
  const auto per_mib = [&](const char* name) {
    const auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second / 1e6 / (2.0 * (kCpuBytes >> 20));
  };
  std::printf("\nwall clock per MiB: streams %.2f ms, bare messages %.2f ms\n", per_mib(kStreams), per_mib(kMessages));
  const auto ns = [&](const char* name) {
    const auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  std::printf("one acknowledgement with 16 sacks: %.0f ns at 512 in flight, %.0f ns at 64\n", ns(kAck512),
              ns(kAck64));
  figures.insert(medians.begin(), medians.end());

  kestrune::bench::print_ratios(
      {{"forward streams vs window ceiling, RTT 20 ms, 0% loss", "ceiling/0%", "streams/0%", 0.8},
       {"forward streams vs window ceiling, RTT 20 ms, 1% loss", "ceiling/1%", "streams/1%", 0},
       {"streams vs bare 1191-byte messages, time per MiB", kMessages, kStreams, 0.25},
       {"on_ack 512 in flight vs 64 in flight, 16 sacks", kAck64, kAck512, 1.0 / 12}},
      figures);
  return 0;
}
