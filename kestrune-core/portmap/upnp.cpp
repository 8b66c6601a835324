/*
 * Finds UPnP routers on the local network and manages a UDP port mapping on them through SOAP
 * calls over HTTP. map_port drives the whole path: search collects description URLs from SSDP
 * answers, fetch_service downloads a description and picks a WAN connection service from it, and
 * add_mapping asks that service for its external address and then for the port. delete_mapping
 * needs the service and external port of an earlier mapping. The XML scan hands out views into the
 * text it is given, so that text must outlive them. The random port generator, one per thread, is
 * the only state kept between calls.
 */
#include "kestrune-core/portmap/upnp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/random.hpp"

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::core::portmap::upnp {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

std::string UpnpError::text() const {
  switch (kind) {
    case Kind::NoRouter: return "no UPnP router";
    case Kind::Fault: return fmt::format("UPnP error {}", code);
    case Kind::Other: return other;
  }
  return other;
}

namespace {

// Works on ASCII alone, so the result does not depend on the process locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Decimal with an optional leading "+", nothing else.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v is at most 65535 before the next step and v * 10 + 9 cannot
    // overflow 32 bits. "65535" passes; "65536" fails on its last digit.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Reads a chunk size: hexadecimal in either case with an optional leading "+". "1a" gives 1, then
// 1 * 16 + 10 = 26. Empty input or any other character gives none.
std::optional<std::uint64_t> parse_hex_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // The shift below drops the top four bits, so they must still be clear here; otherwise a long
    // number would wrap to a small one.
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

std::optional<Ipv4> parse_dotted_quad(std::string_view s) {
  Ipv4 out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = s.find('.');
    const std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    // Three digits at most, which keeps v at 999 or less before the range test.
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return out;
}

std::string dotted(const Ipv4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

bool is_loopback(const SocketAddress& a) {
  if (!a.is_v6()) return a.ip[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return a.ip == one;
}

// Gives an empty view both for a missing element and for an empty one; has_first tells the two
// apart.
std::string_view first_text(std::string_view xml, std::string_view name) {
  const auto found = find_texts(xml, name, 1);
  return found.empty() ? std::string_view() : found.front();
}

bool has_first(std::string_view xml, std::string_view name) { return !find_texts(xml, name, 1).empty(); }

// A socket of the given kind that no child process inherits.
template <class Socket, class Protocol>
Result<Socket, std::string> open_cloexec(const runtime::Executor& ex, Protocol protocol, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::error_code(errno, std::system_category()).message());
  Socket sock(ex);
  boost::system::error_code ec;
  sock.assign(protocol, fd, ec);
  // A failed assign leaves the descriptor with this function, so it is closed by hand; after
  // success the socket owns it.
  if (ec) {
    ::close(fd);
    return err(ec.message());
  }
  return sock;
}

// One generator per thread, so no lock is needed. It is seeded from the system's random source on
// the thread's first use.
thread_local std::optional<std::mt19937_64> t_port_generator;

std::uint16_t default_random_port() {
  if (!t_port_generator) t_port_generator.emplace(platform::os_random().next_u64());
  std::uniform_int_distribution<int> pick(kRandomPortLow, kRandomPortHigh);
  return static_cast<std::uint16_t>(pick(*t_port_generator));
}

using Received = std::tuple<boost::system::error_code, std::size_t>;

// buf and from are references into the caller's frame and are written when the datagram arrives,
// so the caller must keep both alive while it awaits.
runtime::Task<Received> receive_answer(udp::socket& sock, std::array<char, kSsdpBufferBytes>& buf, udp::endpoint& from) {
  co_return co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::string search_datagram(std::string_view target) {
  std::string d = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ";
  d += target;
  d += "\r\n\r\n";
  return d;
}

// Accepts an answer only from an IPv4 sender in 10/8, 127/8, 172.16/12 or 192.168/16, and only if
// its location names that same sender. A host on the network therefore cannot direct the later
// HTTP requests to another address.
std::optional<HttpUrl> parse_ssdp_answer(std::string_view answer, const SocketAddress& sender) {
  if (sender.is_v6()) return std::nullopt;
  const auto& a = sender.ip;
  const bool private_or_loopback = a[0] == 10 || a[0] == 127 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||
                                   (a[0] == 192 && a[1] == 168);
  if (!private_or_loopback) return std::nullopt;
  std::size_t pos = 0;
  while (pos <= answer.size()) {
    const auto lf = answer.find('\n', pos);
    std::string_view line = answer.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // One past the end stops the loop after a last line that has no line feed.
    pos = lf == std::string_view::npos ? answer.size() + 1 : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "location:" has 9 characters, so a shorter line than 10 has no value. The test also keeps
    // line[i] below within bounds.
    if (line.size() < 10) continue;
    constexpr std::string_view kName = "location:";
    bool is_location = true;
    for (std::size_t i = 0; i < kName.size(); ++i) is_location = is_location && ascii_lower(line[i]) == kName[i];
    if (!is_location) continue;
    auto url = parse_http_url(line.substr(kName.size()));
    // The first location line decides: if it does not parse or names another address, the whole
    // answer is dropped and later lines are not tried.
    if (!url || url->ip != Ipv4{a[0], a[1], a[2], a[3]}) return std::nullopt;
    return url;
  }
  return std::nullopt;
}

std::optional<HttpUrl> parse_http_url(std::string_view text_in) {
  std::string_view s = text::trim(text_in);
  constexpr std::string_view kScheme = "http://";
  if (s.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  s.remove_prefix(kScheme.size());
  const auto slash = s.find('/');
  const std::string_view authority = s.substr(0, slash);
  HttpUrl url;
  url.path = slash == std::string_view::npos ? std::string("/") : std::string(s.substr(slash));
  std::string_view host = authority;
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const auto port = parse_u16(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    url.port = *port;
  }
  const auto ip = parse_dotted_quad(host);
  if (!ip) return std::nullopt;
  url.ip = *ip;
  return url;
}

std::string http_request_bytes(const HttpUrl& location, std::string_view method, const Pairs& headers,
                               std::string_view body) {
  std::string r;
  r.reserve(256 + body.size());
  r += method;
  r += ' ';
  r += location.path;
  r += " HTTP/1.1\r\n";
  r += fmt::format("Host: {}:{}\r\n", dotted(location.ip), location.port);
  // http_exchange reads until the connection ends, so the router has to close it after the answer.
  r += "Connection: close\r\n";
  r += "User-Agent: ";
  r += kUserAgent;
  r += "\r\n";
  // The length counts bytes and is written for an empty body too, as 0.
  r += fmt::format("Content-Length: {}\r\n", body.size());
  for (const auto& [name, value] : headers) r += name + ": " + value + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// Looks for a Transfer-Encoding header that mentions chunked, in any letter case, so that
// parse_response knows whether to run dechunk.
bool is_chunked(std::string_view head) {
  std::size_t pos = 0;
  while (pos <= head.size()) {
    const auto lf = head.find('\n', pos);
    const std::string_view line = head.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? head.size() + 1 : lf + 1;
    // "transfer-encoding:" has 18 characters, so shorter lines cannot match and are spared the
    // lowercase copy.
    if (line.size() < 18) continue;
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) return true;
  }
  return false;
}

// Joins the chunks of a body: "4\r\nabcd\r\n0\r\n\r\n" gives "abcd". Only a chunk of size 0 ends
// it with success, so a body that was cut off gives none instead of a partial text.
std::optional<std::string> dechunk(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (bytes.size() - pos > 1) {
    const auto crlf = bytes.find("\r\n", pos);
    if (crlf == std::string_view::npos) return std::nullopt;
    std::string_view size_line = bytes.substr(pos, crlf - pos);
    if (!text::is_valid_utf8(size_line)) return std::nullopt;
    // A chunk extension, the part from ";" on, is dropped before the size is read.
    size_line = text::trim(size_line.substr(0, size_line.find(';')));
    const auto size = parse_hex_u64(size_line);
    if (!size) return std::nullopt;
    // Anything after the last chunk, such as trailer headers, is ignored.
    if (*size == 0) return out;
    pos = crlf + 2;
    // Compares with what is left instead of adding to pos, since a huge size could overflow the
    // sum. pos never passes the end, so the subtraction cannot wrap.
    if (bytes.size() - pos < *size) return std::nullopt;
    out.append(bytes.substr(pos, static_cast<std::size_t>(*size)));
    pos += static_cast<std::size_t>(*size);
    if (bytes.size() - pos < 2) return std::nullopt;
    pos += 2;
  }
  return std::nullopt;
}

// Splits at the first empty line, takes the status from the second word of the first line
// ("HTTP/1.1 200 OK" gives 200) and decodes the body if it is chunked. Any malformed piece gives
// none, which http_exchange reports as a bad answer.
std::optional<HttpResponse> parse_response(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view head = bytes.substr(0, end);
  if (!text::is_valid_utf8(head)) return std::nullopt;
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  const auto tokens = text::split_white_space(status_line);
  if (tokens.size() < 2) return std::nullopt;
  const auto status = parse_u16(tokens[1]);
  if (!status) return std::nullopt;
  std::string_view body = bytes.substr(end + 4);
  // Declared outside the branch because body becomes a view into it and is read after the branch
  // ends.
  std::optional<std::string> decoded;
  if (is_chunked(head)) {
    decoded = dechunk(body);
    if (!decoded) return std::nullopt;
    body = *decoded;
  }
  return HttpResponse{*status, text::to_valid_utf8(body)};
}

namespace {

// One start tag of the scan (not skipped): "<" at lt, ">" at gt.
struct StartTag {
  std::size_t lt = 0;
  std::size_t gt = 0;
  std::string_view name;  // full, prefix included
};

// Drops the namespace prefix, so "u:errorCode" and "errorCode" are both found as "errorCode"
// whatever prefix a router uses.
std::string_view local_part(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The start tags whose local name is wanted, in document order: one forward
// pass, each "<" paired with the next ">" after it.
std::vector<StartTag> start_tags(std::string_view xml, std::string_view local_name) {
  std::vector<StartTag> out;
  std::size_t pos = 0;
  for (;;) {
    const auto lt = xml.find('<', pos);
    if (lt == std::string_view::npos) break;
    const auto gt = xml.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = xml.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    // Passes over comments and declarations, end tags, processing instructions and self-closing
    // elements, which have no text to return.
    if (tag.empty() || tag.front() == '!' || tag.front() == '/' || tag.front() == '?' || tag.back() == '/') continue;
    std::size_t name_end = 0;
    while (name_end < tag.size() && !is_ascii_space(tag[name_end])) ++name_end;
    // The name ends at the first white space, so attributes do not become part of it.
    const std::string_view name = tag.substr(0, name_end);
    if (local_part(name) == local_name) out.push_back({lt, gt, name});
  }
  return out;
}

// Where each "</" + name + ">" with the wanted local name begins, by full
// name, in document order; one forward pass (the ">" search only moves on).
class EndTags {
 public:
  // Nothing is indexed unless `needed` (a name without start tags).
  EndTags(std::string_view xml, std::string_view local_name, bool needed) {
    if (!needed) return;
    std::size_t gt = 0;
    for (std::size_t q = xml.find("</"); q != std::string_view::npos; q = xml.find("</", q + 1)) {
      // gt is searched again only when it lies behind the current tag. Several "</" before one ">"
      // share the same gt, so each stretch of text is searched once and the pass stays linear even
      // on malformed input.
      if (gt != std::string_view::npos && gt < q + 2) gt = xml.find('>', q + 2);
      // With no ">" left, no later end tag can be complete either.
      if (gt == std::string_view::npos) break;
      const std::string_view name = xml.substr(q + 2, gt - q - 2);
      // q only grows, so each list is sorted, which the binary search in first_after relies on.
      if (local_part(name) == local_name) at_[name].push_back(q);
    }
  }
  // The first end tag of `name` beginning at or after `from`.
  std::optional<std::size_t> first_after(std::string_view name, std::size_t from) const {
    const auto it = at_.find(name);
    if (it == at_.end()) return std::nullopt;
    const auto q = std::lower_bound(it->second.begin(), it->second.end(), from);
    if (q == it->second.end()) return std::nullopt;
    return *q;
  }

 private:
  // The keys are views into the scanned text, not copies, so the text must outlive this index.
  std::unordered_map<std::string_view, std::vector<std::size_t>> at_;
};

// The scan of one name over a text: its start tags and end tags, so that the
// first match inside any part of the text is found without scanning it.
struct NameScan {
  NameScan(std::string_view xml, std::string_view local_name)
      : tags(start_tags(xml, local_name)), ends(xml, local_name, !tags.empty()) {}
  // Must stay declared before ends: members are initialised in this order, and the initialiser of
  // ends reads tags.
  std::vector<StartTag> tags;
  EndTags ends;
};

// A malformed description can put many start tags without their end tag in
// one service; past this many misses the service is taken as having none.
constexpr std::size_t kMissesPerPart = 16;

// The first match that a scan of xml[b, e) alone would give, where b is
// just after a start tag's ">" (so that scan sees the same tags as the whole
// text's): the first start tag inside whose end tag is inside too.
std::optional<std::string_view> first_within(std::string_view xml, const NameScan& scan, std::size_t b, std::size_t e) {
  // Tags are in document order, so the first one at or after b is found by binary search instead
  // of a walk from the start.
  auto it = std::lower_bound(scan.tags.begin(), scan.tags.end(), b,
                             [](const StartTag& t, std::size_t at) { return t.lt < at; });
  std::size_t misses = 0;
  for (; it != scan.tags.end() && it->gt < e; ++it) {
    const auto q = scan.ends.first_after(it->name, it->gt + 1);
    // The end tag takes the name plus three characters, "</" and ">", and must end by e. For
    // "controlURL" that is 10 + 3 = 13 characters after q.
    if (q && *q + it->name.size() + 3 <= e) return xml.substr(it->gt + 1, *q - it->gt - 1);
    if (++misses >= kMissesPerPart) break;
  }
  return std::nullopt;
}

}  // namespace

// Returns the text between each wanted start tag and the first following end tag with the same
// full name, prefix included, up to limit results. An element nested in one of the same name gets
// a result of its own, and the outer one ends at the inner end tag. The results are views into
// xml.
std::vector<std::string_view> find_texts(std::string_view xml, std::string_view local_name, std::size_t limit) {
  std::vector<std::string_view> out;
  if (limit == 0) return out;
  const NameScan scan(xml, local_name);
  for (const auto& t : scan.tags) {
    const auto q = scan.ends.first_after(t.name, t.gt + 1);
    // A start tag without its end tag is skipped and does not count toward the limit.
    if (!q) continue;
    out.push_back(xml.substr(t.gt + 1, *q - t.gt - 1));
    if (out.size() >= limit) break;
  }
  return out;
}

// Escapes what matters in element text; quotes pass through as they are. Each input character is
// handled once, so the "&" of an inserted entity is not escaped again.
std::string xml_escape(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (const char c : t) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Picks the service to send SOAP calls to. It first gathers the type and control URL of each
// service element, then chooses among them, so that the preference between types does not depend
// on their order in the document.
std::optional<WanService> find_wan_service(std::string_view description, const HttpUrl& location) {
  HttpUrl base = location;
  if (has_first(description, "URLBase")) {
    const auto from_doc = parse_http_url(text::trim(first_text(description, "URLBase")));
    // URLBase counts only if it names the host and port the description came from; otherwise
    // relative URLs are resolved against the description's own location.
    if (from_doc && from_doc->ip == location.ip && from_doc->port == location.port) base = *from_doc;
  }
  const auto resolve = [&](std::string_view t) -> std::optional<HttpUrl> {
    if (t.starts_with("http://")) return parse_http_url(t);
    if (t.starts_with("/")) return HttpUrl{std::string(t), base.ip, base.port};
    const auto last = base.path.rfind('/');
    // A relative path replaces what follows the last slash: with base path "/igd/desc.xml",
    // "ctl/wan" becomes "/igd/ctl/wan".
    std::string path = last == std::string::npos ? std::string("/") : base.path.substr(0, last + 1);
    path += t;
    return HttpUrl{std::move(path), base.ip, base.port};
  };
  struct Candidate {
    std::optional<std::string_view> type;
    std::optional<HttpUrl> control;
  };
  std::vector<Candidate> candidates;
  // Each service's first serviceType and controlURL from one scan of the
  // whole description: services may nest, and scanning each one's text
  // again would cost its length per service.
  const NameScan types(description, "serviceType");
  // Both scans cover the whole description, so their tag positions can be compared directly with b
  // and e below.
  const NameScan controls(description, "controlURL");
  for (const auto svc : find_texts(description, "service")) {
    // find_texts returns views into description, so the pointer difference is the offset of this
    // service in it.
    const std::size_t b = static_cast<std::size_t>(svc.data() - description.data());
    const std::size_t e = b + svc.size();
    Candidate c;
    if (const auto type = first_within(description, types, b, e)) c.type = text::trim(*type);
    if (const auto control = first_within(description, controls, b, e)) c.control = resolve(text::trim(*control));
    candidates.push_back(std::move(c));
  }
  // The type is the outer loop: a usable WANIPConnection wins over a WANPPPConnection even if it
  // comes later in the document.
  for (const std::string_view pattern : {std::string_view(":WANIPConnection:"), std::string_view(":WANPPPConnection:")}) {
    for (const auto& c : candidates) {
      if (!c.type || c.type->find(pattern) == std::string_view::npos) continue;
      // An absolute control URL can name any host, so it is held to the address and port of the
      // description; a service that fails this is passed over.
      if (!c.control || c.control->ip != location.ip || c.control->port != location.port) continue;
      return WanService{*c.control, std::string(*c.type)};
    }
  }
  return std::nullopt;
}

// Builds the request body for one action. Argument values are escaped and keep the order given,
// while names, action and service type go in as they are.
std::string soap_envelope(std::string_view service_type, std::string_view action, const Pairs& arguments) {
  std::string args;
  for (const auto& [name, value] : arguments) args += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
  std::string out =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  out += fmt::format("<u:{} xmlns:u=\"{}\">", action, service_type);
  out += args;
  out += fmt::format("</u:{}>", action);
  out += "</s:Body></s:Envelope>";
  return out;
}

// Sends one query per search target and collects the distinct locations that answer. No failure is
// reported as an error: the list is then empty or holds what came in so far, and map_port treats
// an empty list as no router.
runtime::Task<std::vector<HttpUrl>> search(SocketAddress destination) {
  std::vector<HttpUrl> found;
  const auto ex = co_await asio::this_coro::executor;
  auto opened = open_cloexec<udp::socket>(ex, udp::v4(), SOCK_DGRAM);
  if (!opened) co_return found;
  udp::socket sock = std::move(opened).value();
  boost::system::error_code ec;
  sock.bind(udp::endpoint(is_loopback(destination) ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any(), 0),
            ec);
  if (ec || destination.is_v6()) co_return found;
  const udp::endpoint to(asio::ip::address_v4(Ipv4{destination.ip[0], destination.ip[1], destination.ip[2],
                                                   destination.ip[3]}),
                         destination.port);
  for (const auto target : kSearchTargets) {
    const std::string datagram = search_datagram(target);
    // A failed send is passed over so that the other targets still get their query.
    boost::system::error_code ignored;
    sock.send_to(asio::buffer(datagram), to, 0, ignored);
  }
  runtime::Clock& clock = runtime::system_clock();
  // One deadline covers the whole collection. Several routers may answer, so the loop does not
  // stop at the first one and normally ends when the window does.
  const auto deadline = clock.now() + kSearchWindow;
  std::array<char, kSsdpBufferBytes> buf{};
  udp::endpoint from;
  for (;;) {
    auto receiving = receive_answer(sock, buf, from);
    std::optional<Received> got = co_await runtime::with_deadline(clock, deadline, std::move(receiving));
    if (!got) break;
    const auto [rec_ec, n] = *got;
    if (rec_ec) break;
    if (!from.address().is_v4()) continue;
    const auto sender = SocketAddress::v4(from.address().to_v4().to_bytes(), from.port());
    const std::string answer = text::to_valid_utf8(std::string_view(buf.data(), n));
    auto url = parse_ssdp_answer(answer, sender);
    // A router can answer several targets with the same location; keeping one copy avoids asking
    // it twice.
    if (url && std::find(found.begin(), found.end(), *url) == found.end()) found.push_back(std::move(*url));
  }
  co_return found;
}

namespace {

// Sends one request on a new connection and reads until the router closes it. Location and request
// are taken by value so that they live in this frame while the socket uses them.
runtime::Task<Result<HttpResponse, std::string>> http_exchange(HttpUrl location, std::string request) {
  const auto ex = co_await asio::this_coro::executor;
  auto opened = open_cloexec<tcp::socket>(ex, tcp::v4(), SOCK_STREAM);
  if (!opened) co_return err(opened.error());
  tcp::socket sock = std::move(opened).value();
  const tcp::endpoint to(asio::ip::address_v4(location.ip), location.port);
  auto [connect_ec] = co_await sock.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return err(connect_ec.message());
  auto [write_ec, written] = co_await asio::async_write(sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return err(write_ec.message());
  std::string answer;
  std::array<char, kHttpReadChunk> chunk{};
  for (;;) {
    auto [read_ec, n] = co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes delivered together with an error are kept.
    answer.append(chunk.data(), n);
    // Caps the memory one answer can take; the limit can be passed by at most one chunk before the
    // call gives up.
    if (answer.size() > kHttpMaxAnswer) co_return err(std::string("the answer is too large"));
    // The end of the stream is the normal end of an answer; any other error fails the call.
    if (read_ec == asio::error::eof) break;
    if (read_ec) co_return err(read_ec.message());
  }
  auto parsed = parse_response(answer);
  if (!parsed) co_return err(std::string("a bad HTTP answer"));
  co_return std::move(*parsed);
}

// Through an optional: the race wants a default-constructible value.
runtime::Task<std::optional<Result<HttpResponse, std::string>>> http_boxed(HttpUrl location, std::string request) {
  Result<HttpResponse, std::string> r = co_await http_exchange(std::move(location), std::move(request));
  co_return std::optional<Result<HttpResponse, std::string>>(std::move(r));
}

}  // namespace

runtime::Task<Result<HttpResponse, std::string>> http_request(HttpUrl location, std::string method, Pairs headers,
                                                              std::string body) {
  // Built before the next line moves location away.
  std::string request = http_request_bytes(location, method, headers, body);
  auto exchange = http_boxed(std::move(location), std::move(request));
  // A single limit for connecting, sending and reading together, so a router that trickles its
  // answer cannot hold the call longer.
  auto got = co_await runtime::with_timeout(runtime::system_clock(), kHttpLimit, std::move(exchange));
  if (!got) co_return err(std::string("the router did not answer"));
  // The outer optional is the timeout's, the inner one is the box that http_boxed adds.
  co_return std::move(**got);
}

runtime::Task<Result<WanService, UpnpError>> fetch_service(HttpUrl location) {
  auto getting = http_request(location, "GET", {}, {});
  Result<HttpResponse, std::string> got = co_await std::move(getting);
  if (!got) co_return err(UpnpError::make_other(got.error()));
  if (got.value().status != 200) {
    co_return err(UpnpError::make_other(fmt::format("description: HTTP {}", got.value().status)));
  }
  auto service = find_wan_service(got.value().body, location);
  if (!service) co_return err(UpnpError::make_other("no WAN connection service"));
  co_return std::move(*service);
}

// Posts one action to the control URL and returns the raw body of a 200 answer. Any other status
// becomes a Fault if the body carries a numeric errorCode, or else an error with the HTTP status.
// add_mapping depends on this split to tell which failures are worth another try.
runtime::Task<Result<std::string, UpnpError>> soap_call(WanService service, std::string action, Pairs arguments) {
  std::string body = soap_envelope(service.service_type, action, arguments);
  // SOAPAction is the service type and the action joined by "#", inside double quotes that are
  // part of the header value.
  Pairs headers{{"Content-Type", "text/xml; charset=\"utf-8\""},
                {"SOAPAction", "\"" + service.service_type + "#" + action + "\""}};
  auto posting = http_request(service.control, "POST", std::move(headers), std::move(body));
  Result<HttpResponse, std::string> got = co_await std::move(posting);
  if (!got) co_return err(UpnpError::make_other(got.error()));
  if (got.value().status == 200) co_return std::move(got.value().body);
  const auto codes = find_texts(got.value().body, "errorCode", 1);
  if (!codes.empty()) {
    if (const auto code = parse_u16(text::trim(codes.front()))) co_return err(UpnpError::fault(*code));
  }
  co_return err(UpnpError::make_other(fmt::format("{}: HTTP {}", action, got.value().status)));
}

// Asks for the external address first, since the answer to AddPortMapping is not used to learn it,
// then tries one external port after another until the router accepts one.
runtime::Task<Result<UpnpMapping, UpnpError>> add_mapping(WanService service, SocketAddress local, std::uint32_t lease,
                                                          std::optional<std::uint16_t> preferred_port,
                                                          PortSource ports) {
  auto asking = soap_call(service, "GetExternalIPAddress", {});
  Result<std::string, UpnpError> answer = co_await std::move(asking);
  if (!answer) co_return err(answer.error());
  const auto external = parse_dotted_quad(text::trim(first_text(answer.value(), "NewExternalIPAddress")));
  if (!has_first(answer.value(), "NewExternalIPAddress") || !external) {
    co_return err(UpnpError::make_other("no external address"));
  }
  // The first choice is the preferred port, or else the local port itself; the random ones after
  // it are used only when the router reports a conflict.
  std::vector<std::uint16_t> candidates{preferred_port ? *preferred_port : local.port};
  for (std::size_t i = 0; i < kRandomCandidates; ++i) candidates.push_back(ports ? ports() : default_random_port());

  const Ipv4 lan{local.ip[0], local.ip[1], local.ip[2], local.ip[3]};
  std::uint32_t working_lease = lease;
  std::optional<UpnpError> last;
  // No increment here: i moves on only after a port conflict, so a retry with another lease uses
  // the same port.
  for (std::size_t i = 0; i < candidates.size();) {
    Pairs args{{"NewRemoteHost", ""},
               {"NewExternalPort", std::to_string(candidates[i])},
               {"NewProtocol", "UDP"},
               {"NewInternalPort", std::to_string(local.port)},
               {"NewInternalClient", dotted(lan)},
               {"NewEnabled", "1"},
               {"NewPortMappingDescription", std::string(kDescription)},
               {"NewLeaseDuration", std::to_string(working_lease)}};
    auto adding = soap_call(service, "AddPortMapping", std::move(args));
    Result<std::string, UpnpError> added = co_await std::move(adding);
    // Returns the lease that was accepted, so 0 tells the caller that the router made a permanent
    // mapping.
    if (added) co_return UpnpMapping{service, SocketAddress::v4(*external, candidates[i]), working_lease};
    const UpnpError& e = added.error();
    // 718 is the UPnP code for a conflict with another mapping: this external port is taken, so
    // try the next one.
    if (e.kind == UpnpError::Kind::Fault && e.code == 718) {
      last = e;
      ++i;
      continue;
    }
    // 725 means the router supports only permanent leases, so the same port is asked for with
    // lease 0, which later ports keep too. Example with 3600: 725 on the first port, 718 on it
    // with 0, then the second port with 0. The test for a nonzero lease stops a router that keeps
    // answering 725 from looping forever.
    if (e.kind == UpnpError::Kind::Fault && e.code == 725 && working_lease != 0) {
      working_lease = 0;
      continue;
    }
    co_return err(e);
  }
  // The loop ends only when each candidate has met a conflict, and there is at least one
  // candidate, so last is set here.
  co_return err(*last);
}

// Tries the routers found in the order they answered and returns the first mapping made. If none
// succeeds, the error of the last router tried is returned.
runtime::Task<Result<UpnpMapping, UpnpError>> map_port(SocketAddress destination, Ipv4 lan, std::uint16_t internal_port,
                                                       std::uint32_t lease, PortSource ports) {
  auto searching = search(destination);
  std::vector<HttpUrl> locations = co_await std::move(searching);
  if (locations.empty()) co_return err(UpnpError::no_router());
  UpnpError last = UpnpError::no_router();
  for (const auto& location : locations) {
    auto fetching = fetch_service(location);
    Result<WanService, UpnpError> service = co_await std::move(fetching);
    if (!service) {
      last = service.error();
      continue;
    }
    // No preferred port is passed, so add_mapping tries internal_port first as the external port.
    auto adding = add_mapping(service.value(), SocketAddress::v4(lan, internal_port), lease, std::nullopt, ports);
    Result<UpnpMapping, UpnpError> mapped = co_await std::move(adding);
    if (mapped) co_return mapped;
    last = mapped.error();
  }
  co_return err(last);
}

runtime::Task<Result<Unit, UpnpError>> delete_mapping(WanService service, std::uint16_t external_port) {
  // These three arguments identify the mapping on the router, so they must match what add_mapping
  // sent; external_port is the granted port, which can differ from the internal one.
  Pairs args{{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", "UDP"}};
  auto deleting = soap_call(std::move(service), "DeletePortMapping", std::move(args));
  Result<std::string, UpnpError> r = co_await std::move(deleting);
  if (!r) co_return err(r.error());
  co_return Unit{};
}

}  // namespace kestrune::core::portmap::upnp

#pragma GCC diagnostic pop
