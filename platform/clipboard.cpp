/*
 * Turns clipboard failures into their texts and converts file paths to and from a URI list. The
 * writer percent-encodes bytes and the reader undoes it, so an absolute path comes back byte for
 * byte. The functions share no state and need no order of calls.
 */
#include "platform/clipboard.hpp"

namespace kestrune::platform::clipboard {
namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kLocalHost = "localhost";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A % not followed by two hex digits stays as it is: a sloppy writer's
// name still arrives.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both digits inside the string, so a % among the last two characters is
    // copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes all three characters; decoded output is not decoded
        // again, so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::string error_text(ErrorKind kind, std::string_view detail) {
  switch (kind) {
    case ErrorKind::NotAvailable: return std::string(kNotAvailable);
    case ErrorKind::NotSupported: return std::string(kNotSupported);
    case ErrorKind::HeldByOther: return std::string(kHeldByOther);
    case ErrorKind::ConversionFailed: return std::string(kConversionFailed);
    case ErrorKind::Unknown: break;
  }
  return std::string(kUnknownPrefix) + std::string(detail);
}

std::string uri_list_from_paths(std::span<const std::filesystem::path> paths) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& path : paths) {
    const std::string& bytes = path.native();
    out += kFileScheme;
    for (const char ch : bytes) {
      // Unsigned, so bytes from 0x80 up give table indexes of 0 to 15; 0xC3 becomes "%C3".
      const auto c = static_cast<unsigned char>(ch);
      if (unreserved(c) || c == '/') {
        out.push_back(ch);
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
      }
    }
    out += "\r\n";
  }
  return out;
}

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view list) {
  std::vector<std::filesystem::path> out;
  while (!list.empty()) {
    const auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
    // A CR left here would end up in the file name; lines ending in a bare LF work too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kFileScheme)) continue;
    line.remove_prefix(kFileScheme.size());
    const auto slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view host = line.substr(0, slash);
    if (!host.empty() && host != kLocalHost) continue;
    std::string path = percent_decode(line.substr(slash));
    if (path.empty()) continue;
    out.emplace_back(std::move(path));
  }
  return out;
}

}  // namespace kestrune::platform::clipboard
