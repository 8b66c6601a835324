// Host sound capture.
//
// LoopbackCapture / RawRecordLoop: a private PulseAudio server plays a 1 kHz
// tone into a 48 kHz float stereo null sink; its sound is captured into a
// pipe for KESTRUNE_BENCH_SECONDS of audio (default 5), once through
// loopback::capture and once by a plain libpulse record loop (event driven,
// no polling) writing the same kind of pipe. The time of an iteration is the
// process's CPU time per second of audio captured (from the tone's first
// piece on, so the connection's set-up is not counted), so the ratio line says
// how our capture's cost compares with the raw loop's (target 0.8: ours at
// most 1.25 times its time). Both also report how long after its place in
// the timeline each piece reached the pipe, beyond the quickest piece of the
// run (p50 / p99 / max, ms): the delay added between the server and the pipe,
// counted from the first piece of the tone.
//
// ProcessLoopbackCapture: the same tone comes from two players (1000 and
// 1500 Hz) under one shell, and the host's capture of that shell's sound
// (one record stream per player, mixed by us) runs as the stream runs it;
// its ratio against the raw loop's whole-monitor record (target 0.4: ours at
// most 2.5 times its time).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/reporters.hpp"
#include "common/testing/child.hpp"
#include "common/testing/process.hpp"
#include "common/testing/pulse_server.hpp"
#include "app/host/host_audio.hpp"
#include "kestrune-core/audio/loopback.hpp"
#include "platform/descriptor.hpp"
#include "platform/signals.hpp"

namespace {

using namespace kestrune;
namespace loopback = kestrune::core::audio::loopback;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrameBytes = 8;  // float stereo

int bench_seconds() {
  const char* v = std::getenv("KESTRUNE_BENCH_SECONDS");
  const int s = v ? std::atoi(v) : 5;
  return s > 0 ? s : 5;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The sound server and the tone, for the whole run.
struct Stage {
  Stage()
      : server(kestrune::testing::scratch_dir("bench-audio"),
               {{"speakers", "rate=48000 format=float32le channels=2", "Speakers"}}) {
    if (!server.running()) return;
    if (!kestrune::testing::have_program("ffmpeg")) return;
    const auto player = [](int hz) {
      return "ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i sine=frequency=" + std::to_string(hz) +
             ":sample_rate=48000 -ac 2 -f pulse -device speakers tone" + std::to_string(hz);
    };
    // Two players under one shell: two inputs of one process tree.
    tone = kestrune::testing::Child::spawn({"sh", "-c", player(1000) + " & " + player(1500) + " & wait"}, {},
                                           kestrune::testing::scratch_dir("bench-audio-tone") + "/ffmpeg.log");
  }
  std::string why_not() const {
    if (!server.running()) return "no sound server: " + server.error();
    if (!tone.running()) return "ffmpeg cannot play the tone";
    return {};
  }
  kestrune::testing::PulseServer server;
  kestrune::testing::Child tone;
};

Stage& stage() {
  static Stage s;
  return s;
}

// Reads `bytes` of sound from the pipe, noting when each piece arrived,
// then closes it. The count starts with the first piece that carries the
// tone: a null sink that was rendering ahead for its player sends a new
// listener nothing for a while, which the capture fills with silence.
struct Reading {
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;  // bytes so far, when
  double cpu_at_first = 0;  // the process's CPU time when the tone arrived
};

Reading read_pipe(platform::OwnedFd read, std::size_t bytes) {
  Reading r;
  std::vector<std::uint8_t> buf(65536);
  std::size_t total = 0;
  bool sounding = false;
  while (total < bytes) {
    const ssize_t n = ::read(read.get(), buf.data(), buf.size());
    if (n <= 0) break;
    if (!sounding) {
      sounding = std::any_of(buf.begin(), buf.begin() + n, [](std::uint8_t b) { return b != 0; });
      if (!sounding) continue;
      r.cpu_at_first = process_cpu_seconds();
    }
    total += static_cast<std::size_t>(n);
    r.arrivals.emplace_back(total, Clock::now());
  }
  return r;
}

// How late each piece came against its place in the timeline, beyond the
// earliest one; milliseconds, sorted.
std::vector<double> lateness_ms(const Reading& r) {
  std::vector<double> offsets;
  for (const auto& [bytes, at] : r.arrivals) {
    const double audio_s = static_cast<double>(bytes / kFrameBytes) / kRate;
    offsets.push_back(std::chrono::duration<double>(at.time_since_epoch()).count() - audio_s);
  }
  if (offsets.empty()) return offsets;
  const double best = *std::min_element(offsets.begin(), offsets.end());
  for (auto& o : offsets) o = (o - best) * 1000.0;
  std::sort(offsets.begin(), offsets.end());
  return offsets;
}

double at(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const Reading& r, double cpu_s, double audio_s) {
  const auto late = lateness_ms(r);
  state.SetIterationTime(cpu_s / audio_s);
  state.counters["cpu_ms_per_audio_s"] = cpu_s / audio_s * 1000.0;
  state.counters["delay_p50_ms"] = at(late, 0.50);
  state.counters["delay_p99_ms"] = at(late, 0.99);
  state.counters["delay_max_ms"] = at(late, 1.0);
}

// A plain record loop on libpulse: the server's fragments are written to the
// pipe as they arrive.
struct RawLoop {
  int fd = -1;
  pa_mainloop* ml = nullptr;
  bool failed = false;

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<RawLoop*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      static const std::vector<std::uint8_t> zeros(1 << 16, 0);
      const auto* p = data ? static_cast<const std::uint8_t*>(data) : zeros.data();
      std::size_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(self->fd, p + (data ? done : 0), std::min(n - done, zeros.size()));
        if (w <= 0) {
          self->failed = true;
          pa_mainloop_quit(self->ml, 0);
          pa_stream_drop(s);
          return;
        }
        done += static_cast<std::size_t>(w);
      }
      pa_stream_drop(s);
    }
  }

  bool run(int out_fd) {
    fd = out_fd;
    ml = pa_mainloop_new();
    pa_context* c = pa_context_new(pa_mainloop_get_api(ml), "raw");
    bool ok = pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ok && pa_context_get_state(c) != PA_CONTEXT_READY) {
      ok = PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && pa_mainloop_iterate(ml, 1, nullptr) >= 0;
    }
    pa_stream* s = nullptr;
    if (ok) {
      const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kRate, 2};
      s = pa_stream_new(c, "raw record", &ss, nullptr);
      pa_buffer_attr attr{};
      attr.maxlength = kRate / 10 * kFrameBytes;
      attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize = kRate / 200 * kFrameBytes;
      pa_stream_set_read_callback(s, &RawLoop::on_read, this);
      ok = pa_stream_connect_record(s, "speakers.monitor", &attr, PA_STREAM_ADJUST_LATENCY) >= 0;
    }
    while (ok && !failed && pa_mainloop_iterate(ml, 1, nullptr) >= 0) {
      if (pa_stream_get_state(s) == PA_STREAM_FAILED) ok = false;
    }
    if (s) {
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
    pa_context_disconnect(c);
    pa_context_unref(c);
    pa_mainloop_free(ml);
    return ok;
  }
};

