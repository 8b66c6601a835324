// The limits every request meets before a worker, running as root on the
// user's display, does anything with it.

#include <algorithm>
#include <cmath>

#include "common/bytes.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/account/token_prefix.hpp"
#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/utf8.hpp"
#include "kestrune-desktop-helper/request.hpp"
#include "platform/udp.hpp"

namespace kestrune::desktop_helper {
namespace {

// Decides whether the values in a request lie within fixed limits. Request::is_valid visits the
// variant, picks the rule for the alternative it holds, and hands strings, lists and ranges to the
// small predicates above it. The answer is a single bool, so a caller learns that a request was
// refused but not which field caused it. Nothing is stored or changed here, and the checks can run
// in any order and any number of times.
constexpr std::string_view kRtpDestPrefix = "rtp://127.0.0.1:";
constexpr std::uint32_t kMinPictureSide = 2;
constexpr std::uint32_t kMaxPictureSide = 8192;
constexpr std::uint32_t kMaxFps = 240;
constexpr std::uint32_t kMaxKbps = 200000;
constexpr std::uint32_t kOutputCount = 32;
// Bounds each rectangle value in both directions, so the sum or difference of two of them (at most
// 262144) stays far inside 32 bits.
constexpr std::int32_t kMaxRectValue = 131072;
constexpr double kMaxRelative = 32767.0;
constexpr std::uint8_t kButtonCount = 3;
constexpr std::uint32_t kKeyCodeCount = 768;
constexpr std::size_t kAdoptHexDigits = 64;
constexpr std::size_t kMaxServerBytes = 256;
constexpr std::size_t kMinTokenBytes = 4;
constexpr std::size_t kMaxTokenBytes = 128;
constexpr std::size_t kMaxUserBytes = 256;
constexpr std::size_t kMaxTunnelTargets = 8;
constexpr std::size_t kUuidBytes = 36;
constexpr std::size_t kMaxHostBytes = 253;

constexpr std::array<std::string_view, 3> kCodecs = {"h264", "h265", "av1"};
constexpr std::array<std::string_view, 5> kEncoders = {"amf", "qsv", "nvenc", "software", "media-foundation"};
constexpr std::array<std::string_view, 2> kServerSchemes = {"https://", "http://"};

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Exact and case-sensitive: "h264" is found among the codecs, "H264" is not.
bool one_of(std::string_view s, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// substr cuts the count to what is there, so an s shorter than the prefix compares unequal instead
// of being read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Zero is even, so it is the lower bound that refuses it; 1080 passes, 1081 does not.
bool picture_side(std::uint32_t v) { return v % 2 == 0 && v >= kMinPictureSide && v <= kMaxPictureSide; }

bool kbps_ok(std::uint32_t v) { return v >= 1 && v <= kMaxKbps; }

// "rtp://127.0.0.1:" then a port: an optional "+", digits only, 1 to 65535.
bool dest_ok(std::string_view dest) {
  if (!starts_with(dest, kRtpDestPrefix)) return false;
  std::string_view port = dest.substr(kRtpDestPrefix.size());
  // Only one sign is taken off: "+5004" goes on as 5004, while "++5004" fails at the digit test.
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value is at most 65535 before the next step and cannot wrap
    // however long the port is. Leading zeros are accepted: "005004" is 5004.
    if (value > 65535) return false;
  }
  return value != 0;
}

// NaN and the infinities fail whatever the bounds are; both ends of the range are included.
bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool rect_ok(const std::optional<std::array<std::int32_t, 8>>& rect) {
  // A request without a rectangle is valid; the limits apply only when one is given.
  if (!rect) return true;
  for (std::int32_t v : *rect) {
    if (v < -kMaxRectValue || v > kMaxRectValue) return false;
  }
  const auto& r = *rect;
  // These four must be positive, while the other four entries may be zero or negative within the
  // bound.
  return r[2] > 0 && r[3] > 0 && r[6] > 0 && r[7] > 0;
}

bool has_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const std::size_t n = core::text::utf8_sequence_length(p, end);
    if (n == 0) return true;  // not text at all: refused like white space
    // Decoding relies on the length test above having accepted the sequence, so the two must stay
    // in this order.
    if (core::text::is_white_space(core::text::utf8_decode_valid(p, n))) return true;
    p += n;
  }
  return false;
}

