// encode: a synthetic moving BGRA picture through the capture encoder as an
// RTP stream, one frame per frame interval, key pictures where asked; the
// encoder that serves it is named on the error stream.

#include <charconv>
#include <optional>
#include <set>
#include <string_view>

#include "kestrune-capture/encode/nvenc_encoder.hpp"
#include "platform/encoder.hpp"
#include "platform/encoder_devices.hpp"
#include "platform/thread.hpp"
#include "tools/capture_tool/commands.hpp"

namespace kestrune::tools::capture_tool {
namespace {

using capture::encode::EncoderParams;
using capture::encode::NvencEncoder;
using capture::encode::VideoCodec;

constexpr std::uint32_t kDefaultBitrateKbps = 4000;
// The largest picture the codecs' highest levels allow.
constexpr std::uint64_t kMaxPixels = 35'651'584;

// Reads a whole decimal number or nothing. from_chars skips no blanks and takes no plus sign, and
// an unsigned T takes no minus sign either.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: "30x" parses as 30 but stops at the x. A value too large
  // for T sets ec, so it is refused rather than wrapped.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<VideoCodec> parse_codec(std::string_view s) {
  if (s == "h264") return VideoCodec::H264;
  if (s == "h265") return VideoCodec::Hevc;
  if (s == "av1") return VideoCodec::Av1;
  return std::nullopt;
}

// Splits at the first x, so "64x64x2" leaves "64x2" as the height and is refused there.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size(std::string_view s) {
  const auto x = s.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_number<std::uint32_t>(s.substr(0, x));
  auto h = parse_number<std::uint32_t>(s.substr(x + 1));
  // Widened before multiplying: 65536x65536 would wrap to 0 in 32 bits and slip under the limit.
  if (!w || !h || *w == 0 || *h == 0 || std::uint64_t{*w} * *h > kMaxPixels) return std::nullopt;
  return std::pair{*w, *h};
}

// A set, so order and repeats in the list do not matter: "10,3,10" gives {3, 10}. A comma at the
// end is accepted, because nothing is left to parse after it, while ",3" or "1,,2" fails on the
// empty piece.
std::optional<std::set<std::uint64_t>> parse_indexes(std::string_view s) {
  std::set<std::uint64_t> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    // With no comma left, find gives npos and substr takes the whole rest.
    auto v = parse_number<std::uint64_t>(s.substr(0, comma));
    if (!v) return std::nullopt;
    out.insert(*v);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A diagonal gradient that scrolls, with a white square crossing it.
void paint(Bytes& image, std::uint32_t w, std::uint32_t h, std::uint64_t frame) {
  // A sixth of the shorter edge: at 320x180 the square is 30 pixels wide.
  const std::uint32_t side = std::max<std::uint32_t>(2, std::min(w, h) / 6);
  // The modulus keeps the whole square inside the picture. At width 320 and side 30, sx runs from
  // 0 to 290, so frame 42 gives 294 % 291 = 3. For width 1 the side is 2 and the unsigned sum w -
  // side + 1 is 0, which the floor of 1 keeps from being a division by zero.
  const std::uint32_t sx = static_cast<std::uint32_t>((frame * 7) % std::max<std::uint32_t>(1, w - side + 1));
  const std::uint32_t sy = static_cast<std::uint32_t>((frame * 3) % std::max<std::uint32_t>(1, h - side + 1));
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = image.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool square = x >= sx && x < sx + side && y >= sy && y < sy + side;
      // The cast keeps the low 8 bits, so the gradient repeats every 256 steps along x + y. Each
      // frame moves it by 4, and after 64 frames the background is back where it began.
      const auto v = static_cast<std::uint8_t>(x + y + frame * 4);
      // Bytes go in B, G, R, A order: blue follows the gradient, green is its inverse and red
      // grows from top to bottom.
      row[x * 4 + 0] = square ? 255 : v;
      row[x * 4 + 1] = square ? 255 : static_cast<std::uint8_t>(255 - v);
      row[x * 4 + 2] = square ? 255 : static_cast<std::uint8_t>(y * 255 / std::max<std::uint32_t>(1, h - 1));
      row[x * 4 + 3] = 255;
    }
  }
}

}  // namespace

