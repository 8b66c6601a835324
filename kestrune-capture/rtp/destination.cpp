/*
 * Turns a destination text into one IP endpoint. Scheme and path are stripped first, then a
 * numeric address is tried, and only if that fails is the text split into host and port for a name
 * lookup.
 */
#include "kestrune-capture/rtp/destination.hpp"

#include <fmt/format.h>

namespace kestrune::capture::rtp {
namespace {

constexpr std::string_view kScheme = "rtp://";
constexpr std::string_view kBadAddress = "invalid socket address";
constexpr std::string_view kBadPort = "invalid port value";

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits reach at most 99999, so v cannot overflow before the range check; an empty port is
  // refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<platform::IpEndpoint, std::string> resolve_dest(std::string_view text) {
  if (text.starts_with(kScheme)) text.remove_prefix(kScheme.size());
  text = text.substr(0, text.find('/'));

  if (auto numeric = platform::IpEndpoint::parse(text)) return *numeric;

  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return err(fmt::format(fmt::runtime(kDestResolveError), text, kBadAddress));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return err(fmt::format(fmt::runtime(kDestResolveError), text, kBadPort));
  auto found = platform::resolve_host(text.substr(0, colon), *port);
  if (!found) return err(fmt::format(fmt::runtime(kDestResolveError), text, found.error()));
  if (found->empty()) return err(fmt::format(fmt::runtime(kDestNoAddress), text));
  // Uses the first address found and does not try the others.
  return found->front();
}

}  // namespace kestrune::capture::rtp
