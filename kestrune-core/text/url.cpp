/*
 * Splits an absolute URL into normalized parts, puts them back together, and converts between form
 * pairs and query text. Parsing works on a cleaned copy of the input and consumes it from the
 * left: scheme, authority, path, query, fragment, each step removing what it read. The parts are
 * stored already percent-encoded, so serialize only joins them and adds the separators. The host
 * is the one part that is decoded, then checked. Failure at any step gives no URL at all.
 */
#include "kestrune-core/text/url.hpp"

#include <array>
#include <charconv>

#include "kestrune-core/text/text.hpp"

namespace kestrune::core::text {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

struct SpecialScheme {
  std::string_view name;
  std::uint16_t port;
};
// This table is both the list of accepted schemes and the source of the default ports that
// parse_url leaves out.
constexpr std::array<SpecialScheme, 5> kSpecial{{{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

// Names the part of the URL being written; each part has its own characters that need escaping.
enum class Set { Fragment, Query, Path, Userinfo };

// Control bytes and all bytes above 0x7E are escaped in every part. "%" is in none of the lists,
// so an escape already in the input, such as "%20", is not encoded a second time.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::Fragment:
      return any(" \"<>`");
    case Set::Query:
      return any(" \"#<>'");
    case Set::Path:
      return any(" \"#<>?`{}");
    case Set::Userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// Works byte by byte, so one character may give several escapes: "é" (C3 A9) becomes "%C3%A9".
void encode_into(std::string& out, std::string_view text, Set set) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

// Returns -1 for a character that is no hex digit; percent_decode relies on that as its test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
std::string cleaned(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  // Repair comes last, so the parser that follows sees valid UTF-8 even if removing a tab or line
  // break joined or exposed odd bytes.
  return to_valid_utf8(out);
}

// The escaped spellings count too, because the path is not decoded before its segments are
// compared.
bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A host ending in a number is an IPv4 address: four decimal parts of 0 to 255.
std::optional<std::string> ipv4_host(std::string_view host) {
  std::string_view last = host;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  // Only the last label decides: "1.example" is an ordinary name, while "example.1" counts as
  // numeric and then fails below. A last label starting with "0x" also counts as numeric and is
  // refused, as the parts must be decimal.
  const bool numeric = !last.empty() && (last.find_first_not_of("0123456789") == std::string_view::npos ||
                                         (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')));
  if (!numeric) return std::string(host);
  std::string out;
  std::size_t parts = 0;
  std::string_view rest = host;
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  while (true) {
    const auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    // At most three digits reach from_chars, so it can neither fail nor overflow, and its result
    // needs no check.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return {};
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255 || ++parts > 4) return {};
    if (!out.empty()) out += '.';
    out += std::to_string(value);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts != 4) return {};
  return out;
}

std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return {};
  if (raw.front() == '[') {
    // The shortest accepted form is "[::]", four characters.
    if (raw.back() != ']' || raw.size() < 4) return {};
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return {};
    if (inner.find(':') == std::string_view::npos) return {};
    return "[" + lower(inner) + "]";
  }
  // Decoding comes before the character checks, so an escaped delimiter is judged like a plain
  // one: "a%2Fb" turns into "a/b" and is refused.
  const std::string host = lower(percent_decode(raw));
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    // Names outside ASCII would need their ASCII form first; they are refused.
    if (c <= 0x20 || c >= 0x7F) return {};
    if (std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) return {};
  }
  return ipv4_host(host);
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. The scan continues after them and never rereads its
    // own output: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<Url> parse_url(std::string_view input) {
  // `rest` and the views cut from it point into this local string; what goes into the Url is
  // copied.
  const std::string text = cleaned(input);
  std::string_view rest = text;
  // Scheme.
  if (rest.empty() || !ascii_alpha(rest.front())) return {};
  std::size_t colon = 0;
  while (colon < rest.size() && (ascii_alpha(rest[colon]) || ascii_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.'))
    ++colon;
  // The loop stopped at the first character that cannot be in a scheme; unless that is a colon,
  // the text is not absolute.
  if (colon == rest.size() || rest[colon] != ':') return {};
  Url url;
  url.scheme = lower(rest.substr(0, colon));
  std::optional<std::uint16_t> default_port;
  for (const auto& s : kSpecial)
    if (s.name == url.scheme) default_port = s.port;
  if (!default_port) return {};
  rest.remove_prefix(colon + 1);
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  // Authority.
  const std::size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest.remove_prefix(auth_end == std::string_view::npos ? rest.size() : auth_end);
  // The last "@" ends the user information, and the first ":" in it ends the name. In "a@b:c@host"
  // the name is "a@b", stored as "a%40b", and the password is "c".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const auto sep = info.find(':');
    encode_into(url.username, info.substr(0, sep), Set::Userinfo);
    if (sep != std::string_view::npos) encode_into(url.password, info.substr(sep + 1), Set::Userinfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  const std::size_t bracket = authority.rfind(']');
  // The search starts at the closing bracket, if there is one, so the colons in "[::1]:8080" are
  // not taken for the port separator. The user information is already gone, so a colon before a
  // password cannot interfere.
  const std::size_t port_colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return {};
  url.host = std::move(*host);
  // A colon with nothing after it means no explicit port.
  if (port_text && !port_text->empty()) {
    if (port_text->find_first_not_of("0123456789") != std::string_view::npos) return {};
    unsigned long value = 0;
    for (char c : *port_text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Testing after each digit keeps the value small however long the text is; 65535 passes and
      // 65536 is refused.
      if (value > 65535) return {};
    }
    if (value != *default_port) url.port = static_cast<std::uint16_t>(value);
  }
  // Path.
  const std::size_t path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end);
  std::vector<std::string> segments;
  if (!path.empty()) {
    path.remove_prefix(1);  // the slash that ended the authority
    while (true) {
      const std::size_t cut = path.find_first_of("/\\");
      const std::string_view seg = path.substr(0, cut);
      const bool last = cut == std::string_view::npos;
      // ".." drops the segment before it and has no effect at the root. As the last segment it
      // also adds an empty one to keep the final slash: "/a/b/.." goes from [a, b] to [a, ""] and
      // becomes "/a/".
      if (double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        std::string encoded;
        encode_into(encoded, seg, Set::Path);
        segments.push_back(std::move(encoded));
      }
      if (last) break;
      path.remove_prefix(cut + 1);
    }
  }
  if (segments.empty()) segments.emplace_back();
  for (const auto& s : segments) url.path += "/" + s;
  // Query and fragment.
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = rest.find('#');
    // An empty query differs from none: "?" alone stores an empty string, and serialize writes the
    // "?" again. The fragment works the same way.
    url.query.emplace();
    // The count is hash - 1 because the "?" at index 0 is skipped: in "?a=1#x" the hash is at 4
    // and three characters are taken.
    encode_into(*url.query, rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                Set::Query);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    url.fragment.emplace();
    encode_into(*url.fragment, rest.substr(1), Set::Fragment);
  }
  return url;
}

std::string Url::serialize() const {
  std::string out = scheme + "://";
  // A password without a name still needs the "@", and gives ":password@".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  auto put = [&out](std::string_view text) {
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (ascii_alpha(ch) || ascii_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
        out += ch;
      } else if (ch == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  for (const auto& [key, value] : pairs) {
    // After the first pair `out` holds at least its "=", so the separator is right even when key
    // and value are both empty.
    if (!out.empty()) out += '&';
    put(key);
    out += '=';
    put(value);
  }
  return out;
}

FormPairs form_decode(std::string_view query) {
  FormPairs pairs;
  auto decode = [](std::string_view s) {
    std::string spaced(s);
    // "+" must become a space before the escapes are decoded, or an escaped plus would be lost:
    // "a+b%2Bc" gives "a b+c".
    for (char& c : spaced)
      if (c == '+') c = ' ';
    return to_valid_utf8(percent_decode(spaced));
  };
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      // Only the first "=" separates, so "a=b=c" has the value "b=c"; a piece without one gets an
      // empty value.
      pairs.emplace_back(decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

void append_query_pairs(Url& url, const FormPairs& pairs) {
  const std::string added = form_encode(pairs);
  // With no old query text there is nothing to separate, so no leading "&" is written. Otherwise
  // the old query stays exactly as it was and the encoded pairs follow it.
  if (!url.query || url.query->empty()) {
    url.query = added;
  } else if (!added.empty()) {
    *url.query += "&" + added;
  }
}

}  // namespace kestrune::core::text
