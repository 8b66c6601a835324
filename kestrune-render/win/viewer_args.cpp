/*
 * Turns the viewer's arguments and an SDP text into plain values. Malformed arguments and SDP
 * lines are skipped or fall back to defaults; an error can come only from reading the file or from
 * its UTF-8 check. parse_sdp_file bounds and checks the bytes, then parse_sdp_text walks the lines
 * once and applies the collected source filters at the end. The text helpers return views into
 * their input, which has to outlive them.
 */
#include "kestrune-render/win/viewer_args.hpp"

#include <cstring>
#include <system_error>

#include "kestrune-core/text/text.hpp"
#include "platform/files.hpp"

namespace kestrune::render::win {
namespace {

constexpr std::string_view kProbe = "--probe";
constexpr std::string_view kWid = "--wid";
constexpr std::string_view kMode = "--mode";
constexpr std::string_view kPace = "--pace";
// SDP keys are compared with the whole text before a line's first space, so an rtpmap for a
// payload type other than 96 is ignored.
constexpr std::string_view kVideoKey = "m=video";
constexpr std::string_view kRtpmapKey = "a=rtpmap:96";
constexpr std::string_view kConnectionKey = "c=IN";
constexpr std::string_view kSourceFilterKey = "a=source-filter:";
constexpr std::string_view kIncludeMode = "incl";
constexpr std::string_view kNetType = "IN";
constexpr std::string_view kIp4 = "IP4";
constexpr std::string_view kAnyDestination = "*";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kH264Name = "H264";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// One leading '+' is dropped, then at least one digit is needed. A single foreign character
// rejects the whole text instead of ending the number.
std::optional<std::uint64_t> parse_digits(std::string_view s, unsigned base) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tested before multiplying, so the next line cannot wrap: in base 10, 18446744073709551615 is
    // accepted and 18446744073709551616 is rejected.
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t end = i;
    while (end < s.size() && !is_space(s[end])) ++end;
    if (end > i) out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// An IPv6 address becomes none as well, so callers need one test for both cases.
std::optional<platform::IpAddress> ipv4(std::string_view text) {
  auto ip = platform::IpAddress::parse(text);
  if (!ip || ip->is_v6()) return std::nullopt;
  return ip;
}

// One including filter: its destination ("*" or an address) and its senders.
struct SourceFilter {
  std::string_view destination;
  std::vector<platform::IpAddress> sources;
};

}  // namespace

bool wants_probe(std::span<const std::string> argv) {
  for (const auto& a : argv) {
    if (a == kProbe) return true;
  }
  return false;
}

std::uint64_t parse_window_handle(std::string_view text) {
  std::string_view s = trim(text);
  std::optional<std::uint64_t> v;
  // The prefix is looked for before any sign, so "+0x2A" takes the decimal branch, stops at the
  // 'x' and gives 0.
  if (s.starts_with("0x") || s.starts_with("0X")) {
    v = parse_digits(s.substr(2), 16);
  } else {
    v = parse_digits(s, 10);
  }
  return v.value_or(0);
}

ViewerArgs parse_viewer_args(std::span<const std::string> args) {
  ViewerArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kWid) {
      // A "--wid" at the very end has no value and changes nothing; of several, the last one with
      // a value wins.
      if (i + 1 < args.size()) {
        out.parent_window = parse_window_handle(args[i + 1]);
        ++i;
      }
    } else if (a == kMode || a == kPace) {
      // The option's value is stepped over so that it is not taken for the path: "--mode fit
      // a.sdp" leaves a.sdp as the path.
      ++i;
    } else if (a.size() >= 2 && a.starts_with("--")) {
      // an option we do not know: skipped alone
    } else if (!out.sdp_path) {
      out.sdp_path = a;
    }
  }
  return out;
}

