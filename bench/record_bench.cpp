// The recorder's costs. (a) push from four producer threads: nanoseconds per
// call and the longest call (a push never waits on the writer). (b) A 1080p60
// H.264 stream of 20 Mbit/s, made once per run by ffmpeg, fed at its own
// rate for 10 s: CPU time of the writer thread plus its ffmpeg child against
// libx264 encoding the same 10 s with the host's software encode arguments;
// target at most 0.15 of the encode. (c) 100 Mbit/s of 1200-byte RTP at real
// rate: nothing may be lost. And the transport-stream writer's MB/s.

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <thread>
#include <vector>

#include "app/recording/recorder.hpp"
#include "app/recording/ts.hpp"
#include "app/tests/recording/media_fixture.hpp"
#include "kestrune-core/pipeline/command.hpp"
#include "kestrune-render/stream/assembler.hpp"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;
namespace rec = app::recording;
namespace fixture = app::recording::fixture;
using Clock = std::chrono::steady_clock;

// The kernel adds a child to this total only once it has exited and been waited for, and the total
// only grows. Callers therefore take one reading before and one after the work and subtract.
double children_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's thread of that name.
double thread_cpu_s(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  double total = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    // The kernel ends the name with a newline and cuts it to 15 characters, so a longer name
    // passed in here would match no thread.
    std::string comm = kestrune::testing::read_file("/proc/self/task/" + tid + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    const std::string stat = kestrune::testing::read_file("/proc/self/task/" + tid + "/stat");
    // The thread name sits in parentheses and may itself hold spaces or brackets, so fields are
    // counted from the last closing bracket. Skipping two characters lands on field 3, where the
    // loop starts.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks per second, 200 + 50
    // ticks make 2.5 s. Threads that share the name are summed.
    total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(d);
  return total;
}

rec::RecorderConfig config(const std::string& dir, const std::string& stem) {
  rec::RecorderConfig c;
  c.ffmpeg = "ffmpeg";
  c.dir = dir;
  c.stem = stem;
  c.on_event = [](const rec::RecorderEvent&) {};
  return c;
}

// Builds a 12-byte RTP header, big-endian, followed by filler. The size must be at least 13
// because byte 12 is written, and pt must stay below 128 or it would set the marker bit.
Bytes rtp_packet(std::uint16_t seq, std::uint32_t ts, std::size_t size, std::uint8_t pt) {
  Bytes p(size, 0x11);
  p[0] = 0x80;
  p[1] = pt;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  // Most significant byte first: 90000 is 0x00015F90 and goes out as 00 01 5F 90.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
  p[8] = 0x12;
  p[12] = 0x41;  // a non-key slice: the assembler waits for a key unit and drops it
  return p;
}

// All threads push the same shared packet, so building a payload is not part of the timed call.
// Calls whose packet the queue drops are timed like the others.
void push_from_four_threads(const std::string& dir) {
  auto r = rec::Recorder::start(config(dir, "push"));
  if (!r) return;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250000;
  auto packet = std::make_shared<const Bytes>(rtp_packet(1, 0, 1200, 0));  // ignored by the writer
  std::vector<double> ns(kThreads);
  std::vector<double> longest(kThreads);
  // Sized up front with one row per thread, so the producers record their timings without a lock
  // and without allocating inside the measured loop.
  std::vector<std::vector<float>> calls(kThreads, std::vector<float>(kPerThread));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop variable changes while the threads run. The
    // rest can go by reference since the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      double worst = 0;
      const auto begin = Clock::now();
      for (int i = 0; i < kPerThread; ++i) {
        const auto a = Clock::now();
        r->push(packet, true);
        const double took = std::chrono::duration<double, std::nano>(Clock::now() - a).count();
        worst = std::max(worst, took);
        calls[t][i] = static_cast<float>(took);
      }
      ns[t] = std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / kPerThread;
      longest[t] = worst;
    });
  }
  // The producers spin until this is set, so none starts pushing while others are still being
  // created. The result vectors are read only after the joins.
  go = true;
  for (auto& th : threads) th.join();
  const std::uint64_t lost = r->lost();
  (void)r->finish();
  double avg = 0;
  for (double v : ns) avg += v / kThreads;
  std::vector<float> all;
  for (auto& c : calls) all.insert(all.end(), c.begin(), c.end());
  std::sort(all.begin(), all.end());
  // Index into the sorted calls, rounded down: of 1,000,000 calls the 99th percentile is 0.99 *
  // 999,999, index 989,999.
  auto pct = [&](double p) { return all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  std::printf("record: push call times: median %.0f ns, 99th %.0f ns, 99.9th %.0f ns (a longest call far above these is the thread losing its core on a busy machine)\n",
              pct(0.5), pct(0.99), pct(0.999));
  std::printf("record: push from 4 threads: %.0f ns per call (timing included), longest call %.1f us, %llu of %d dropped by the full queue\n",
              avg, *std::max_element(longest.begin(), longest.end()) / 1000.0, static_cast<unsigned long long>(lost),
              kThreads * kPerThread);
}

