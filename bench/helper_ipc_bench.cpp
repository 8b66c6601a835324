// Desktop-helper frames over Unix stream sockets.
//
// FramedPointer: write_frame plus read_frame of one "pointer" request (encode,
// length, send; length, payload, decode) on a connected pipe, side by side
// with plain socket calls moving the same frame bytes on a socket pair:
// RawPointer reads them with one recv, RawLengthThenPayload the way any
// reader of length-prefixed frames without read-ahead must, the length and
// then the payload. The frames must reach at least 80% of the raw rate.
// FramedBytes is the same frame through write_payload and read_payload
// (no JSON), which tells the framing's share from the messages' share;
// PointerJson is the message's encode and decode alone, without a pipe.
//
// WakeUp: a reader waiting in read_frame and a writer that sends one frame
// at a time; how long after the send the reader has the request (p50 / p99 /
// max). Readers wait in poll, so this is microseconds, not the 5 ms slice.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-desktop-helper/pipe/pipe.hpp"
#include "platform/thread.hpp"

namespace {

using namespace kestrune;
namespace dh = kestrune::desktop_helper;
using namespace std::chrono_literals;

constexpr std::string_view kName = "\\\\.\\pipe\\Kestrune.Desktop.Bench";
const dh::Request kPointer = dh::Request::Pointer{0.4321, 0.8765};

struct PipePair {
  std::filesystem::path folder;
  std::unique_ptr<platform::PipeSystem> pipes;
  dh::pipe::Pipe server;
  dh::pipe::Pipe client;

  PipePair() {
    char tmpl[] = "/tmp/kr-bench-XXXXXX";
    folder = ::mkdtemp(tmpl);
    pipes = platform::unix_pipes(folder / "svc");
    server = std::move(dh::pipe::create_instance(*pipes, kName, true)).value();
    client = std::move(pipes->connect(kName)).value();
    if (!dh::pipe::poll_connect(*server).value()) std::abort();
  }
  ~PipePair() {
    client.reset();
    server.reset();
    std::filesystem::remove_all(folder);
  }
};

Bytes frame_bytes() {
  const std::string payload = kPointer.encode();
  // Sized once and filled in place (an insert after a 4-byte start draws a
  // false bounds warning from GCC 12).
  Bytes f(dh::pipe::kLengthBytes + payload.size(), 0);
  f[0] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + dh::pipe::kLengthBytes);
  return f;
}

