/*
 * Decides which account server calls may pass, by matching the path against a fixed set of shapes
 * and refusing whatever fits none. A path is cut into segments, then their number and each
 * segment's text are checked; orgs paths may also carry a limited query, and scripts calls are
 * tied to their method. Segments are compared as raw text without percent-decoding, so an escaped
 * character is refused.
 */
#include "app/account/pass_through.hpp"

#include <array>
#include <vector>

namespace kestrune::app::account {

namespace {

constexpr std::string_view kPrefix = "/v1/";
constexpr std::array<std::string_view, 5> kQueryKeys = {"kind", "limit", "before", "device", "direction"};
constexpr std::array<std::string_view, 6> kOrgChildren = {"sso", "audit", "events", "groups", "invites", "domains"};

bool pass_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool pass_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <std::size_t N>
bool pass_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto word : words) {
    if (text == word) return true;
  }
  return false;
}

// The segments after "/v1/", empty ones kept (they match no rule); none without the prefix.
std::optional<std::vector<std::string_view>> pass_segments(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  std::vector<std::string_view> out;
  // The result holds at least one segment: "/v1/" gives one empty segment, and "/v1/orgs/" gives
  // "orgs" and an empty one, so a trailing slash is refused.
  for (;;) {
    const auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// The segment count picks the rule, and each index is read only once the count has shown that it
// exists. A new route needs its own case or it falls to the default and is refused.
bool pass_org_shape(const std::vector<std::string_view>& s) {
  const std::size_t n = s.size();
  if (n == 0) return false;
  if (s[0] == "org-invites") return n == 2 && (s[1] == "accept" || orgs::invite_code_valid(s[1]));
  if (s[0] != "orgs") return false;
  if (n == 1) return true;
  if (n == 2) return s[1] == "devices" || is_uuid_text(s[1]);
  // Every longer shape hangs below one organisation, so its id is checked once here; "devices" is
  // accepted only as the last segment.
  if (!is_uuid_text(s[1])) return false;
  switch (n) {
    case 3:
      return pass_one_of(s[2], kOrgChildren);
    case 4:
      // A domain is named by its text, so it must be handled before the UUID test that the other
      // collections share.
      if (s[2] == "domains") return orgs::domain_allowed(s[3]);
      return (s[2] == "groups" || s[2] == "invites" || s[2] == "members") && is_uuid_text(s[3]);
    case 5:
      return s[2] == "domains" && orgs::domain_allowed(s[3]) && s[4] == "verify";
    case 6:
      return s[2] == "groups" && is_uuid_text(s[3]) && (s[4] == "devices" || s[4] == "access") && is_uuid_text(s[5]);
    default:
      return false;
  }
}

}  // namespace

// Accepts the 8-4-4-4-12 layout with hex digits in either case. The version and variant digits are
// not looked at.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !pass_hex(text[i])) return false;
  }
  return true;
}

namespace orgs {

bool invite_code_valid(std::string_view segment) {
  // The required length counts the prefix too; the loop below then checks only what follows it.
  if (segment.size() != kInviteCodeChars || !segment.starts_with(kInviteCodePrefix)) return false;
  for (char c : segment.substr(kInviteCodePrefix.size())) {
    if (!pass_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Only lower-case names pass, so "Example.com" is refused while "example.com" is accepted. A name
// without a dot also passes.
bool domain_allowed(std::string_view segment) {
  if (segment.empty() || segment.size() > kMaxDomainChars) return false;
  if (segment.front() == '.' || segment.back() == '.') return false;
  if (segment.find("..") != std::string_view::npos) return false;
  for (char c : segment) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Checks the characters first, then each pair's key. Values may be empty and keys may repeat:
// "limit=20&before=" passes, while "limit=20&" fails on the empty pair after the last ampersand.
bool query_allowed(std::string_view query) {
  if (query.empty() || query.size() > kMaxQueryChars) return false;
  for (char c : query) {
    if (!pass_alnum(c) && c != '&' && c != '-' && c != '.' && c != '_' && c != '=') return false;
  }
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return false;  // also the empty pair
    if (!pass_one_of(pair.substr(0, eq), kQueryKeys)) return false;
    // A second equals sign is refused, so a pair can be split in only one way.
    if (pair.find('=', eq + 1) != std::string_view::npos) return false;
    if (amp == std::string_view::npos) return true;
    query.remove_prefix(amp + 1);
  }
}

// Splits at the first question mark; a second one lands in the query, whose character set refuses
// it. A bare question mark at the end is refused as well, because an empty query is not allowed.
bool path_allowed(std::string_view path) {
  const auto mark = path.find('?');
  const auto segments = pass_segments(path.substr(0, mark));
  if (!segments) return false;
  if (mark != std::string_view::npos) {
    const auto& s = *segments;
    // This test fixes the whole path to a shape that pass_org_shape accepts too, so that check is
    // not repeated for paths with a query.
    const bool takes_query =
        s.size() == 3 && s[0] == "orgs" && is_uuid_text(s[1]) && (s[2] == "events" || s[2] == "audit");
    return takes_query && query_allowed(path.substr(mark + 1));
  }
  return pass_org_shape(*segments);
}

}  // namespace orgs

namespace scripts {

// Returns a literal rather than a view of the argument, so the result stays valid after the
// caller's method text is gone. Methods must match in upper case. The query is not split off, so
// "/v1/scripts?limit=5" is refused.
std::optional<std::string_view> call_allowed(std::string_view method, std::string_view path) {
  const auto segments = pass_segments(path);
  if (!segments || segments->empty() || (*segments)[0] != "scripts") return std::nullopt;
  const auto& s = *segments;
  const std::size_t n = s.size();
  const bool list = n == 1;
  const bool runs = n == 2 && s[1] == "runs";
  const bool one_run = n == 3 && s[1] == "runs" && is_uuid_text(s[2]);
  // "runs" is not a UUID, so this never holds together with the runs list.
  const bool one_script = n == 2 && is_uuid_text(s[1]);
  if (method == "GET" && (list || runs || one_run)) return "GET";
  if (method == "POST" && (list || runs)) return "POST";
  if (method == "PATCH" && one_script) return "PATCH";
  if (method == "DELETE" && one_script) return "DELETE";
  return std::nullopt;
}

}  // namespace scripts

}  // namespace kestrune::app::account
