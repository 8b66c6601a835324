// The supervising thread of the ffmpeg fallback and its start.

#include "kestrune-desktop-helper/worker/ffmpeg_capture.hpp"

#include <condition_variable>
#include <mutex>

#include "kestrune-core/pipeline/command.hpp"

namespace kestrune::desktop_helper::worker {
namespace {

namespace pl = core::pipeline;
using Clock = std::chrono::steady_clock;

// The channel of one message: the first report, success or an error text.
struct FirstReport {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::optional<std::string>> message;  // set once: none = success
  bool closed = false;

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

struct Supervisor {
  std::shared_ptr<FfmpegCapture::Cells> cells;
  std::shared_ptr<FirstReport> report;
  std::filesystem::path program;
  pl::VideoEncodeRequest spec;
  std::string display;
  FfmpegDeps deps;

  void fail(std::string text) {
    report->send(std::move(text));
    cells->alive.store(false);
  }

  bool wait_end(platform::service_host::Child& child, std::chrono::nanoseconds limit) {
    platform::service_host::Waitable* items[] = {&child};
    auto r = platform::service_host::wait_any(items, limit);
    return r && r.value().has_value();
  }

  void kill(platform::service_host::Child& child) {
    child.kill_group();
    wait_end(child, kKillWait);
    child.try_reap();
    std::this_thread::sleep_for(kRestartPause);
  }

  // Until a reason to start ffmpeg again.
  void supervise(platform::service_host::Child& child, const std::string& desktop, std::uint32_t bitrate,
                 std::uint32_t output) {
    const auto started = Clock::now();
    for (;;) {
      if (Clock::now() - started > kRestartNotBefore && cells->restart.exchange(false)) return;
      if (cells->stop.load() || cells->bitrate.load() != bitrate || cells->requested_output.load() != output) return;
      auto now_desktop = input_desktop_name(*deps.desktops);
      if (!now_desktop || now_desktop.value() != desktop) return;
      if (wait_end(child, kSuperviseWait)) return;
    }
  }

  void run() {
    bool first = true;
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
      const std::uint32_t bitrate = cells->bitrate.load();
      const std::uint32_t output = cells->requested_output.load();
      spec.bitrate_kbps = bitrate;
      spec.output_idx = output;
      spec.capture = deps.sources[source];
      spec.region.reset();
      spec.input = display;
      if (spec.capture == pl::CaptureKind::X11grab || spec.capture == pl::CaptureKind::Gdigrab) {
        auto rect = deps.output_rect(output);
        if (!rect) return fail(std::string(kMonitorUnavailable));
        spec.region = pl::CaptureRegion{static_cast<std::uint32_t>(rect->width), static_cast<std::uint32_t>(rect->height),
                                        pl::CaptureOffset{rect->x, rect->y}};
        if (spec.capture == pl::CaptureKind::X11grab) {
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
      auto child = platform::service_host::launch(launch);
      if (!child) return fail(Error::os(child.error()).to_string());
      if (!wait_end(*child.value(), kStartedAfter)) {
        cells->current_output.store(output);
        cells->start_count.fetch_add(1);
        if (first) report->send(std::nullopt);
        supervise(*child.value(), desktop.value(), bitrate, output);
        kill(*child.value());
        first = false;
        continue;
      }
      child.value()->try_reap();
      if (source + 1 < deps.sources.size()) {
        ++source;
        continue;
      }
      return fail(std::string(kFfmpegCouldNotStart));
    }
  }
};

}  // namespace

Result<std::string> input_desktop_name(platform::capture::Desktops& desktops) {
  auto input = desktops.open_input_desktop();
  if (!input) return fail(ErrorKind::Other, "input desktop is unavailable");
  auto name = desktops.desktop_name(*input);
  desktops.close_desktop(*input);
  if (!name) return fail(ErrorKind::Other, "input desktop has no name");
  return std::string(kDesktopPrefix) + *name;
}

Result<std::unique_ptr<FfmpegCapture>> FfmpegCapture::start(const CaptureStart& request, pl::EncoderBackend family,
                                                            pl::VideoCodec codec, const std::filesystem::path& install_dir,
                                                            FfmpegDeps deps) {
  pl::VideoEncodeRequest spec;
  spec.dest = request.dest + "?pkt_size=1200";
  spec.backend = family;
  spec.codec = codec;
  spec.width = request.width;
  spec.height = request.height;
  spec.fps = request.fps;
  spec.bitrate_kbps = request.bitrate_kbps;
  spec.output_idx = request.output_idx;
  spec.low_latency = request.low_latency;
  spec.gop_mode = request.intra_refresh ? pl::GopMode::intra_refresh
                  : request.short_gop   ? pl::GopMode::short_gop
                                        : pl::GopMode::normal;
  spec.hdr = request.hdr;
  spec.yuv444 = request.yuv444;

  const auto program = install_dir / kFfmpegRelative;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return fail(ErrorKind::Other, kFfmpegMissing);

  if (!deps.output_rect) deps.output_rect = [](std::uint32_t i) { return capture::dxgi::output_rect(i); };
  if (deps.sources.empty()) deps.sources = {pl::CaptureKind::X11grab};
  std::string display;
  const auto env = deps.env.empty() ? platform::service_host::current_environment() : deps.env;
  for (const auto& e : env) {
    if (e.starts_with("DISPLAY=")) display = e.substr(8);
  }

  auto cells = std::make_shared<Cells>();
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
  report->cv.wait_for(lock, kFirstReportWait, [&] { return report->message.has_value() || report->closed; });
  auto message = report->message;
  lock.unlock();
  if (!message) {
    capture->stop();
    return fail(ErrorKind::TimedOut, kFfmpegTimedOut);
  }
  if (*message) {
    capture->stop();
    return fail(ErrorKind::Other, **message);
  }
  return capture;
}

FfmpegCapture::~FfmpegCapture() { stop(); }

void FfmpegCapture::stop() {
  cells_->stop.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrune::desktop_helper::worker
