// The supervising thread of the ffmpeg fallback and its start.

#include "kestrune-desktop-helper/worker/ffmpeg_capture.hpp"

#include <condition_variable>
#include <mutex>

#include "kestrune-core/pipeline/command.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"

namespace kestrune::desktop_helper::worker {
namespace {

namespace pl = core::pipeline;
using Clock = std::chrono::steady_clock;

// The channel of one message: the first report, success or an error text.
struct FirstReport {
  // Guards both `message` and `closed`; the waiter in start() reads them under it.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::optional<std::string>> message;  // set once: none = success
  // Set when the supervisor's thread is done, so that start() wakes even if run() returned without
  // sending anything.
  bool closed = false;

  // The first message wins. An error sent after a reported success changes nothing here.
  void send(std::optional<std::string> m) {
    std::scoped_lock lock(mu);
    if (!message) message = std::move(m);
    cv.notify_all();
  }
  void close() {
    std::scoped_lock lock(mu);
    closed = true;
    cv.notify_all();
  }
};

// Everything the supervising thread works with. It owns copies of the program path, the spec and
// the deps, and shares only the cells and the report with the FfmpegCapture. run() launches
// ffmpeg, await_start() judges the launch, supervise() returns when a new ffmpeg is needed, and
// kill() clears the old one away before the next pass.
struct Supervisor {
  std::shared_ptr<FfmpegCapture::Cells> cells;
  std::shared_ptr<FirstReport> report;
  std::filesystem::path program;
  pl::VideoEncodeRequest spec;
  std::string display;
  FfmpegDeps deps;

  // Ends the capture for good, as run() returns right after it. Before the first success the text
  // reaches the caller of start(); later the text is dropped and `alive` turning false is the only
  // sign.
  void fail(std::string text) {
    report->send(std::move(text));
    cells->alive.store(false);
  }

  // True only if the child ended within the limit. A timeout and a failed wait both give false, so
  // callers go round their loop again.
  bool wait_end(platform::service_host::Child& child, std::chrono::nanoseconds limit) {
    platform::service_host::Waitable* items[] = {&child};
    auto r = platform::service_host::wait_any(items, limit);
    return r && r.value().has_value();
  }

  // Waits at most `limit` for the child's end (true) or its output, which is
  // taken so ffmpeg never blocks on a full pipe; `seen` records that some came.
  bool wait_end_or_output(platform::service_host::Child& child, std::chrono::nanoseconds limit, bool& seen) {
    auto* out = child.output();
    if (!out) return wait_end(child, limit);
    // The order matters: index 0 is the child's end and index 1 its output, and the test for 0
    // below relies on it.
    platform::service_host::Waitable* items[] = {&child, out};
    auto r = platform::service_host::wait_any(items, limit);
    if (!r) return false;
    if (!r.value()) return false;
    if (*r.value() == 0) return true;
    auto got = out->read_available();
    if (!got) {
      // Closed: only the end is left to wait for.
      output_closed = true;
      return false;
    }
    // An empty read does not count as a sign of life.
    if (!got->empty()) seen = true;
    return false;
  }
  // Belongs to the current child: await_start() sets it afresh for each launch and supervise()
  // goes on using it.
  bool output_closed = false;

  // Also called after the child has ended by itself. The wait is limited to one second, and the
  // pause keeps an ffmpeg that soon ends from being restarted without a break.
  void kill(platform::service_host::Child& child) {
    child.kill_group();
    wait_end(child, kKillWait);
    child.try_reap();
    std::this_thread::sleep_for(kRestartPause);
  }

  // Started means output was seen and 200 ms have passed; Silent means 4 s went by without both.
  // Ended covers a child that exits before it counts as started, even if it wrote something first.
  // Stopped means stop was set during the wait.
  enum class Launched { Started, Ended, Silent, Stopped };

  // Still running after 200 ms is not yet started: ffmpeg writes its
  // stream description (the SDP of its RTP output) only once the muxer has
  // taken the stream, and one that refused it may never end by itself (an
  // ffmpeg without an AV1 RTP payload stays, ignoring SIGTERM).
  Launched await_start(platform::service_host::Child& child) {
    const auto begin = Clock::now();
    // A child without an output pipe counts as closed from the start, and as it can never be
    // `described`, it cannot become Started.
    output_closed = child.output() == nullptr;
    bool described = false;
    for (;;) {
      const auto elapsed = Clock::now() - begin;
      // Both conditions are needed. Output at 50 ms gives Started only at 200 ms, so a quick exit
      // in between is still caught; output at 1.5 s gives it on the next pass.
      if (elapsed >= kStartedAfter && described) return Launched::Started;
      if (elapsed >= kStreamWait) return Launched::Silent;
      if (elapsed >= kStartedAfter && cells->stop.load()) return Launched::Stopped;
      // At 50 ms the wait is at most 150 ms, so that the loop wakes at the 200 ms mark. After that
      // it is at most 100 ms, which keeps `stop` noticed soon, and at 3.95 s only the remaining 50
      // ms.
      const auto limit = elapsed < kStartedAfter ? kStartedAfter - elapsed
                                                 : std::min<Clock::duration>(kStreamWait - elapsed, kSuperviseWait);
      const bool ended = output_closed ? wait_end(child, limit) : wait_end_or_output(child, limit, described);
      if (ended) return Launched::Ended;
    }
  }