// One capture per iteration: `capture` writes into the pipe's write end
// until the reader has had its seconds of sound and closed its end; it
// answers whether it ended as it should.
template <class Capture>
void measure(benchmark::State& state, Capture capture) {
  if (auto why = stage().why_not(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const double audio_s = bench_seconds();
  const auto bytes = static_cast<std::size_t>(audio_s * kRate) * kFrameBytes;
  for (auto _ : state) {
    auto pipe = platform::make_pipe();
    if (!pipe) {
      state.SkipWithError("no pipe");
      return;
    }
    bool ok = false;
    std::thread writer([&, w = std::move(pipe->write)]() mutable { ok = capture(std::move(w)); });
    Reading r = read_pipe(std::move(pipe->read), bytes);
    writer.join();
    const double cpu = process_cpu_seconds() - r.cpu_at_first;
    if (r.arrivals.empty() || r.arrivals.back().first < bytes) {
      state.SkipWithError("the capture ended early");
      return;
    }
    if (!ok) {
      state.SkipWithError("the capture did not end as it should");
      return;
    }
    report(state, r, cpu, audio_s);
  }
}

void LoopbackCapture(benchmark::State& state) {
  measure(state, [](platform::OwnedFd w) {
    const auto outcome =
        loopback::capture(std::move(w), std::nullopt, loopback::MixFormat{kRate, 2, loopback::SampleFormat::F32le});
    return std::holds_alternative<loopback::Stopped>(outcome);
  });
}

void ProcessLoopbackCapture(benchmark::State& state) {
  measure(state, [](platform::OwnedFd w) {
    kestrune::app::host::handlers::process_loopback_thread(std::move(w),
                                                           static_cast<std::uint32_t>(stage().tone.pid()));
    return true;
  });
}

void RawRecordLoop(benchmark::State& state) {
  measure(state, [](platform::OwnedFd w) {
    RawLoop raw;
    return raw.run(w.get());
  });
}

BENCHMARK(RawRecordLoop)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LoopbackCapture)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessLoopbackCapture)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kestrune::platform::ignore_sigpipe();
  return kestrune::bench::run_with_ratios(
      argc, argv,
      {{"loopback capture CPU", "RawRecordLoop", "LoopbackCapture", 0.8},
       {"per-application capture CPU (two inputs)", "RawRecordLoop", "ProcessLoopbackCapture", 0.4}});
}
