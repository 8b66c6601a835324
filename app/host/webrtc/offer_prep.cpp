/*
 * Prepares the pieces that answer_browser_offer puts together. Two functions read the offer's text
 * line by line without changing it, one filters the offered STUN URLs through the allow-list, and
 * the rest supply the socket, the local address, a random transaction id and the engine settings.
 * They share no state and can be called in any order.
 */
#include "app/host/webrtc/offer_prep.hpp"

#include <boost/asio/socket_base.hpp>

#include <algorithm>

#include "app/netwatch/netwatch.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/random.hpp"

namespace kestrune::app::host::webrtc {

namespace asio = boost::asio;

std::vector<rtc::Endpoint> allowed_stun_servers(const std::vector<std::string>& urls,
                                                const std::vector<platform::IpAddress>& allow) {
  std::vector<rtc::Endpoint> out;
  for (const std::string& url : urls) {
    // Counts accepted servers, so refused entries ahead of a good one do not use up the limit; a
    // repeated URL does.
    if (out.size() >= kMaxStunServers) break;
    std::string_view rest = core::text::trim(url);
    while (rest.starts_with("stun:")) rest.remove_prefix(5);
    auto parsed = platform::IpEndpoint::parse(rest);
    if (!parsed || parsed->address.family != platform::IpFamily::V4) continue;
    // Compares the four IPv4 bytes and ignores the port, so one listed address admits any port on
    // it.
    const bool listed = std::any_of(allow.begin(), allow.end(), [&](const platform::IpAddress& a) {
      return a.family == platform::IpFamily::V4 &&
             std::equal(a.bytes.begin(), a.bytes.begin() + 4, parsed->address.bytes.begin());
    });
    if (!listed) continue;
    const auto& b = parsed->address.bytes;
    out.push_back(rtc::endpoint(b[0], b[1], b[2], b[3], parsed->port));
  }
  return out;
}

std::vector<MediaLine> media_lines(std::string_view sdp) {
  std::vector<MediaLine> out;
  MediaKind kind = MediaKind::other;
  while (!sdp.empty()) {
    const std::size_t lf = sdp.find('\n');
    std::string_view line = sdp.substr(0, lf);
    // A last line without a newline is still handled: the rest becomes empty and the loop ends
    // after it.
    sdp = lf == std::string_view::npos ? std::string_view{} : sdp.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 2) continue;
    if (line.starts_with("m=")) {
      // In "m=video 9 ..." the space is at index 7, so 7 - 2 = 5 characters give "video". Without
      // a space the whole rest is the word.
      const std::string_view word = line.substr(2, line.find(' ') == std::string_view::npos ? std::string_view::npos
                                                                                             : line.find(' ') - 2);
      kind = word == "audio" ? MediaKind::audio : word == "video" ? MediaKind::video : MediaKind::other;
    } else if (line.starts_with("a=mid:") && kind != MediaKind::other) {
      // The mid belongs to the latest m= line; mids before the first one, or in a section of
      // another kind, are left out.
      out.push_back(MediaLine{rtc::media_id(core::text::trim(line.substr(6))), kind});
    }
  }
  return out;
}

std::string strip_mdns_candidates(std::string_view sdp) {
  std::string out;
  bool first = true;
  for (;;) {
    const std::size_t end = sdp.find("\r\n");
    const std::string_view piece = sdp.substr(0, end);
    // The space after ".local" makes sure the name ends there, as in "abc.local 54321".
    const bool drop = piece.starts_with("a=candidate:") && piece.find(".local ") != std::string_view::npos;
    if (!drop) {
      // The break is written before a kept piece, not after it. "a=x\r\n" splits into "a=x" and an
      // empty piece, so the final line break survives.
      if (!first) out += "\r\n";
      out += piece;
      first = false;
    }
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 2);
  }
  return out;
}

Result<asio::ip::udp::socket, std::error_code> bind_socket(const asio::any_io_executor& executor) {
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return err(std::error_code(ec));
  boost::system::error_code ignored;
  // Buffer sizes are a wish: if the system refuses them, the socket is still usable.
  socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
  socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
  // drive_peer reads until the socket has nothing more; on a blocking socket that last read would
  // stall the task.
  socket.non_blocking(true, ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    socket.close(ignored);
    return err(std::error_code(ec));
  }
  return socket;
}

std::optional<std::uint32_t> primary_ipv4(const platform::IpEndpoint& target) {
  auto a = netwatch::local_address_toward(target);
  if (!a || a->family != platform::IpFamily::V4) return std::nullopt;
  const auto& b = a->bytes;
  const std::uint32_t ip = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  if (ip == 0) return std::nullopt;
  return ip;
}

TransactionId stun_transaction_id() {
  TransactionId id{};
  platform::os_random().fill(id);
  return id;
}

rtc::Config rtc_config() {
  rtc::Config config;
  config.h264 = true;
  config.opus = true;
  config.playout_delay_extension_id = 12;
  return config;
}

platform::IpAddress ip_address_of(const platform::SocketAddress& address) {
  platform::IpAddress a;
  a.family = address.family == platform::AddressFamily::V4 ? platform::IpFamily::V4 : platform::IpFamily::V6;
  a.bytes = address.ip;
  return a;
}

}  // namespace kestrune::app::host::webrtc