  // Until a reason to start ffmpeg again.
  void supervise(platform::service_host::Child& child, const std::string& desktop, std::uint32_t bitrate,
                 std::uint32_t output) {
    const auto started = Clock::now();
    // Needed only for the call below. Output is still read here to keep the pipe empty, but nobody
    // looks at the flag.
    bool seen = false;
    for (;;) {
      // The time is tested first, so during the first 500 ms the flag is not cleared: a request at
      // 300 ms is kept and served later. Several requests before the exchange lead to a single
      // restart.
      if (Clock::now() - started > kRestartNotBefore && cells->restart.exchange(false)) return;
      // Compared with the values this ffmpeg was launched with, so a change made while it was
      // still starting is caught on the first pass.
      if (cells->stop.load() || cells->bitrate.load() != bitrate || cells->requested_output.load() != output) return;
      // A desktop that cannot be read counts as changed; run() then retries until it has a name
      // again.
      auto now_desktop = input_desktop_name(*deps.desktops);
      if (!now_desktop || now_desktop.value() != desktop) return;
      const bool ended = output_closed ? wait_end(child, kSuperviseWait) : wait_end_or_output(child, kSuperviseWait, seen);
      if (ended) return;
    }
  }

  void run() {
    // Stays true until one ffmpeg has started and been supervised. It decides whether an
    // unreadable desktop is an error for the caller or something to wait out.
    bool first = true;
    // Only moves forward and is kept across restarts, so a source that failed is not tried again.
    std::size_t source = 0;
    for (;;) {
      if (cells->stop.load()) {
        cells->alive.store(false);
        return;
      }
      auto desktop = input_desktop_name(*deps.desktops);
      if (!desktop) {
        if (first) return fail(desktop.error().to_string());
        std::this_thread::sleep_for(kDesktopRetry);
        continue;
      }
      // Read once per pass: the same two values go into the command line and to supervise(), which
      // compares the cells with them.
      const std::uint32_t bitrate = cells->bitrate.load();
      const std::uint32_t output = cells->requested_output.load();
      spec.bitrate_kbps = bitrate;
      spec.output_idx = output;
      spec.capture = deps.sources[source];
      // The spec is reused in each pass, so a region or input from an earlier source or output
      // must not remain.
      spec.region.reset();
      spec.input = display;
      if (spec.capture == pl::CaptureKind::X11grab || spec.capture == pl::CaptureKind::Gdigrab) {
        auto rect = deps.output_rect(output);
        // This also ends a running capture when it was switched to an output that has no
        // rectangle.
        if (!rect) return fail(std::string(kMonitorUnavailable));
        spec.region = pl::CaptureRegion{static_cast<std::uint32_t>(rect->width), static_cast<std::uint32_t>(rect->height),
                                        pl::CaptureOffset{rect->x, rect->y}};
        if (spec.capture == pl::CaptureKind::X11grab) {
          // With display ":7" and an output at x 1920, y 0 the input becomes ":7+1920,0", the form
          // in which ffmpeg's x11grab takes its offset.
          spec.input = display + "+" + std::to_string(rect->x) + "," + std::to_string(rect->y);
        }
      }
      const pl::Command command = pl::video_encode_args(spec);
      platform::service_host::Launch launch;
      launch.program = program;
      launch.args = command.args;
      launch.env = deps.env.empty() ? platform::service_host::current_environment() : deps.env;
      launch.cwd = program.parent_path();
      // In the worker's own group, so closing the worker's job ends it too.
      launch.own_group = false;
      // Its stream description comes on standard output.
      launch.pipe_output = true;
      auto child = platform::service_host::launch(launch);
      if (!child) return fail(Error::os(child.error()).to_string());
      const Launched launched = await_start(*child.value());
      if (launched == Launched::Started) {
        // Updated only after a real start, so output() names the output being sent and not one
        // merely asked for.
        cells->current_output.store(output);
        cells->start_count.fetch_add(1);
        if (first) report->send(std::nullopt);
        supervise(*child.value(), desktop.value(), bitrate, output);
        kill(*child.value());
        first = false;
        continue;
      }
      if (launched == Launched::Ended) {
        child.value()->try_reap();
      } else {
        kill(*child.value());
        // The check at the top of the loop then clears `alive` and returns; stopping is not a
        // failure of this source.
        if (launched == Launched::Stopped) continue;
      }
      // A launch that ended or stayed silent moves on to the next source. With none left the
      // supervisor gives up, even if an earlier ffmpeg had run well.
      if (source + 1 < deps.sources.size()) {
        ++source;
        continue;
      }
      return fail(std::string(launched == Launched::Silent ? kFfmpegNoStream : kFfmpegCouldNotStart));
    }
  }
};

}  // namespace

Result<std::string> input_desktop_name(platform::capture::Desktops& desktops) {
  auto input = desktops.open_input_desktop();
  if (!input) return fail(ErrorKind::Other, "input desktop is unavailable");
  auto name = desktops.desktop_name(*input);
  // Closed before the name is checked, so the desktop is released on both paths. A desktop called
  // "Default" gives "winsta0\Default".
  desktops.close_desktop(*input);
  if (!name) return fail(ErrorKind::Other, "input desktop has no name");
  return std::string(kDesktopPrefix) + *name;
}

// Checks the program, fills in missing deps, starts the supervisor and blocks until it reports. An
// object is returned only after ffmpeg has started; every failure after the thread exists stops
// and joins it first.
Result<std::unique_ptr<FfmpegCapture>> FfmpegCapture::start(const CaptureStart& request, pl::EncoderBackend family,
                                                            pl::VideoCodec codec, const std::filesystem::path& install_dir,
                                                            FfmpegDeps deps) {
  pl::VideoEncodeRequest spec;
  // Limits the packet size through an option in ffmpeg's URL, so `dest` is expected to come
  // without a query of its own.
  spec.dest = request.dest + "?pkt_size=1200";
  spec.backend = family;
  spec.codec = codec;
  spec.width = request.width;
  spec.height = request.height;
  spec.fps = request.fps;
  spec.bitrate_kbps = request.bitrate_kbps;
  spec.output_idx = request.output_idx;
  spec.low_latency = request.low_latency;
  // Intra refresh wins when both flags are set.
  spec.gop_mode = request.intra_refresh ? pl::GopMode::intra_refresh
                  : request.short_gop   ? pl::GopMode::short_gop
                                        : pl::GopMode::normal;
  spec.hdr = request.hdr;
  spec.yuv444 = request.yuv444;

  const auto program = install_dir / kFfmpegRelative;
  std::error_code ec;
  // With the error code this does not throw; a path that cannot be examined is reported as missing
  // as well.
  if (!std::filesystem::is_regular_file(program, ec)) return fail(ErrorKind::Other, kFfmpegMissing);
  // It runs as root, so only root may have been able to put it there.
  KR_TRY_VOID(security::check_installed_file(*deps.files, program));

  if (!deps.output_rect) deps.output_rect = [](std::uint32_t i) { return capture::dxgi::output_rect(i); };
  if (deps.sources.empty()) deps.sources = {pl::CaptureKind::X11grab};
  std::string display;
  const auto env = deps.env.empty() ? platform::service_host::current_environment() : deps.env;
  for (const auto& e : env) {
    // The 8 is the length of "DISPLAY=". If the entry occurs twice the last one counts, and
    // without one the display stays empty.
    if (e.starts_with("DISPLAY=")) display = e.substr(8);
  }

  auto cells = std::make_shared<Cells>();
  // The cells are filled before the thread starts, since its first pass already reads the bitrate
  // and the output from them.
  cells->bitrate.store(request.bitrate_kbps);
  cells->requested_output.store(request.output_idx);
  cells->current_output.store(request.output_idx);
  auto report = std::make_shared<FirstReport>();

  std::unique_ptr<FfmpegCapture> capture(new FfmpegCapture(cells));
  capture->thread_ = std::thread([sup = Supervisor{cells, report, program, spec, display, std::move(deps)}]() mutable {
    sup.run();
    sup.report->close();
  });

  std::unique_lock lock(report->mu);
  // The predicate covers a report sent before the wait began, as well as wake-ups without a cause.
  report->cv.wait_for(lock, kFirstReportWait, [&] { return report->message.has_value() || report->closed; });
  auto message = report->message;
  lock.unlock();
  // Nothing was reported, either because the wait ran out or because the thread closed without a
  // message. Both come back as a timeout.
  if (!message) {
    capture->stop();
    return fail(ErrorKind::TimedOut, kFfmpegTimedOut);
  }
  // The outer optional says that a report came, the inner one holds an error text. An empty inner
  // one is success.
  if (*message) {
    capture->stop();
    return fail(ErrorKind::Other, **message);
  }
  return capture;
}

FfmpegCapture::~FfmpegCapture() { stop(); }

void FfmpegCapture::stop() {
  cells_->stop.store(true);
  // The join makes a second call harmless, so the destructor may follow an explicit stop(). It can
  // take as long as the wait the supervisor is in, plus the kill.
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrune::desktop_helper::worker