SdpInfo parse_sdp_text(std::string_view text) {
  SdpInfo info;
  std::vector<SourceFilter> filters;
  while (true) {
    const auto nl = text.find('\n');
    // Without a further newline nl is npos and substr takes the rest, so an unterminated last line
    // is still read before the break below.
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view key = line.substr(0, space);
      std::string_view rest = line.substr(space + 1);
      if (key == kVideoKey) {
        std::string_view word = trim(rest);
        std::size_t end = 0;
        while (end < word.size() && !is_space(word[end])) ++end;
        word = word.substr(0, end);
        if (!word.empty()) {
          auto v = parse_digits(word, 10);
          // An unreadable or too large number resets the port to 0: both "70000" and "5004/2" do.
          info.port = (v && *v <= 65535) ? static_cast<std::uint16_t>(*v) : 0;
        }
      } else if (key == kRtpmapKey) {
        std::string up(rest);
        for (char& c : up) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        std::string_view u = up;
        // The last matching rtpmap line wins, so a name noted by an earlier one must go.
        info.unknown_encoding.reset();
        if (u.starts_with("H265") || u.starts_with("HEVC")) {
          info.codec = VideoCodec::Hevc;
        } else if (u.starts_with("AV1")) {
          info.codec = VideoCodec::Av1;
        } else {
          info.codec = VideoCodec::H264;
          // A name that is none of ours cannot play; an empty rest or one
          // that starts with a blank names nothing and reads as H.264.
          if (!rest.empty() && !is_space(rest.front()) && !u.starts_with(kH264Name)) {
            // front() needs at least one word, which the test above ensures: rest starts with a
            // character that is not blank.
            info.unknown_encoding = std::string(words(rest).front());
          }
        }
      } else if (key == kConnectionKey) {
        // "IP4 <address>[/ttl]"; anything else leaves the loopback default, the safe one.
        const auto w = words(rest);
        if (w.size() >= 2 && w[0] == kIp4) {
          if (auto ip = ipv4(w[1].substr(0, w[1].find('/')))) info.address = *ip;
        }
      } else if (key == kSourceFilterKey) {
        const auto w = words(rest);
        // Five words are the least: mode, network type, address type, destination and one sender.
        // Senders that are not IPv4 are left out.
        if (w.size() >= 5 && w[0] == kIncludeMode && w[1] == kNetType && w[2] == kIp4) {
          // w[3] views the caller's text, not the vector w, so it stays valid after this line is
          // done.
          SourceFilter f{w[3], {}};
          for (std::size_t i = 4; i < w.size(); ++i) {
            if (auto ip = ipv4(w[i])) f.sources.push_back(*ip);
          }
          filters.push_back(std::move(f));
        }
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // A filter names its destination; it applies to the address we bind.
  for (const SourceFilter& f : filters) {
    // Compared only after the last line, because a connection line that follows the filter can
    // still change info.address. A destination that is not IPv4 matches nothing.
    if (f.destination != kAnyDestination) {
      auto dest = ipv4(f.destination);
      if (!dest || *dest != info.address) continue;
    }
    info.sources.insert(info.sources.end(), f.sources.begin(), f.sources.end());
  }
  return info;
}

Result<SdpInfo, std::string> parse_sdp_file(const std::string& path) {
  // /dev/zero or a FIFO under the name must neither grow nor stall us.
  auto content = platform::read_small_regular_file(path, kMaxSdpBytes, false, platform::FinalLink::Follow);
  if (!content) {
    const std::error_code e = content.error();
    if (e == std::errc::is_a_directory || e == std::errc::invalid_argument) return err(std::string(kSdpNotRegular));
    if (e == std::errc::file_too_large) return err(std::string(kSdpTooLarge));
    // strerror expects an errno number, so e.value() has to be one.
    return err(std::string(std::strerror(e.value())) + " (os error " + std::to_string(e.value()) + ")");
  }
  if (!core::text::is_valid_utf8(*content)) return err(std::string(kNotUtf8));
  return parse_sdp_text(*content);
}

}  // namespace kestrune::render::win
