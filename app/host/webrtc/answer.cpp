/*
 * Turns one browser offer into an answer and a running peer. The offer is parsed, a socket is
 * bound and probed for its public address, and the engine gets the resulting candidates before it
 * accepts the offer. Up to that point a failure just sends its error text and leaves the link slot
 * alone. On success the peer, which now owns the engine and the socket, goes to a spawned drive
 * task, its queue and live flag replace the slot's link, and the answer is sent last.
 */
#include "app/host/webrtc/answer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <tuple>
#include <utility>
#include <variant>

#include "app/host/webrtc/drive.hpp"
#include "app/host/webrtc/session.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-rtc/stun.hpp"

namespace kestrune::app::host::webrtc {

namespace asio = boost::asio;
namespace log = core::log;
using core::runtime::Task;

namespace {

using rtc::stun::kBindingSuccess;
using rtc::stun::kMagicCookie;
using rtc::stun::kMappedAddress;
using rtc::stun::kXorMappedAddress;

// Neither reader checks bounds: the caller must know that the bytes from `at` on are there.
std::uint16_t be16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

asio::ip::udp::endpoint udp_endpoint(const rtc::Endpoint& e) {
  return asio::ip::udp::endpoint(asio::ip::address_v4(e.ip), e.port);
}

std::string endpoint_text(const std::optional<rtc::Endpoint>& e) { return e ? e->text() : std::string("none"); }

// While the probe runs, a server's refusal (ICMP port unreachable) reaches the
// unconnected socket's receive as an error; afterwards the socket is as before.
struct ProbeErrors {
  // Borrowed: the socket must outlive this object, which never closes the descriptor.
  int fd;
  explicit ProbeErrors(int socket_fd) : fd(socket_fd) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  }
  ~ProbeErrors() {
    const int off = 0;
    (void)::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &off, sizeof off);
    // Errors still queued would keep the socket signalling an error to whoever polls it next. Up
    // to 16 are read and thrown away, without blocking, until the queue is empty.
    for (int i = 0; i < 16; ++i) {
      std::uint8_t data[64], control[256];
      iovec io{data, sizeof data};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      if (::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    }
  }
  ProbeErrors(const ProbeErrors&) = delete;
  ProbeErrors& operator=(const ProbeErrors&) = delete;
};

}  // namespace

std::array<std::uint8_t, 20> binding_request(const TransactionId& id) {
  // A bare header: type 0x0001, attribute length 0, then the magic cookie. Bytes 8 to 19 stay zero
  // until the id is copied in.
  std::array<std::uint8_t, 20> r{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), r.begin() + 8);
  return r;
}

std::optional<BindingAnswer> read_binding_answer(ByteView d, const TransactionId& id) {
  // The size test comes first so that the fixed header reads below stay inside the datagram.
  if (d.size() < 20 || be16(d, 0) != kBindingSuccess) return std::nullopt;
  // The echoed id ties the answer to our request; a success meant for another request is turned
  // away here.
  if (!std::equal(id.begin(), id.end(), d.begin() + 8)) return std::nullopt;
  const std::size_t length = be16(d, 2);
  // The length leaves out the 20 header bytes and must have room for at least one attribute header
  // of 4. Bytes after the stated length are cut off and not parsed.
  if (length + 20 > d.size() || length < 4) return std::nullopt;
  const ByteView message = d.first(length + 20);
  BindingAnswer answer;
  std::size_t at = 20;
  // `at` never exceeds the message size here, or this unsigned subtraction would wrap and the
  // reads would run past the end.
  while (message.size() - at >= 4) {
    const std::uint16_t type = be16(message, at);
    const std::size_t value_len = be16(message, at + 2);
    const std::size_t value_at = at + 4;
    if (value_at + value_len > message.size()) return std::nullopt;
    const ByteView value = message.subspan(value_at, value_len);
    // Needs family 1 (IPv4) and the 8 bytes that hold family, port and address; other attributes
    // are stepped over.
    if (value.size() >= 8 && value[1] == 0x01 && (type == kXorMappedAddress || type == kMappedAddress)) {
      std::uint16_t port = be16(value, 2);
      std::uint32_t ip = be32(value, 4);
      if (type == kXorMappedAddress) {
        // The port is masked with the cookie's upper half, the address with all of it. A port sent
        // as 0xE242 becomes 0xE242 ^ 0x2112 = 0xC350, which is 50000.
        port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
        ip ^= kMagicCookie;
        answer.xor_mapped = rtc::Endpoint{ip, port};
        // The first usable XOR-MAPPED-ADDRESS is the answer.
        return answer;
      }
      // A plain address is just remembered, because an XOR one further on takes precedence. If
      // several plain ones come, the last stays.
      answer.mapped = rtc::Endpoint{ip, port};
    }
    // Values are padded to a multiple of four, so a 5-byte value advances by 8. Padding missing at
    // the very end can put `at` past the message; what was found so far is then still returned.
    at = value_at + ((value_len + 3) & ~std::size_t{3});
    if (at > message.size()) break;
  }
  return answer;
}

