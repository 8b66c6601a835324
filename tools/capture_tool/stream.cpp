// stream: a whole capture run (display output or window) to an RTP
// destination through the pipeline start, steered as asked, stopped after
// the given time; the run's cells are printed at the end.

#include <charconv>
#include <optional>
#include <string_view>
#include <thread>

#include "kestrune-capture/capture/pipeline.hpp"
#include "platform/encoder.hpp"
#include "platform/encoder_devices.hpp"
#include "platform/thread.hpp"
#include "tools/capture_tool/commands.hpp"

namespace kestrune::tools::capture_tool {
namespace {

using capture::CaptureConfig;
using capture::VideoCodec;

// Whole text or nothing: trailing characters, an empty text and a value too large for T all give
// nullopt.
template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
  T v{};
  // from_chars does not accept a 0x prefix, even in base 16, so it is cut off first. A bare "0x"
  // leaves an empty text and is refused.
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<double> seconds(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Written as !(v >= 0) so that "nan", which from_chars can parse, is refused too; "inf" fails
  // the upper limit. That limit of one day also keeps span_of far inside 64 bits, at 86,400 * 1e9
  // nanoseconds.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !(v >= 0) || v > 86400) {
    return std::nullopt;
  }
  return v;
}

std::optional<VideoCodec> codec_named(std::string_view s) {
  if (s == "h264") return VideoCodec::H264;
  if (s == "h265") return VideoCodec::Hevc;
  if (s == "av1") return VideoCodec::Av1;
  return std::nullopt;
}

// Fractions below a nanosecond are cut off; 2.5 gives 2,500,000,000.
std::chrono::nanoseconds span_of(double s) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

}  // namespace

// Fills the config from the options, starts the pipeline, sleeps through the run with at most one
// output switch on the way, then stops it and prints one line.
int run_stream(Args args, ToolContext& context) {
  CaptureConfig config;
  config.low_latency = true;
  bool have_source = false;
  bool have_codec = false;
  std::optional<double> run_for;
  std::optional<std::pair<std::uint32_t, double>> switch_to;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Handled before the check for a value, since this flag has none and may come last.
    if (a == "--mouse") {
      config.draw_mouse = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail(context, a + " needs a value; " + usage_line());
    const std::string& v = args[++i];
    if (a == "--output") {
      auto n = number<std::uint32_t>(v);
      // have_source is shared with --window, so a second source is refused whether it is of the
      // same kind or the other.
      if (!n || have_source) return fail(context, "stream takes one --output N or --window XID");
      config.output_idx = *n;
      have_source = true;
    } else if (a == "--window") {
      // The prefix picks the base: "0x1f" is read as hexadecimal 31, "31" as decimal.
      auto id = number<std::uint64_t>(v, v.starts_with("0x") || v.starts_with("0X") ? 16 : 10);
      if (!id || have_source) return fail(context, "stream takes one --output N or --window XID");
      config.window = *id;
      have_source = true;
    } else if (a == "--codec") {
      auto c = codec_named(v);
      if (!c) return fail(context, "--codec takes h264, h265 or av1, not \"" + v + "\"");
      config.codec = *c;
      have_codec = true;
    } else if (a == "--fps") {
      auto f = number<std::uint32_t>(v);
      if (!f || *f == 0 || *f > 1000) return fail(context, "--fps takes a frame rate from 1 to 1000, not \"" + v + "\"");
      config.fps = *f;
    } else if (a == "--bitrate") {
      auto b = number<std::uint32_t>(v);
      if (!b || *b == 0) return fail(context, "--bitrate takes kbit/s above 0, not \"" + v + "\"");
      config.bitrate_kbps = *b;
    } else if (a == "--seconds") {
      if (!(run_for = seconds(v))) return fail(context, "--seconds takes a time in seconds, not \"" + v + "\"");
    } else if (a == "--dest") {
      config.dest = v;
    } else if (a == "--switch-to") {
      const auto at = v.find('@');
      std::optional<std::uint32_t> m;
      std::optional<double> when;
      if (at != std::string::npos) {
        m = number<std::uint32_t>(std::string_view(v).substr(0, at));
        when = seconds(std::string_view(v).substr(at + 1));
      }
      if (!m || !when) return fail(context, "--switch-to takes OUTPUT@SECONDS, not \"" + v + "\"");
      switch_to = std::pair{*m, *when};
    } else {
      return fail(context, "unknown stream argument \"" + a + "\"; " + usage_line());
    }
  }
  // --fps and --bitrate refuse 0 themselves, so a 0 here can only mean that the field was not set.
  if (!have_source || !have_codec || config.fps == 0 || config.bitrate_kbps == 0 || !run_for || config.dest.empty()) {
    return fail(context, "stream needs --output or --window, --codec, --fps, --bitrate, --seconds and --dest; " +
                             usage_line());
  }

  platform::encoder::quiet_library_log();
  // Taken before the pipeline starts, so the time it needs to start counts towards --seconds and
  // towards the moment of the switch.
  const platform::MonoTime start = platform::system_clock().now();
  auto handle = capture::handlers::capture_init_timeout(config);
  if (!handle) return fail(context, handle.error());

  const platform::MonoTime end = start + span_of(*run_for);
  if (switch_to) {
    const platform::MonoTime at = start + span_of(switch_to->second);
    // A switch due at or after the end is left out without a message: with --seconds 2, "1@3" does
    // nothing.
    if (at < end) {
      platform::sleep_until(at);
      handle->switch_output(switch_to->first);
    }
  }
  platform::sleep_until(end);
  // The cells as they stood when the time was up (a run that ended early shows alive=false).
  const bool alive = handle->alive();
  const std::uint32_t encode_us = handle->encode_us();
  handle->stop();
  context.out << "build_gen=" << handle->build_gen() << " output=" << handle->output() << " encode_us=" << encode_us
              << " alive=" << (alive ? "true" : "false") << "\n";
  return 0;
}

}  // namespace kestrune::tools::capture_tool
