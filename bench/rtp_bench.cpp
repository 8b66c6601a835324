// RTP out and in.
//
// SendStream: a 20 Mbit/s 1080p60 H.264 stream (varying frame sizes, a large
// key frame every two seconds) packetised, paced and sent to a socket on
// 127.0.0.1 for KESTRUNE_BENCH_SECONDS (default 10). It runs the send thread's
// work on the benchmark thread, so that thread's CPU time is the sender's
// cost. Reports CPU per second of stream and how late each paced burst woke
// against its deadline (p50 / p99 / max).
//
// ReorderAssemble: datagrams through the reorder buffer, the assembler and
// the access-unit queue, with every tenth pair swapped; packets per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrune-capture/rtp/nal_units.hpp"
#include "kestrune-capture/rtp/packetizer.hpp"
#include "kestrune-capture/rtp/sender.hpp"
#include "kestrune-render/stream/access_unit_queue.hpp"
#include "kestrune-render/stream/assembler.hpp"
#include "kestrune-render/stream/reorder_buffer.hpp"
#include "platform/thread.hpp"
#include "platform/udp.hpp"

namespace {

using namespace kestrune;
namespace rtp = kestrune::capture::rtp;
namespace stream = kestrune::render::stream;
using namespace std::chrono_literals;

constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kKbps = 20000;

// atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all fall back to 10 seconds,
// as does an unset variable.
int bench_seconds() {
  const char* v = std::getenv("KESTRUNE_BENCH_SECONDS");
  const int s = v ? std::atoi(v) : 10;
  return s > 0 ? s : 10;
}

// Frame sizes whose mean is the stream's bitrate: a 250 KB key frame every
// 120 frames, the others spread from 10 KB to about 72 KB.
std::vector<Bytes> make_frames(std::size_t count) {
  // The fixed seed gives the same frames in each run, so results can be compared.
  std::mt19937 rng(7);
  const double mean = kKbps * 1000.0 / 8.0 / kFps;  // 41667 bytes
  const double key = 250'000;
  // What the key frame leaves for the other 119: (5,000,000 - 250,000) / 119, about 39,916 bytes.
  // The spread below has a mean of 1, so multiplying by it keeps this average.
  const double rest_mean = (mean * 120 - key) / 119;
  std::uniform_real_distribution<double> spread(0.25, 1.75);
  // Zero is left out so that no start code can appear inside the random data, and each frame stays
  // a single NAL unit when it is split.
  std::uniform_int_distribution<int> byte(1, 255);
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < count; ++i) {
    const bool is_key = i % 120 == 0;
    const auto size = static_cast<std::size_t>(is_key ? key : rest_mean * spread(rng));
    // An Annex B start code and the NAL header: 0x65 is an IDR slice, 0x41 a non-IDR one. The
    // filling below starts after these five bytes.
    Bytes au = {0, 0, 0, 1, static_cast<std::uint8_t>(is_key ? 0x65 : 0x41)};
    au.resize(au.size() + size);
    for (std::size_t k = 5; k < au.size(); ++k) au[k] = static_cast<std::uint8_t>(byte(rng));
    frames.push_back(std::move(au));
  }
  return frames;
}

// Stands in for the sender's timer: it sleeps as asked, then notes how far past the deadline the
// thread woke. A deadline that had already passed counts as late by the whole gap.
class MeasuringSleeper : public platform::Sleeper {
 public:
  void sleep_until(platform::MonoTime deadline) override {
    platform::sleep_until(deadline);
    lateness.push_back(platform::MonoClock::now() - deadline);
  }
  std::vector<platform::MonoClock::duration> lateness;
};

// Takes a copy, so sorting leaves the recorded order alone. The index is cut down, not rounded:
// 100 values at 0.99 give 98.01, index 98, and p = 1 gives the maximum.
double percentile_us(std::vector<platform::MonoClock::duration> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return std::chrono::duration<double, std::micro>(v[i]).count();
}