Task<std::optional<rtc::Endpoint>> probe_public_address(asio::ip::udp::socket& socket,
                                                        const std::vector<rtc::Endpoint>& servers,
                                                        const TransactionId& id, core::runtime::Clock& clock) {
  const std::array<std::uint8_t, 20> request = binding_request(id);
  const platform::MonoTime start = clock.now();
  const platform::MonoTime deadline = start + kProbeDeadline;
  platform::MonoTime next_send = start;
  std::array<std::uint8_t, kProbeBufferBytes> buffer{};
  asio::ip::udp::endpoint from;
  // Lives until the coroutine ends, so whichever way the probe returns, the socket option is
  // switched back before the peer uses the socket.
  const ProbeErrors errors(socket.native_handle());
  for (;;) {
    if (clock.now() >= next_send) {
      for (const rtc::Endpoint& server : servers) {
        // A failed send to one server must not keep the others from being asked.
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(request), udp_endpoint(server), 0, ignored);
      }
      // Counted from the planned time, not from now: requests are due at 0, 250 and 500 ms, and
      // the next, at 750, lies beyond the 700 ms deadline.
      next_send += kProbeResend;
    }
    Task<std::tuple<boost::system::error_code, std::size_t>> receiving =
        socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    Task<void> sleeping = clock.sleep_until(std::min(next_send, deadline));
    auto racing = core::runtime::race(std::move(receiving), std::move(sleeping));
    auto r = co_await std::move(racing);
    if (auto* got = std::get_if<0>(&r)) {
      const auto& [ec, n] = *got;
      // A refusal arrives here as an error and ends the probe at once, with no public address,
      // instead of waiting out the deadline.
      if (ec) co_return std::nullopt;
      auto answer = read_binding_answer(ByteView(buffer.data(), n), id);
      if (answer && answer->xor_mapped) co_return answer->xor_mapped;
      if (answer && answer->mapped) co_return answer->mapped;
      continue;
    }
    if (clock.now() >= deadline) co_return std::nullopt;
  }
}