bool enroll_ok(const Request::MachineEnroll& e) {
  const bool scheme = std::any_of(kServerSchemes.begin(), kServerSchemes.end(),
                                  [&](std::string_view s) { return starts_with(e.server, s); });
  // The length is tested before the scan, which keeps the walk over the server text to at most
  // kMaxServerBytes.
  if (!scheme || e.server.size() > kMaxServerBytes || has_white_space(e.server)) return false;
  if (e.token.size() < kMinTokenBytes || e.token.size() > kMaxTokenBytes) return false;
  if (!starts_with(e.token, core::account::kMachineTokenPrefix)) return false;
  // Covers the whole token, prefix included, just as the length limits above do.
  if (!std::all_of(e.token.begin(), e.token.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; })) {
    return false;
  }
  // Only the length in bytes is limited; an empty user passes.
  return e.user.size() <= kMaxUserBytes;
}

bool uuid_ok(std::string_view id) {
  if (id.size() != kUuidBytes) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The dashes split 36 characters into groups of 8, 4, 4, 4 and 12; every other place must hold
    // a hex digit. Version and variant digits are not looked at.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? id[i] != '-' : !is_hex_digit(id[i])) return false;
  }
  return true;
}

bool host_ok(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  // A colon cannot occur in an accepted name, so it settles which rule applies. Text without one,
  // a dotted IPv4 address included, is checked by its characters only.
  if (host.find(':') != std::string_view::npos) {
    // The whole of it an IPv6 address in plain text: no brackets, no zone.
    const auto ip = platform::IpAddress::parse(host);
    return ip && ip->is_v6();
  }
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

bool targets_ok(const std::vector<TunnelTarget>& targets) {
  // An empty list passes, since all_of holds for no elements; the count is tested first so that a
  // long list is refused without looking at its entries.
  if (targets.size() > kMaxTunnelTargets) return false;
  return std::all_of(targets.begin(), targets.end(),
                     [](const TunnelTarget& t) { return uuid_ok(t.id) && host_ok(t.host) && t.port != 0; });
}

bool adopt_ok(const std::optional<std::string>& adopt) {
  // Absent is fine, but a value that is present must have the full length, so an empty string is
  // refused.
  return !adopt || (adopt->size() == kAdoptHexDigits && std::all_of(adopt->begin(), adopt->end(), is_hex_digit));
}

}  // namespace

// A lambda for the exact type wins over the generic one at the end, which accepts whatever has no
// rule of its own. A new request kind with values to limit therefore needs its own lambda here, as
// the code compiles without one.
bool Request::is_valid() const {
  return std::visit(
      overloaded{
          [](const CaptureStart& c) {
            // Indexes are compared with "<" because they start at 0: outputs 0 to 31 pass, 32 does
            // not.
            return dest_ok(c.dest) && picture_side(c.width) && picture_side(c.height) && c.fps >= 1 &&
                   c.fps <= kMaxFps && kbps_ok(c.bitrate_kbps) && c.output_idx < kOutputCount &&
                   one_of(c.codec, kCodecs) && one_of(c.encoder, kEncoders);
          },
          [](const SetBitrate& b) { return kbps_ok(b.kbps); },
          [](const SwitchOutput& s) { return s.idx < kOutputCount; },
          [](const SetMonitor& m) { return rect_ok(m.rect); },
          [](const Pointer& p) { return within(p.x, 0.0, 1.0) && within(p.y, 0.0, 1.0); },
          [](const PointerRelative& p) {
            return within(p.dx, -kMaxRelative, kMaxRelative) && within(p.dy, -kMaxRelative, kMaxRelative);
          },
          [](const Scroll& s) {
            return within(s.dx, -kMaxRelative, kMaxRelative) && within(s.dy, -kMaxRelative, kMaxRelative);
          },
          [](const Button& b) { return b.button < kButtonCount; },
          [](const Key& k) { return k.code < kKeyCodeCount; },
          [](const MachineLease& l) { return adopt_ok(l.adopt); },
          [](const MachineEnroll& e) { return enroll_ok(e); },
          [](const TunnelTargets& t) { return targets_ok(t.targets); },
          [](const AgentHello& a) {
            // Not picture_side, because odd sizes are allowed here: 1365 by 767 passes, though
            // CaptureStart would refuse it.
            return a.width >= kMinPictureSide && a.width <= kMaxPictureSide && a.height >= kMinPictureSide &&
                   a.height <= kMaxPictureSide;
          },
          [](const auto&) { return true; },
      },
      value);
}

}  // namespace kestrune::desktop_helper
