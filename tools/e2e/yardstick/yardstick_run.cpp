/*
 * Measures how long one frame takes to be encoded as the host does it and decoded as the viewer
 * does it. parse_yardstick_args turns the command line into checked options, and run_yardstick
 * opens both codecs and then handles one frame at a time: paint, load, encode, decode. Only the
 * last two steps are inside the clock. The times are collected in a vector and reduced to three
 * percentiles at the end, so a failed step prints no result line.
 */
#include "tools/e2e/yardstick/yardstick_run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tools/e2e/codec/viewer_decoder.hpp"
#include "tools/e2e/monotonic.hpp"
#include "tools/e2e/strip_reader.hpp"

namespace kestrune::tools::e2e {
namespace {

// Both limits are allowed values. The name appears only in the error message, which is why width
// and height can share one entry.
struct Bound {
  const char* name;
  std::uint32_t min;
  std::uint32_t max;
};
constexpr Bound kFramesBound{"--frames", 1, 100'000};
constexpr Bound kSizeBound{"--width and --height", 64, 8192};
constexpr Bound kFpsBound{"--fps", 1, 240};
constexpr Bound kBitrateBound{"--bitrate-kbps", 100, 1'000'000};
// Every this many frames (and the last) a decoded picture is read back, so
// that what is timed is known to carry the pattern.
constexpr std::uint32_t kCheckEvery = 30;
// The RTP clock of the viewer's units.
constexpr std::uint64_t kRtpClockHz = 90'000;

Result<std::uint32_t, std::string> parse_bounded(const std::string& text, const Bound& b) {
  // strtoll sets errno on overflow but never clears it, so an old error would otherwise make a
  // good number look bad.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Refuses overflow, text without digits, and leftovers such as the "fps" of "60fps". The range
  // is checked on the signed 64-bit value, so -1 cannot slip through as a large unsigned number.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < b.min || v > b.max) {
    return err(std::string(b.name) + " takes a whole number from " + std::to_string(b.min) + " to " +
               std::to_string(b.max) + ", not " + text);
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<YardstickOptions, std::string> parse_yardstick_args(const std::vector<std::string>& args) {
  YardstickOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--low-latency") {
      o.shape.low_latency = true;
      continue;
    }
    const Bound* bound = a == "--frames"                          ? &kFramesBound
                         : a == "--width" || a == "--height"       ? &kSizeBound
                         : a == "--fps"                            ? &kFpsBound
                         : a == "--bitrate-kbps"                   ? &kBitrateBound
                                                                   : nullptr;
    if (!bound) return err("unknown argument " + a);
    if (i + 1 >= args.size()) return err(a + " needs a value");
    // Stepping i here consumes the value, so the loop goes on with the next option. When an option
    // is repeated, the last one counts.
    KR_TRY(const std::uint32_t v, parse_bounded(args[++i], *bound));
    if (a == "--frames") o.frames = v;
    if (a == "--width") o.shape.width = v;
    if (a == "--height") o.shape.height = v;
    if (a == "--fps") o.shape.fps = v;
    if (a == "--bitrate-kbps") o.shape.bitrate_kbps = v;
  }
  // Checked after the loop, when both sizes are final whatever order they came in.
  if (o.shape.width % 2 != 0 || o.shape.height % 2 != 0) return err(std::string("--width and --height must be even"));
  return o;
}

// Nearest rank, so the result is a time that was really measured. For 40 values p99 gives 39.6,
// rounded up to rank 40, the largest. The clamp keeps p = 0 at the first value. Sorting works on
// the function's own copy.
std::uint64_t percentile(std::vector<std::uint64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

int run_yardstick(const YardstickOptions& o, std::FILE* out, std::FILE* errs) {
  const auto fail = [&](const std::string& message) {
    std::fprintf(errs, "kestrune-e2e-yardstick: %s\n", message.c_str());
    std::fflush(errs);
    return 1;
  };
  const auto settings = host_encoder_settings(o.shape);
  if (!settings) return fail(settings.error());
  auto encoder = HostEncoder::open(*settings, o.shape);
  if (!encoder) return fail(encoder.error());
  auto decoder = ViewerDecoder::open();
  if (!decoder) return fail(decoder.error());
  std::fprintf(errs, "kestrune-e2e-yardstick: %ux%u at %u fps, %s (threads auto, as ffmpeg), decoder %s\n",
               o.shape.width, o.shape.height, o.shape.fps, settings->arguments.c_str(), (*decoder)->name().c_str());

  Picture picture(static_cast<int>(o.shape.width), static_cast<int>(o.shape.height));
  const std::uint64_t first_ts = monotonic_us();
  paint_picture(picture.span(), first_ts);
  std::vector<std::uint64_t> times_us;
  times_us.reserve(o.frames);
  for (std::uint32_t i = 0; i < o.frames; ++i) {
    // Multiplying before dividing keeps rounding from adding up: at 60 fps frame 3 is at exactly
    // 50,000 us, not 3 x 16,666. The times follow the schedule, and the loop does not wait for
    // them.
    const std::uint64_t ts = first_ts + std::uint64_t{i} * 1'000'000 / o.shape.fps;
    paint_frame(picture.span(), ts);
    if (auto loaded = (*encoder)->load(picture.view()); !loaded) return fail(loaded.error());
    // At 60 fps each frame advances this by 1500. The cast lets long runs wrap at 32 bits, as RTP
    // timestamps do.
    const auto rtp = static_cast<std::uint32_t>(std::uint64_t{i} * kRtpClockHz / o.shape.fps);

    const auto start = std::chrono::steady_clock::now();
    auto unit = (*encoder)->encode();
    if (!unit) return fail(unit.error());
    // One picture in must give one unit out. If the encoder buffered frames, the time measured
    // would belong to a different frame.
    if (unit->empty()) return fail("the encoder held frame " + std::to_string(i) + " back");
    auto pictures = (*decoder)->decode(*unit, rtp);
    // Taken before the result is examined, so that the checks and the read-back below are not
    // counted.
    const auto end = std::chrono::steady_clock::now();

    if (!pictures) return fail("frame " + std::to_string(i) + ": " + pictures.error());
    if (pictures->size() != 1) {
      return fail("frame " + std::to_string(i) + " gave " + std::to_string(pictures->size()) + " pictures");
    }
    times_us.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
    if (i % kCheckEvery == 0 || i + 1 == o.frames) {
      auto shown = to_bgrx(pictures->front());
      if (!shown) return fail(shown.error());
      const auto read = read_strips(shown->view());
      // Compares with the timestamp painted for this very frame, so an older picture coming out of
      // the decoder is caught as well as an unreadable one.
      if (!read || read->timestamp_us != ts) {
        return fail("decoded frame " + std::to_string(i) + " does not carry its timestamp" +
                    (read ? std::string() : " (" + read.error() + ")"));
      }
    }
  }
  std::fprintf(out, "yardstick p50_us %" PRIu64 " p95_us %" PRIu64 " p99_us %" PRIu64 "\n", percentile(times_us, 50),
               percentile(times_us, 95), percentile(times_us, 99));
  std::fflush(out);
  return 0;
}

}  // namespace kestrune::tools::e2e