void SendStream(benchmark::State& state) {
  const int seconds = bench_seconds();
  const std::size_t frame_count = static_cast<std::size_t>(seconds) * kFps;
  // One cycle of 120 frames, a key frame and 119 others, is repeated for the whole run, so a
  // longer run needs no more frame memory.
  const auto frames = make_frames(120);

  // Port 0 lets the system choose a free port, which is read back below as the sender's
  // destination.
  auto sink = platform::open_udp(platform::IpFamily::V4);
  if (!sink || !(*sink)->bind({platform::IpAddress::loopback_v4(), 0})) {
    state.SkipWithError("no loopback socket");
    return;
  }
  (void)(*sink)->set_recv_buffer(4 * 1024 * 1024);
  (void)(*sink)->set_recv_timeout(20ms);
  const auto dest = *(*sink)->local_endpoint();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> received{0};
  std::thread drain([&] {
    Bytes buf(2048);
    // The receive timeout set above brings the loop back to this test when no packets come;
    // without it the join at the end could wait forever.
    while (!done) {
      if ((*sink)->recv_from(buf)) received.fetch_add(1, std::memory_order_relaxed);
    }
  });

  // Counted before the clock starts, so splitting the frames here is not charged to the sender.
  // The sum is the number of packets expected, to be held against the received counter.
  std::vector<std::uint32_t> frame_packets;
  for (const auto& au : frames) {
    frame_packets.push_back(rtp::count_packets(rtp::split_units(au, rtp::VideoCodec::H264), rtp::VideoCodec::H264));
  }

  MeasuringSleeper sleeper;
  rtp::SenderDeps deps;
  deps.timer = &sleeper;
  for (auto _ : state) {
    auto bound = rtp::RtpSender::bind(dest, rtp::VideoCodec::H264, deps);
    if (!bound) {
      state.SkipWithError("bind failed");
      // Leaves the loop but not the function, because the drain thread must still be joined;
      // destroying a joinable std::thread ends the program.
      break;
    }
    rtp::SenderState sender = std::move(bound).value();
    (void)sender.socket->set_send_timeout(rtp::kSendTimeout);
    sender.pacer.begin(platform::MonoClock::now(), kFps, std::make_shared<rtp::BitrateCell>(kKbps));
    sender.timer = &sleeper;
    (void)platform::set_current_thread_priority(platform::ThreadPriority::Highest);

    std::uint64_t packets = 0;
    std::uint64_t failed = 0;
    // This is the CPU time of this thread alone, so the drain thread's work and the time spent
    // asleep are not in it.
    const auto cpu0 = platform::current_thread_cpu_time();
    const auto t0 = platform::MonoClock::now();
    // Frame times are worked out from t0, not from the frame before, so rounding does not add up:
    // frame 1 is due at 16,666 us and frame 60 at exactly 1,000,000 us.
    for (std::size_t i = 0; i < frame_count; ++i) {
      // The encoder hands over a frame every 1/60 s.
      platform::sleep_until(t0 + std::chrono::microseconds(i * 1'000'000 / kFps));
      const Bytes& au = frames[i % frames.size()];
      packets += frame_packets[i % frames.size()];
      // H.264 over RTP uses a 90 kHz clock, so a frame at 60 per second lasts 1500 ticks. A failed
      // frame is counted and the stream goes on.
      if (!rtp::packetize(sender, au, static_cast<std::uint32_t>(i * 1500))) ++failed;
    }
    const auto cpu = platform::current_thread_cpu_time() - cpu0;
    const double stream_s = static_cast<double>(frame_count) / kFps;
    const double cpu_ms = std::chrono::duration<double, std::milli>(cpu).count();
    state.counters["cpu_ms_per_stream_s"] = cpu_ms / stream_s;
    // Milliseconds of CPU per second of stream, divided by 10, are percent of a core: 5 ms per
    // second is 0.5 %.
    state.counters["cpu_pct_of_core"] = cpu_ms / stream_s / 10.0;
    state.counters["bursts"] = static_cast<double>(sleeper.lateness.size());
    state.counters["late_p50_us"] = percentile_us(sleeper.lateness, 0.50);
    state.counters["late_p99_us"] = percentile_us(sleeper.lateness, 0.99);
    state.counters["late_max_us"] = percentile_us(sleeper.lateness, 1.0);
    state.counters["packets"] = static_cast<double>(packets);
    state.counters["failed_units"] = static_cast<double>(failed);
  }
  // Gives the drain thread time to take in what still waits in the socket. It is joined before the
  // count is read and before the socket goes away.
  std::this_thread::sleep_for(50ms);
  done = true;
  drain.join();
  state.counters["received"] = static_cast<double>(received.load());
}
// A single iteration is the entire stream. Real time is reported because the thread sleeps for
// much of it.
BENCHMARK(SendStream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Builds complete RTP datagrams ahead of the measurement: the fixed header, the packetizer's own
// header bytes, then the payload. The packets of a frame share one timestamp.
std::vector<Bytes> make_datagrams(std::size_t frames_wanted) {
  const auto frames = make_frames(frames_wanted);
  std::vector<Bytes> out;
  std::uint16_t seq = 65000;  // wraps during the run
  std::uint32_t ts = 0;
  for (const auto& au : frames) {
    const auto units = rtp::split_units(au, rtp::VideoCodec::H264);
    rtp::Packetizer p(au, units, rtp::VideoCodec::H264);
    while (auto item = p.next()) {
      Bytes d(rtp::kRtpHeaderBytes);
      rtp::write_rtp_header(d.data(), item->marker, seq++, ts, 0xABCDEF);
      auto h = item->header_bytes();
      d.insert(d.end(), h.begin(), h.end());
      d.insert(d.end(), item->payload.begin(), item->payload.end());
      out.push_back(std::move(d));
    }
    ts += 1500;
  }
  // Swaps positions 5 and 6, 15 and 16 and so on; the bound keeps i + 1 inside the list.
  for (std::size_t i = 5; i + 1 < out.size(); i += 10) std::swap(out[i], out[i + 1]);
  return out;
}

void ReorderAssemble(benchmark::State& state) {
  const auto datagrams = make_datagrams(240);
  std::uint64_t units = 0;
  for (auto _ : state) {
    // push() takes the buffers over by move, so each iteration needs new copies, and making them
    // is kept out of the time.
    state.PauseTiming();
    std::vector<Bytes> copies = datagrams;  // each datagram arrives in its own buffer
    state.ResumeTiming();
    // Built anew in each iteration, because the same sequence numbers come round again and must
    // not meet the state left by the last pass.
    stream::ReorderBuffer reorder;
    stream::AccessUnitAssembler assembler(stream::VideoCodec::H264);
    stream::AccessUnitQueue queue(nullptr);
    stream::ReadyList ready;
    // One time serves the whole pass, so reading the clock is not measured and the buffer sees no
    // time go by between datagrams.
    const auto now = platform::MonoClock::now();
    for (auto& d : copies) {
      reorder.push(std::move(d), now, 100ms, ready);
      // A push may release no packet, when one arrived early, or several, once the gap is filled.
      // The list is reused, so it is cleared after each datagram.
      for (auto& p : ready) {
        if (auto u = assembler.push(p)) queue.push(std::move(*u));
      }
      ready.clear();
      // Emptying at four units keeps the queue short; the call after the loop collects the
      // remainder, so units counts them all.
      if (queue.size() >= 4) units += queue.take_all().entries.size();
    }
    units += queue.take_all().entries.size();
  }
  // Items are datagrams, so the reported rate is packets per second, not frames.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * datagrams.size()));
  state.counters["units_per_iter"] = static_cast<double>(units) / static_cast<double>(state.iterations());
}
BENCHMARK(ReorderAssemble)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