void hundred_megabit(const std::string& dir) {
  auto r = rec::Recorder::start(config(dir, "rate"));
  if (!r) return;
  constexpr double kBitsPerSecond = 100e6;
  constexpr std::size_t kSize = 1200;
  // 100e6 / 8 / 1200 is about 10,417 datagrams per second, so some 52,000 in 5 s, which the 16-bit
  // sequence number holds without wrapping.
  const double per_second = kBitsPerSecond / 8 / kSize;
  const auto begin = Clock::now();
  std::uint64_t sent = 0;
  std::uint16_t seq = 0;
  while (Clock::now() - begin < 5s) {
    // The number due comes from the total time elapsed, not from the sleeps, so a sleep that runs
    // long is made up by a larger burst and the average rate holds. A 500 us sleep leaves about
    // five datagrams due.
    const double due = std::chrono::duration<double>(Clock::now() - begin).count() * per_second;
    while (static_cast<double>(sent) < due) {
      r->push(rtp_packet(seq++, static_cast<std::uint32_t>(sent * 90), kSize, 96), true);
      ++sent;
    }
    std::this_thread::sleep_for(500us);
  }
  const std::uint64_t lost = r->lost();
  (void)r->finish();
  std::printf("record: lost %llu datagrams at 100 Mbit/s\n", static_cast<unsigned long long>(lost));
  std::printf("record: (%llu datagrams of 1200 bytes in 5 s)\n", static_cast<unsigned long long>(sent));
}

