#pragma once
// UPnP IGD: the SSDP search, a small HTTP/1.1 client over one TCP connection
// per exchange, a marker scanner for the description and SOAP answers, the
// choice of the WAN connection service, and the three actions we use
// (GetExternalIPAddress, AddPortMapping, DeletePortMapping). No state between
// calls: each opens its own sockets and closes them before it returns. Host
// names are never resolved; only IPv4 literals. Nothing here logs.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "platform/address.hpp"

namespace kestrune::core::portmap::upnp {

using Ipv4 = std::array<std::uint8_t, 4>;
using SocketAddress = platform::SocketAddress;
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::array<std::string_view, 3> kSearchTargets{
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1", "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1"};
inline constexpr std::chrono::milliseconds kSearchWindow{1500};
inline constexpr std::size_t kSsdpBufferBytes = 2048;
inline constexpr std::chrono::seconds kHttpLimit{3};
inline constexpr std::size_t kHttpReadChunk = 8192;
inline constexpr std::size_t kHttpMaxAnswer = 262144;
inline constexpr std::string_view kUserAgent = "Kestrune UPnP/1.1";
inline constexpr std::string_view kDescription = "Kestrune";
inline constexpr std::uint16_t kRandomPortLow = 20000;
inline constexpr std::uint16_t kRandomPortHigh = 59999;
inline constexpr std::size_t kRandomCandidates = 3;
// The scanner keeps at most this many matches of one name: a LAN device's
// description cannot make it hold more.
inline constexpr std::size_t kMaxMatches = 256;

struct HttpUrl {
  std::string path;  // begins with "/", includes any query
  Ipv4 ip{};
  std::uint16_t port = 80;
  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // transfer-decoded, valid UTF-8
};

struct WanService {
  HttpUrl control;
  std::string service_type;
  friend bool operator==(const WanService&, const WanService&) = default;
};

struct UpnpMapping {
  WanService service;
  SocketAddress external;  // IPv4
  std::uint32_t lease = 0;
};

struct UpnpError {
  enum class Kind { NoRouter, Fault, Other };
  Kind kind = Kind::Other;
  std::uint16_t code = 0;  // Fault
  std::string other;       // Other

  static UpnpError no_router() { return {Kind::NoRouter, 0, {}}; }
  static UpnpError fault(std::uint16_t c) { return {Kind::Fault, c, {}}; }
  static UpnpError make_other(std::string t) { return {Kind::Other, 0, std::move(t)}; }
  std::string text() const;
  friend bool operator==(const UpnpError&, const UpnpError&) = default;
};

// The random external port candidates; none: the per-process generator.
using PortSource = std::function<std::uint16_t()>;

// ---- pure parts
std::string search_datagram(std::string_view target);
std::optional<HttpUrl> parse_ssdp_answer(std::string_view answer, const SocketAddress& sender);
std::optional<HttpUrl> parse_http_url(std::string_view text);
std::string http_request_bytes(const HttpUrl& location, std::string_view method, const Pairs& headers,
                               std::string_view body);
std::optional<HttpResponse> parse_response(std::string_view bytes);
bool is_chunked(std::string_view head);
std::optional<std::string> dechunk(std::string_view bytes);
// Views into `xml` (which must outlive them), in document order, at most
// kMaxMatches (or `limit`). Time and memory stay linear in the text.
std::vector<std::string_view> find_texts(std::string_view xml, std::string_view local_name,
                                         std::size_t limit = kMaxMatches);
std::string xml_escape(std::string_view text);
std::optional<WanService> find_wan_service(std::string_view description, const HttpUrl& location);
std::string soap_envelope(std::string_view service_type, std::string_view action, const Pairs& arguments);

// ---- calls
runtime::Task<std::vector<HttpUrl>> search(SocketAddress destination);
runtime::Task<Result<HttpResponse, std::string>> http_request(HttpUrl location, std::string method, Pairs headers,
                                                              std::string body);
runtime::Task<Result<WanService, UpnpError>> fetch_service(HttpUrl location);
runtime::Task<Result<std::string, UpnpError>> soap_call(WanService service, std::string action, Pairs arguments);
runtime::Task<Result<UpnpMapping, UpnpError>> add_mapping(WanService service, SocketAddress local, std::uint32_t lease,
                                                          std::optional<std::uint16_t> preferred_port,
                                                          PortSource ports = {});
runtime::Task<Result<UpnpMapping, UpnpError>> map_port(SocketAddress destination, Ipv4 lan, std::uint16_t internal_port,
                                                       std::uint32_t lease, PortSource ports = {});
runtime::Task<Result<Unit, UpnpError>> delete_mapping(WanService service, std::uint16_t external_port);

}  // namespace kestrune::core::portmap::upnp