Task<> answer_browser_offer(AnswerInputs in, AnswerDeps deps) {
  core::runtime::Clock& clock = deps.clock ? *deps.clock : core::runtime::system_clock();
  const core::runtime::Executor executor = deps.executor ? *deps.executor : core::runtime::executor();

  const std::vector<rtc::Endpoint> servers = allowed_stun_servers(in.stun, in.allow);
  if (servers.empty()) log::write_outside(log::Level::Info, kLogTarget, kNoStunLog);
  std::vector<MediaLine> lines = media_lines(in.sdp);

  std::string failure;
  std::unique_ptr<rtc::Engine> engine;
  std::optional<asio::ip::udp::socket> socket;
  rtc::Endpoint host{};
  std::optional<rtc::Endpoint> public_addr;
  std::string answer_sdp;
  // Runs once; the loop exists so that a failing step can set `failure` and break to the shared
  // refusal below.
  do {
    auto offer = rtc::Engine::parse_offer(strip_mdns_candidates(in.sdp));
    if (!offer) {
      failure = std::string(kBadOffer) + offer.error();
      break;
    }
    auto bound = bind_socket(executor);
    if (!bound) {
      failure = std::string(kNoUdpSocket) + bound.error().message();
      break;
    }
    socket.emplace(std::move(bound).value());
    boost::system::error_code ec;
    const asio::ip::udp::endpoint local = socket->local_endpoint(ec);
    if (ec) {
      failure = ec.message();
      break;
    }
    const std::optional<std::uint32_t> primary = deps.primary_ipv4 ? deps.primary_ipv4() : primary_ipv4();
    host = rtc::Endpoint{primary.value_or(0x7F000001u), local.port()};
    if (!servers.empty()) {
      const TransactionId id = deps.transaction_id ? deps.transaction_id() : stun_transaction_id();
      // Probes through the very socket the peer will use, because a NAT's mapping belongs to the
      // local port that sent the request.
      auto probing = probe_public_address(*socket, servers, id, clock);
      public_addr = co_await std::move(probing);
    }
    auto created = rtc::Engine::create(rtc_config(), clock.now());
    if (!created) {
      failure = created.error();
      break;
    }
    engine = std::move(created).value();
    auto added = engine->add_local_candidate({rtc::Candidate::Type::host, host, std::nullopt, "udp"});
    if (!added) {
      failure = added.error();
      break;
    }
    // An equal address means there is no translation on the way, so a second candidate would add
    // nothing.
    if (public_addr && *public_addr != host) {
      // A refused server-reflexive candidate only leaves the host one.
      (void)engine->add_local_candidate({rtc::Candidate::Type::server_reflexive, *public_addr, host, "udp"});
    }
    auto accepted = engine->accept_offer(**offer);
    if (!accepted) {
      failure = std::string(kOfferRefused) + accepted.error();
      break;
    }
    answer_sdp = std::move(accepted).value();
  } while (false);

  if (!failure.empty()) {
    log::write_outside(log::Level::Info, kHostLogTarget, kNoDirectPathLog, {{"error", failure}});
    // Named locals: GCC 12 mishandles temporaries inside a co_await expression.
    wire::DataMsg refusal{wire::RtcAnswer{"", std::move(failure)}};
    // A closed outbox loses the answer: the session is gone.
    const bool refused_sent = co_await in.outbound.send(std::move(refusal));
    (void)refused_sent;
    co_return;
  }

  log::write_outside(log::Level::Info, kLogTarget, kAnsweredLog,
                     {{"local", host.text()}, {"public", endpoint_text(public_addr)}});
  auto [media_tx, media_rx] = core::runtime::make_unbounded_channel<MediaItem>();
  // Starts false: offer_browser_media leaves media to the session until the peer itself reports a
  // working path.
  auto live = std::make_shared<std::atomic<bool>>(false);
  auto peer = std::make_unique<RtcPeer>(std::move(engine), std::move(*socket), host, in.loopback, live, clock.now());
  // Must be set before the drive task owns the peer, as choose_tracks reads the lines once the
  // engine connects.
  peer->media_lines = std::move(lines);
  // The task keeps a reference to the clock, so a clock passed in `deps` must outlive the peer,
  // not just this call.
  auto driving = drive_peer(std::move(peer), std::move(media_rx), clock);
  core::runtime::spawn(executor, std::move(driving), "browser peer");
  {
    // Declared outside the lock's scope so that the old queue closes after the mutex is released,
    // and forwarders calling offer_browser_media do not wait for it.
    std::optional<BrowserLink> previous;
    {
      std::scoped_lock lock(in.slot->mu);
      previous = std::exchange(in.slot->link, BrowserLink{std::move(media_tx), std::move(live)});
    }
    // Dropped here: the earlier peer's queue closes and its drive task ends.
  }
  // Sent after the peer is spawned and linked, so the browser's first packets have a task to read
  // them.
  wire::DataMsg answer{wire::RtcAnswer{std::move(answer_sdp), ""}};
  const bool sent = co_await in.outbound.send(std::move(answer));
  (void)sent;
}

}  // namespace kestrune::app::host::webrtc
