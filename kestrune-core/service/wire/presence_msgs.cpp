/*
 * Builds data URLs for pictures, splits drawn strokes into wire pieces and reads annotations
 * handed over as JSON. A cut stroke's pieces each start as a copy of its style, and a finished
 * stroke needs a last pass because the piece count is known only at the end. The strict stroke
 * reader walks the same object twice: first to note which keys are present, then from the same
 * start to fill the record.
 */
#include "kestrune-core/service/wire/presence_msgs.hpp"

#include <algorithm>
#include <array>

namespace kestrune::core::service::wire {

namespace {

constexpr std::string_view kJpegDataUrl = "data:image/jpeg;base64,";
constexpr std::string_view kPngDataUrl = "data:image/png;base64,";
constexpr std::string_view kStrictStrokeDescription = "struct variant AnnotMsg::AnnotStroke";
// Keys the user interface's stroke must carry.
constexpr std::array<std::string_view, 6> kStrictStrokeKeys = {"id", "color", "width", "tool", "chunk", "pts"};

void append_base64(std::string& out, ByteView b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  // Three bytes become four characters of six bits each: 4D 61 6E gives "TWFu". One or two
  // left-over bytes are padded below, so 4D alone gives "TQ==".
  for (; i + 3 <= b.size(); i += 3) {
    const unsigned v = (unsigned{b[i]} << 16) | (unsigned{b[i + 1]} << 8) | b[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == b.size()) {
    const unsigned v = unsigned{b[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    const unsigned v = (unsigned{b[i]} << 16) | (unsigned{b[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

}  // namespace

std::string avatar_data_url(ByteView picture) {
  // The size test comes first so that an empty or one-byte picture is not indexed; it gets the PNG
  // prefix.
  const bool jpeg = picture.size() >= 2 && picture[0] == 0xFF && picture[1] == 0xD8;
  std::string out(jpeg ? kJpegDataUrl : kPngDataUrl);
  out.reserve(out.size() + (picture.size() + 2) / 3 * 4);
  append_base64(out, picture);
  return out;
}

std::vector<AnnotStroke> cut_stroke(const AnnotStroke& style, const std::vector<std::uint16_t>& points, bool done) {
  // Halving drops an unpaired last value, so 7 values count as 3 points.
  const std::size_t n_points = points.size() / 2;
  std::vector<AnnotStroke> pieces;
  if (n_points == 0) return pieces;
  auto piece = [&](std::uint16_t index) {
    AnnotStroke p = style;
    p.chunk = index;
    p.done = false;
    p.chunks = 0;
    p.pts.clear();
    return p;
  };
  if (style.tool == static_cast<std::uint8_t>(AnnotTool::Arrow)) {
    AnnotStroke p = piece(0);
    // Index of the last point's x: 8 for 5 points. A single point is written as both ends.
    const std::size_t last = (n_points - 1) * 2;
    p.pts = {points[0], points[1], points[last], points[last + 1]};
    pieces.push_back(std::move(p));
  } else {
    // Rounds up, so 100 points make 3 pieces of 48, 48 and 4. With the cap of 43 pieces, points
    // after the first 2064 are left out.
    const std::size_t count = std::min((n_points + kAnnotPointsPerPiece - 1) / kAnnotPointsPerPiece, kAnnotMaxPieces);
    for (std::size_t c = 0; c < count; ++c) {
      AnnotStroke p = piece(static_cast<std::uint16_t>(c));
      const std::size_t from = c * kAnnotPointsPerPiece * 2;
      const std::size_t to = std::min(from + kAnnotPointsPerPiece * 2, n_points * 2);
      p.pts.assign(points.begin() + static_cast<std::ptrdiff_t>(from), points.begin() + static_cast<std::ptrdiff_t>(to));
      pieces.push_back(std::move(p));
    }
  }
  if (done) {
    for (AnnotStroke& p : pieces) {
      p.done = true;
      p.chunks = static_cast<std::uint16_t>(pieces.size());
    }
  }
  return pieces;
}

// A first pass over the object checks the keys the user interface must give;
// the record's own reader then reads it as on the wire.
bool StrictAnnotStrokeCodec::read(json::Reader& r, AnnotStroke& out) {
  json::Kind k;
  if (!r.peek(k)) return false;
  if (k != json::Kind::Object) return r.invalid_type(kStrictStrokeDescription);
  const std::size_t start = r.value_start();
  if (!r.begin_object()) return false;
  std::array<bool, kStrictStrokeKeys.size()> seen{};
  std::string_view key;
  bool more = false;
  // The loop stops at the closing brace as well as on an error, hence the failed() check after it.
  while (r.object_next(key, more) && more) {
    for (std::size_t i = 0; i < kStrictStrokeKeys.size(); ++i) {
      if (kStrictStrokeKeys[i] == key) seen[i] = true;
    }
    if (!r.skip_value()) return false;
  }
  if (r.failed()) return false;
  for (std::size_t i = 0; i < kStrictStrokeKeys.size(); ++i) {
    // The first absent key in list order is reported: an object with only id and pts fails on
    // color.
    if (!seen[i]) return json::detail::fail_missing(r, kStrictStrokeKeys[i]);
  }
  r.rewind(start);
  return json::RecordCodec<AnnotStroke>::read_object(r, out);
}

json::Result<AnnotMsg> read_annot_msg(std::string_view text) { return json::from_text<AnnotMsg>(text); }

}  // namespace kestrune::core::service::wire
