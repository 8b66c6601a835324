/*
 * Speaks PCP and NAT-PMP as a client over a connected UDP socket. pcp_map and nat_pmp_map each
 * open the socket, lay out their request in big-endian bytes and pass it to one shared exchange
 * loop, which sends, waits and resends. What tells the protocols apart is the check they hand to
 * that loop: it looks at a datagram and either ignores it, so the wait goes on, or ends the
 * exchange with a value or an error. Socket, buffer and request live in the coroutine's frame, so
 * no state outlives a call.
 */
#include "kestrune-core/portmap/pmp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "common/byte_order.hpp"
#include "kestrune-core/runtime/deadline.hpp"

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::core::portmap::pmp {

namespace asio = boost::asio;
using udp = asio::ip::udp;

std::string PmpError::text() const {
  switch (kind) {
    case Kind::NoAnswer: return "no answer";
    case Kind::UnsupportedVersion: return "unsupported version";
    case Kind::Refused: return fmt::format("refused (result {})", code);
    case Kind::Other: return other;
  }
  // Reached only if kind holds a value outside the enum; the switch returns for each named kind.
  return other;
}

namespace {

bool is_loopback(const SocketAddress& a) {
  if (!a.is_v6()) return a.ip[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return a.ip == one;
}

udp::endpoint to_endpoint(const SocketAddress& a) {
  if (!a.is_v6()) return {asio::ip::address_v4(Ipv4{a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
  return {asio::ip::address_v6(a.ip, a.scope_id), a.port};
}

void put_mapped(std::uint8_t* out, const Ipv4& ip) {
  std::fill(out, out + 10, std::uint8_t{0});
  out[10] = 0xFF;
  out[11] = 0xFF;
  std::copy(ip.begin(), ip.end(), out + 12);
}

// What the checks make of one datagram: ignored, or the call's end.
template <class T>
using Verdict = std::optional<Result<T, PmpError>>;

using Received = std::tuple<boost::system::error_code, std::size_t>;

runtime::Task<Received> receive_into(udp::socket& sock, std::array<std::uint8_t, kRecvBufferBytes>& buf) {
  // as_tuple returns the error as a value instead of throwing, so exchange can tell a socket error
  // from a passed deadline.
  co_return co_await sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
}

// Three tries; an ignored datagram never extends a try, and a receive error
// (the gateway's port-unreachable on the connected socket) ends it all.
template <class T, class Check>
runtime::Task<Result<T, PmpError>> exchange(udp::socket& sock, std::array<std::uint8_t, kRecvBufferBytes>& buf,
                                            std::span<const std::uint8_t> request, runtime::Clock& clock,
                                            Check check) {
  // With all three waits used up, a silent gateway costs 250 + 500 + 1000 = 1750 ms.
  for (const auto wait : kTryWaits) {
    boost::system::error_code ec;
    sock.send(asio::buffer(request.data(), request.size()), 0, ec);
    if (ec) co_return err(PmpError::make_other(ec.message()));
    // Fixed once per send, outside the receive loop, so stray datagrams use up the wait rather
    // than restart it.
    const auto deadline = clock.now() + wait;
    for (;;) {
      auto receiving = receive_into(sock, buf);
      std::optional<Received> got = co_await runtime::with_deadline(clock, deadline, std::move(receiving));
      // An empty optional means the deadline passed: leave the receive loop and send the same
      // request again.
      if (!got) break;
      const auto [rec_ec, n] = *got;
      if (rec_ec) co_return err(PmpError::no_answer());
      // The check sees just the n bytes of this datagram; the rest of the buffer may still hold an
      // earlier one.
      Verdict<T> verdict = check(std::span<const std::uint8_t>(buf.data(), n));
      if (verdict) co_return std::move(*verdict);
    }
  }
  co_return err(PmpError::no_answer());
}

// The connected socket's local IPv4 address.
Result<Ipv4, PmpError> local_v4(const udp::socket& sock) {
  // Works because open_socket has connected the socket: that made the system choose the source
  // address, which a PCP request has to state as its client address.
  boost::system::error_code ec;
  const auto local = sock.local_endpoint(ec);
  if (ec) return err(PmpError::make_other(ec.message()));
  if (!local.address().is_v4()) return err(PmpError::make_other("not IPv4"));
  return local.address().to_v4().to_bytes();
}

SocketAddress v4_address(const std::uint8_t* ip, std::uint16_t port) {
  return SocketAddress::v4({ip[0], ip[1], ip[2], ip[3]}, port);
}

}  // namespace

Result<udp::socket, std::string> open_socket(const runtime::Executor& ex, const SocketAddress& gateway) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::error_code(errno, std::system_category()).message());
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(udp::v4(), fd, ec);
  // After a failed assign the socket does not own the descriptor, so it is closed by hand. From
  // here on the socket's destructor closes it on every return.
  if (ec) {
    ::close(fd);
    return err(ec.message());
  }
  const auto local = is_loopback(gateway) ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
  sock.bind(udp::endpoint(local, 0), ec);
  if (ec) return err(ec.message());
  sock.connect(to_endpoint(gateway), ec);
  if (ec) return err(ec.message());
  return sock;
}

std::array<std::uint8_t, kPcpRequestBytes> pcp_request(std::uint32_t lifetime, const Ipv4& client, const Nonce& nonce,
                                                       std::uint16_t internal_port, const Ipv4& suggested_ip,
                                                       std::uint16_t suggested_port) {
  // Zero-filled first, so the reserved bytes that are not written below go out as zero.
  std::array<std::uint8_t, kPcpRequestBytes> r{};
  // The 24-byte common header: version 2, opcode 1 (MAP), the lifetime at 4 and the client address
  // at 8. The MAP part follows from byte 24: nonce, protocol 17 (UDP), the two ports and the
  // suggested external address, which ends at byte 60.
  r[0] = 2;
  r[1] = 1;
  store_be<std::uint32_t>(&r[4], lifetime);
  put_mapped(&r[8], client);
  std::copy(nonce.begin(), nonce.end(), &r[24]);
  r[36] = 17;
  store_be<std::uint16_t>(&r[40], internal_port);
  store_be<std::uint16_t>(&r[42], suggested_port);
  put_mapped(&r[44], suggested_ip);
  return r;
}

runtime::Task<Result<PmpMapping, PmpError>> pcp_map(SocketAddress gateway, Nonce nonce, std::uint32_t lifetime,
                                                    std::uint16_t internal_port, Ipv4 suggested_ip,
                                                    std::uint16_t suggested_port, runtime::Clock& clock) {
  const auto ex = co_await asio::this_coro::executor;
  auto opened = open_socket(ex, gateway);
  if (!opened) co_return err(PmpError::make_other(opened.error()));
  udp::socket sock = std::move(opened).value();
  auto client = local_v4(sock);
  if (!client) co_return err(client.error());
  const auto request = pcp_request(lifetime, client.value(), nonce, internal_port, suggested_ip, suggested_port);
  std::array<std::uint8_t, kRecvBufferBytes> buf{};
  // The order of the tests matters: first whether the datagram answers this request at all, then
  // what it says. A result code from an answer to some other request must not end the call.
  auto check = [&](std::span<const std::uint8_t> a) -> Verdict<PmpMapping> {
    if (a.size() < 4) return std::nullopt;
    // Tested before the length of 60, because a gateway that knows only NAT-PMP replies with
    // version 0 in a much shorter message. It ends the call at once instead of waiting through the
    // remaining tries.
    if (a[0] == 0) return Result<PmpMapping, PmpError>(err(PmpError::unsupported_version()));
    // 0x81 is the response bit 0x80 plus opcode 1.
    if (a.size() < 60 || a[0] != 2 || a[1] != 0x81) return std::nullopt;
    if (!std::equal(nonce.begin(), nonce.end(), a.begin() + 24)) return std::nullopt;
    if (a[36] != 17 || load_be<std::uint16_t>(&a[40]) != internal_port) return std::nullopt;
    if (a[3] != 0) return Result<PmpMapping, PmpError>(err(PmpError::refused(a[3])));
    // The external address must be IPv4-mapped, as put_mapped writes it; an answer with another
    // kind of address is ignored and the try goes on.
    const bool mapped = std::all_of(a.begin() + 44, a.begin() + 54, [](std::uint8_t b) { return b == 0; }) &&
                        a[54] == 0xFF && a[55] == 0xFF;
    if (!mapped) return std::nullopt;
    // Port, address and lifetime are those the gateway granted, which may differ from the ones
    // asked for.
    return Result<PmpMapping, PmpError>(PmpMapping{v4_address(&a[56], load_be<std::uint16_t>(&a[42])),
                                                   std::chrono::seconds(load_be<std::uint32_t>(&a[4]))});
  };
  // The exchange holds references to the socket and buffer, a view of the request, and a check
  // that refers to nonce and internal_port. All of them sit in this frame, which stays alive
  // across the await.
  auto done = exchange<PmpMapping>(sock, buf, request, clock, check);
  Result<PmpMapping, PmpError> r = co_await std::move(done);
  co_return r;
}

runtime::Task<Result<PmpMapping, PmpError>> nat_pmp_map(SocketAddress gateway, std::uint32_t lifetime,
                                                        std::uint16_t internal_port, std::uint16_t suggested_port,
                                                        runtime::Clock& clock) {
  const auto ex = co_await asio::this_coro::executor;
  auto opened = open_socket(ex, gateway);
  if (!opened) co_return err(PmpError::make_other(opened.error()));
  udp::socket sock = std::move(opened).value();
  std::array<std::uint8_t, kRecvBufferBytes> buf{};

  // Byte 0 stays 0 as the version and bytes 2 and 3 as reserved; opcode 1 asks for a UDP mapping.
  std::array<std::uint8_t, 12> request{};
  request[1] = 1;
  store_be<std::uint16_t>(&request[4], internal_port);
  store_be<std::uint16_t>(&request[6], suggested_port);
  store_be<std::uint32_t>(&request[8], lifetime);
  auto check_map = [&](std::span<const std::uint8_t> a) -> Verdict<PmpMapping> {
    // An answer carries the request's opcode plus 128, so 129 here and 128 for the address request
    // below.
    if (a.size() < 16 || a[0] != 0 || a[1] != 129) return std::nullopt;
    // NAT-PMP has no nonce, so the echoed internal port is what ties an answer, or a refusal, to
    // this request.
    if (load_be<std::uint16_t>(&a[8]) != internal_port) return std::nullopt;
    const auto result = load_be<std::uint16_t>(&a[2]);
    if (result != 0) return Result<PmpMapping, PmpError>(err(PmpError::refused(result)));
    return Result<PmpMapping, PmpError>(PmpMapping{SocketAddress::v4({0, 0, 0, 0}, load_be<std::uint16_t>(&a[10])),
                                                   std::chrono::seconds(load_be<std::uint32_t>(&a[12]))});
  };
  auto mapping_exchange = exchange<PmpMapping>(sock, buf, request, clock, check_map);
  Result<PmpMapping, PmpError> mapped = co_await std::move(mapping_exchange);
  if (!mapped) co_return mapped;
  // A delete needs no external address, so it ends after the first exchange.
  if (lifetime == 0) co_return PmpMapping{SocketAddress::v4({0, 0, 0, 0}, 0), std::chrono::seconds(0)};

  // Sent on the same socket. A late duplicate of the mapping answer can still arrive here, but its
  // opcode is 129 and check_address ignores it.
  const std::array<std::uint8_t, 2> address_request{0, 0};
  auto check_address = [&](std::span<const std::uint8_t> a) -> Verdict<Ipv4> {
    if (a.size() < 12 || a[0] != 0 || a[1] != 128) return std::nullopt;
    const auto result = load_be<std::uint16_t>(&a[2]);
    if (result != 0) return Result<Ipv4, PmpError>(err(PmpError::refused(result)));
    return Result<Ipv4, PmpError>(Ipv4{a[8], a[9], a[10], a[11]});
  };
  auto address_exchange = exchange<Ipv4>(sock, buf, address_request, clock, check_address);
  Result<Ipv4, PmpError> address = co_await std::move(address_exchange);
  if (!address) co_return err(address.error());
  PmpMapping m = mapped.value();
  // Joins the two answers: the address from the second, the port and lifetime from the first.
  m.external = SocketAddress::v4(address.value(), m.external.port);
  co_return m;
}

}  // namespace kestrune::core::portmap::pmp

#pragma GCC diagnostic pop