void FramedPointer(benchmark::State& state) {
  PipePair p;
  for (auto _ : state) {
    if (!dh::pipe::write_frame(*p.client, kPointer)) state.SkipWithError("write failed");
    auto r = dh::pipe::read_frame<dh::Request>(*p.server, 5s);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void FramedBytes(benchmark::State& state) {
  PipePair p;
  const std::string payload = kPointer.encode();
  dh::pipe::FrameBuffer buffer;
  for (auto _ : state) {
    if (!dh::pipe::write_payload(*p.client, payload)) state.SkipWithError("write failed");
    auto r = dh::pipe::read_payload(*p.server, buffer, 5s);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The messages' share alone: the payload written and read back, no pipe.
void PointerJson(benchmark::State& state) {
  for (auto _ : state) {
    const std::string payload = kPointer.encode();
    auto r = dh::Request::decode(payload);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// `pieces`: the byte counts each recv asks for, in order.
void raw_frames(benchmark::State& state, const std::vector<std::size_t>& pieces) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  const Bytes frame = frame_bytes();
  std::array<std::uint8_t, dh::pipe::kLengthBytes + dh::pipe::kMaxFrameBytes> in{};
  for (auto _ : state) {
    if (::send(fds[0], frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      state.SkipWithError("send failed");
    }
    std::size_t got = 0;
    for (std::size_t piece : pieces) {
      const std::size_t end = got + piece;
      while (got < end) {
        const ssize_t n = ::recv(fds[1], in.data() + got, end - got, 0);
        if (n <= 0) {
          state.SkipWithError("recv failed");
          break;
        }
        got += static_cast<std::size_t>(n);
      }
    }
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fds[0]);
  ::close(fds[1]);
}

void RawPointer(benchmark::State& state) { raw_frames(state, {frame_bytes().size()}); }

void RawLengthThenPayload(benchmark::State& state) {
  raw_frames(state, {dh::pipe::kLengthBytes, frame_bytes().size() - dh::pipe::kLengthBytes});
}

double percentile_us(std::vector<platform::MonoClock::duration> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::micro>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))])
      .count();
}

void WakeUp(benchmark::State& state) {
  constexpr int kFrames = 2000;
  for (auto _ : state) {
    PipePair p;
    std::vector<platform::MonoTime> sent(kFrames);
    std::vector<platform::MonoClock::duration> delay;
    delay.reserve(kFrames);
    std::atomic<int> taken{0};
    std::thread reader([&] {
      for (int i = 0; i < kFrames; ++i) {
        auto r = dh::pipe::read_frame<dh::Request>(*p.server, 20s);
        const auto now = platform::MonoClock::now();
        if (!r) return;
        delay.push_back(now - sent[static_cast<std::size_t>(i)]);
        taken.store(i + 1, std::memory_order_release);
      }
    });
    for (int i = 0; i < kFrames; ++i) {
      // Give the reader time to settle into its wait, so every frame wakes it.
      platform::sleep_until(platform::MonoClock::now() + 300us);
      sent[static_cast<std::size_t>(i)] = platform::MonoClock::now();
      if (!dh::pipe::write_frame(*p.client, kPointer)) break;
      while (taken.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    }
    reader.join();
    state.counters["frames"] = static_cast<double>(delay.size());
    state.counters["wake_p50_us"] = percentile_us(delay, 0.50);
    state.counters["wake_p99_us"] = percentile_us(delay, 0.99);
    state.counters["wake_max_us"] = percentile_us(delay, 1.0);
  }
}

constexpr const char* kFramed = "FramedPointer";
constexpr const char* kRawOne = "RawPointer";
constexpr const char* kRawTwo = "RawLengthThenPayload";
constexpr const char* kBytes = "FramedBytes";
constexpr const char* kJson = "PointerJson";

BENCHMARK(WakeUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Alternating rounds, so a busy machine slows all three alike.
  const auto medians = kestrune::bench::run_alternating(
      argc, argv,
      {{kRawOne, RawPointer}, {kRawTwo, RawLengthThenPayload}, {kBytes, FramedBytes}, {kFramed, FramedPointer},
       {kJson, PointerJson}});
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double framed = median(kFramed);
  const double one = median(kRawOne);
  const double two = median(kRawTwo);
  const double bytes = median(kBytes);
  if (framed > 0 && one > 0 && two > 0 && bytes > 0) {
    std::printf("\n\"pointer\" request frames (medians):\n");
    std::printf("  write_frame + read_frame        %9.0f frames/s (%.0f ns each)\n", 1e9 / framed, framed);
    std::printf("  the same frames without JSON    %9.0f frames/s (%.0f ns each)\n", 1e9 / bytes, bytes);
    if (const double json = median(kJson); json > 0) {
      std::printf("  encode + decode alone, no pipe  %9.0f messages/s (%.0f ns each)\n", 1e9 / json, json);
    }
    std::printf("  raw send, recv length + payload %9.0f frames/s (%.0f ns each)\n", 1e9 / two, two);
    std::printf("  raw send, one recv              %9.0f frames/s (%.0f ns each)\n", 1e9 / one, one);
    // Where the target stands: what the messages cost between the frames'
    // system calls, beside what 80 % of the raw rate leaves them.
    std::printf("  the messages' share in the loop %9.0f ns (frames less the same frames without JSON)\n",
                framed - bytes);
    std::printf("  what the 0.80x target leaves    %9.0f ns (raw / 0.80 less the frames without JSON)\n",
                two / 0.80 - bytes);
  }
  // At least 80 % of the raw length + payload reads.
  kestrune::bench::print_ratios({{"frames vs raw length + payload reads", kRawTwo, kFramed, 0.80},
                                 {"frames vs raw one recv", kRawOne, kFramed, 0.0},
                                 {"framing alone vs raw length + payload reads", kRawTwo, kBytes, 0.0}},
                                medians);
  return 0;
}
