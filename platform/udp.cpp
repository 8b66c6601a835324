// The parts of the UDP seam that need no system call.

#include <thread>

#include "platform/udp.hpp"

namespace kestrune::platform {

// Turns endpoint text into values and back, supplies the default batch receive and broadcast
// answers for sockets, and binds a UDP port with retries. Parsing and formatting both put brackets
// around IPv6 hosts, which keeps the colon before the port unambiguous. The bind loop opens a
// fresh socket for each try, prepares it, then binds it, and moves ownership into the outcome only
// on success.
std::optional<IpEndpoint> IpEndpoint::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep the value within 99999, so it cannot overflow before the range check;
  // "00080" still passes as 80.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  auto ip = IpAddress::parse(host);
  if (!ip) return std::nullopt;
  if (text.front() == '[' && !ip->is_v6()) return std::nullopt;
  if (text.front() != '[' && ip->is_v6()) return std::nullopt;
  return IpEndpoint{*ip, static_cast<std::uint16_t>(value)};
}

Result<void, NetError> UdpSocket::set_broadcast(bool) {
  return err(NetError{NetErrorKind::Other, 0, "this socket has no broadcast option"});
}

Result<std::size_t, NetError> UdpSocket::recv_batch(std::span<ReceiveSlot> slots) {
  if (slots.empty()) return std::size_t{0};
  auto got = recv_from(slots.front().buffer);
  if (!got) return err(got.error());
  slots.front().got = got.value();
  return std::size_t{1};
}

std::string IpEndpoint::to_string() const {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

std::string NetError::to_string() const {
  if (code == 0) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

BindOutcome bind_udp_with_retries(const IpEndpoint& local, const BindRetries& retries, const BindHooks& hooks) {
  BindOutcome outcome;
  // With zero or fewer attempts the loop is skipped and the outcome is StillBusy without a socket.
  for (int attempt = 0; attempt < retries.attempts; ++attempt) {
    if (attempt > 0) {
      if (hooks.sleep) {
        hooks.sleep(retries.pause);
      } else {
        std::this_thread::sleep_for(retries.pause);
      }
    }
    // Asked after the pause, so a stop raised during the sleep prevents another open; an earlier
    // busy error stays in the outcome.
    if (hooks.stop && hooks.stop()) {
      outcome.end = BindEnd::Stopped;
      return outcome;
    }
    auto opened = hooks.open ? hooks.open(local.address.family) : open_udp(local.address.family);
    if (!opened) {
      outcome.error = opened.error();
    } else {
      auto socket = std::move(opened).value();
      if (hooks.prepare) hooks.prepare(*socket);
      auto bound = socket->bind(local);
      if (bound) {
        outcome.end = BindEnd::Bound;
        outcome.socket = std::move(socket);
        return outcome;
      }
      outcome.error = bound.error();
    }
    // Open and bind failures both arrive here; only an address in use earns another try.
    if (outcome.error.kind != NetErrorKind::AddressInUse) {
      outcome.end = BindEnd::Failed;
      return outcome;
    }
    if (hooks.busy) hooks.busy(attempt, outcome.error);
  }
  outcome.end = BindEnd::StillBusy;
  return outcome;
}

}  // namespace kestrune::platform