// Parses and checks all options before it touches the encoder, so a bad command line fails without
// opening one. A repeated option replaces the earlier value.
int run_encode(Args args, ToolContext& context) {
  std::optional<VideoCodec> codec;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint64_t> frames;
  std::uint32_t bitrate = kDefaultBitrateKbps;
  std::set<std::uint64_t> idr_at;
  std::optional<std::string> dest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each option of this command takes a value, so this check can stand before the names are
    // compared. An unknown word in last place is therefore reported as lacking a value.
    if (i + 1 >= args.size()) return fail(context, a + " needs a value; " + usage_line());
    const std::string& v = args[++i];
    if (a == "--codec") {
      // Assigns and tests in one step: the optional stays empty when the name is unknown.
      if (!(codec = parse_codec(v))) return fail(context, "--codec takes h264, h265 or av1, not \"" + v + "\"");
    } else if (a == "--size") {
      if (!(size = parse_size(v))) return fail(context, "--size takes WIDTHxHEIGHT, not \"" + v + "\"");
    } else if (a == "--fps") {
      fps = parse_number<std::uint32_t>(v);
      if (!fps || *fps == 0) return fail(context, "--fps takes a frame rate above 0, not \"" + v + "\"");
    } else if (a == "--frames") {
      // A count of 0 passes, since the optional is then set: the encoder is opened, named and
      // closed without a frame.
      if (!(frames = parse_number<std::uint64_t>(v))) return fail(context, "--frames takes a count, not \"" + v + "\"");
    } else if (a == "--bitrate") {
      auto b = parse_number<std::uint32_t>(v);
      if (!b || *b == 0) return fail(context, "--bitrate takes kbit/s above 0, not \"" + v + "\"");
      bitrate = *b;
    } else if (a == "--idr-at") {
      auto k = parse_indexes(v);
      if (!k) return fail(context, "--idr-at takes frame indexes separated by commas, not \"" + v + "\"");
      idr_at = std::move(*k);
    } else if (a == "--dest") {
      dest = v;
    } else {
      return fail(context, "unknown encode argument \"" + a + "\"; " + usage_line());
    }
  }
  if (!codec || !size || !fps || !frames || !dest) {
    return fail(context, "encode needs --codec, --size, --fps, --frames and --dest; " + usage_line());
  }

  EncoderParams params;
  params.dest = *dest;
  params.width = size->first;
  params.height = size->second;
  // Source and encoded size are the same, so no scaling is asked for.
  params.source_width = size->first;
  params.source_height = size->second;
  params.fps = *fps;
  params.bitrate_kbps = bitrate;
  params.low_latency = true;
  params.codec = *codec;
  // Our own lines only: the library's errors are in ours.
  platform::encoder::quiet_library_log();
  auto encoder = NvencEncoder::create(params, platform::encoder::host_memory_device());
  if (!encoder) return fail(context, encoder.error());
  context.err << "encoder: " << (*encoder)->backend_name() << "\n";
  // Flushed so that the name is out before the paced loop begins, even if the stream buffers.
  context.err.flush();

  Bytes image(std::size_t{size->first} * size->second * 4);
  platform::encoder::ImageTexture frame;
  // Whole nanoseconds: 30 frames per second give 33,333,333.
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / *fps);
  // Each deadline is counted from this one point and not from the previous frame, so time spent
  // painting and encoding does not add up. At 30 frames per second the twelfth frame's wait ends
  // about 400 ms after the start.
  const platform::MonoTime start = platform::system_clock().now();
  for (std::uint64_t i = 0; i < *frames; ++i) {
    paint(image, size->first, size->second, i);
    frame.set(image, size->first, size->second);
    // Indexes count from 0, and the request is made before the submit of the frame it is meant
    // for. An index at or above the frame count is never reached and has no effect.
    if (idr_at.count(i)) (*encoder)->set_force_idr(true);
    auto sent = (*encoder)->submit(frame, i);
    if (!sent) return fail(context, sent.error());
    // One frame per interval, as a capture would give them.
    platform::sleep_until(start + interval * static_cast<std::int64_t>(i + 1));
  }
  (*encoder)->close();
  return 0;
}

}  // namespace kestrune::tools::capture_tool