// Reads the timestamp back from header bytes 4 to 7; the datagram must have at least 8 bytes.
std::uint32_t rtp_ts(const Bytes& d) {
  return (std::uint32_t{d[4]} << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
}

// Assembles the access units before the clock starts, then writes the same set repeatedly. The
// rate counts access unit bytes going in, not the transport stream bytes coming out.
void muxer_rate(const std::vector<fixture::Datagram>& media) {
  render::stream::AccessUnitAssembler assembler(core::pipeline::VideoCodec::H264);
  std::vector<render::stream::AccessUnit> units;
  std::size_t bytes = 0;
  for (const auto& d : media) {
    if (auto u = assembler.push(d.data)) {
      bytes += u->data.size();
      units.push_back(std::move(*u));
    }
  }
  if (units.empty()) return;
  Bytes out;
  out.reserve(1 << 20);
  const auto begin = Clock::now();
  std::size_t done = 0;
  int rounds = 0;
  // The clock is checked between whole rounds, so the last round may run past 2 s; the rate
  // divides by the time really taken.
  while (Clock::now() - begin < 2s) {
    // Each round starts its timestamps over at 90000, so it gets a fresh muxer rather than one
    // that has seen later times.
    rec::ts::TsMuxer muxer(false, rec::ts::kStreamTypeH264);
    std::uint64_t pts = 90000;
    for (const auto& u : units) {
      muxer.write_video(out, pts, u.key, u.data);
      // One frame at 60 fps on the 90 kHz clock: 90000 / 60 = 1500.
      pts += 1500;
      out.clear();
    }
    done += bytes;
    ++rounds;
  }
  const double s = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("record: transport-stream writer %.0f MB/s of access units (%d rounds of %zu units)\n",
              done / s / 1e6, rounds, units.size());
}

void cpu_against_encode(const std::string& dir) {
  fixture::CaptureSpec spec;
  spec.video = fixture::Video::H264;
  spec.size = "1920x1080";
  spec.rate = 60;
  spec.seconds = 10;
  spec.video_extra = {"-b:v", "20M", "-maxrate", "20M", "-bufsize", "40M"};
  // Moving noise keeps the encoder at its rate; the plain picture would code to a few Mbit/s.
  spec.picture_filter = ",noise=alls=12:allf=t+u";
  std::printf("record: making 10 s of 1080p60 H.264 at 20 Mbit/s...\n");
  std::fflush(stdout);
  auto media = fixture::capture_rtp(dir, spec);
  std::size_t bytes = 0;
  for (const auto& d : media) bytes += d.data.size();
  std::printf("record: %zu datagrams, %.1f Mbit/s\n", media.size(), bytes * 8 / 10.0 / 1e6);
  if (media.size() < 1000) return;
  muxer_rate(media);

  // Fed at its own rate: each datagram when its RTP time is due.
  const double before_children = children_cpu_s();
  // Started after the baseline reading, so the child time of the capture above is already in the
  // baseline and is not charged to the recorder.
  auto r = rec::Recorder::start(config(dir, "cpu"));
  if (!r) return;
  const std::uint32_t ts0 = rtp_ts(media.front().data);
  const auto begin = Clock::now();
  for (const auto& d : media) {
    // The unsigned difference survives a timestamp wrap: from 4294967000 to 704 is 1000 ticks, or
    // 11.1 ms. Datagrams with equal timestamps are due together and go out as a burst.
    const double at = static_cast<std::uint32_t>(rtp_ts(d.data) - ts0) / 90000.0;
    std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
    r->push(d.data, true);
  }
  std::this_thread::sleep_for(100ms);
  // Must be read before finish, because a thread's entry under /proc disappears when the thread
  // ends. The pause before it gives the writer time to work through what is still queued.
  const double writer = thread_cpu_s(std::string(rec::kWriterThreadName));
  auto out = r->finish();
  // Must be read after finish, since a child's time shows up only once it has been waited for.
  const double child = children_cpu_s() - before_children;
  const double recording = writer + child;
  std::printf("record: writer thread %.3f s CPU, ffmpeg copy %.3f s CPU (%zu file(s), %llu ms)\n", writer, child,
              out.files.size(), static_cast<unsigned long long>(out.duration_ms));

  // The yardstick: the host's software encode arguments on the same 10 s.
  core::pipeline::VideoEncodeRequest req;
  req.input = ":0";
  req.width = 1920;
  req.height = 1080;
  req.fps = 60;
  req.bitrate_kbps = 20000;
  req.backend = core::pipeline::EncoderBackend::Software;
  fixture::RtpPorts sink;
  req.dest = "rtp://127.0.0.1:" + std::to_string(sink.port);
  const auto cmd = core::pipeline::video_encode_args(req);
  // Its capture input gives way to the same test picture.
  auto at = std::find(cmd.args.begin(), cmd.args.end(), "-i");
  if (at == cmd.args.end()) return;
  // Drops everything up to and including the -i option and its value, so the input set above is
  // never opened; what follows is kept as the encode arguments.
  std::vector<std::string> encode_tail(at + 2, cmd.args.end());
  std::string source = " -f lavfi -i testsrc=size=1920x1080:rate=60" + spec.picture_filter + " -t 10 ";
  std::string line = "ffmpeg -hide_banner -loglevel error -nostdin" + source;
  for (const auto& a : encode_tail) line += " " + kestrune::testing::shell_quote(a);
  std::printf("record: encode yardstick:%s", source.c_str());
  for (const auto& a : encode_tail) std::printf(" %s", a.c_str());
  std::printf("\n");
  double c0 = children_cpu_s();
  kestrune::testing::run_shell(line + " >/dev/null 2>&1");
  const double encode_all = children_cpu_s() - c0;
  c0 = children_cpu_s();
  // Generates the same picture without encoding it, so that its cost can be subtracted from the
  // run above.
  kestrune::testing::run_shell("ffmpeg -hide_banner -loglevel error -nostdin" + source + " -f null - >/dev/null 2>&1");
  const double picture = children_cpu_s() - c0;
  // The floor keeps the division below defined if the difference is zero or negative. With 40 s in
  // all, 10 s for the picture and 3 s of recording, the ratio is 3 / 30 = 0.1, which meets the
  // target.
  const double encode = std::max(encode_all - picture, 1e-9);
  std::printf("record: libx264 encode %.3f s CPU (%.3f s with the test picture, %.3f s for the picture alone)\n",
              encode, encode_all, picture);
  const double ratio = recording / encode;
  std::printf("ratio: recording CPU per encode CPU: %.3f (target 0.150 at most) %s\n", ratio,
              ratio <= 0.15 ? "met" : "NOT met");
}

}  // namespace

// The parts run one after another because child CPU time is counted for the whole process, and
// children of another part would distort the readings. A part that cannot start returns early and
// the exit code stays 0.
int main() {
  const std::string dir = kestrune::testing::scratch_dir("record_bench");
  push_from_four_threads(dir + "/push");
  hundred_megabit(dir + "/rate");
  cpu_against_encode(dir);
  kestrune::testing::run_shell("rm -rf " + kestrune::testing::shell_quote(dir));
  return 0;
}
