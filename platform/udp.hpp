#pragma once
// Blocking UDP sockets: the one interface every datagram user goes through
// (the RTP sender and receiver, later the connection node).
//
// A socket is opened for one address family and then bound and/or connected.
// Every call answers a result; errors carry a kind the caller can act on, the
// system's code and the system's text. Sockets are never inherited by child
// processes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace kestrune::platform {

enum class IpFamily : std::uint8_t { V4, V6 };

struct IpAddress {
  IpFamily family = IpFamily::V4;
  // IPv4 uses the first four bytes, in network order.
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope_id = 0;

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress loopback_v4() { return v4(127, 0, 0, 1); }
  static IpAddress any_v4() { return v4(0, 0, 0, 0); }
  static IpAddress loopback_v6();
  static IpAddress any_v6();
  // Numeric text only ("127.0.0.1", "::1"); no brackets, no names.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v6() const { return family == IpFamily::V6; }
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpEndpoint {
  IpAddress address;
  std::uint16_t port = 0;

  // "1.2.3.4:5" or "[::1]:5".
  static std::optional<IpEndpoint> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

enum class NetErrorKind : std::uint8_t {
  AddressInUse,
  WouldBlock,  // a non-blocking call with nothing to do, or a send/receive time-out
  TimedOut,
  ConnectionRefused,
  Interrupted,
  Other,
};

struct NetError {
  NetErrorKind kind = NetErrorKind::Other;
  int code = 0;          // the system's error number; 0 for errors of our own
  std::string message;   // the system's text for it

  // "message (os error N)", or the message alone for errors of our own.
  std::string to_string() const;
  bool is_timeout() const { return kind == NetErrorKind::WouldBlock || kind == NetErrorKind::TimedOut; }
};

struct Received {
  std::size_t size = 0;  // the bytes written into the buffer
  IpEndpoint from;
  // The datagram was longer than the buffer: what was written is only its start.
  bool truncated = false;
};

// One place of a batch receive: the caller sets the buffer, the receive fills `got`.
struct ReceiveSlot {
  std::span<std::uint8_t> buffer;
  Received got;
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  virtual IpFamily family() const = 0;
  virtual Result<void, NetError> bind(const IpEndpoint& local) = 0;
  // Fixes the peer: send() goes there and only its datagrams are received.
  virtual Result<void, NetError> connect(const IpEndpoint& peer) = 0;
  virtual Result<IpEndpoint, NetError> local_endpoint() const = 0;

  // One datagram; a connected socket's send goes to its peer.
  virtual Result<std::size_t, NetError> send(ByteView datagram) = 0;
  virtual Result<std::size_t, NetError> send_to(ByteView datagram, const IpEndpoint& to) = 0;
  // One datagram into `buffer` (a longer one is cut, and said to be). A time-out set with
  // set_recv_timeout, or nothing pending in non-blocking mode, is WouldBlock.
  virtual Result<Received, NetError> recv_from(std::span<std::uint8_t> buffer) = 0;
  // Waits for the first datagram as recv_from does (time-out included), then
  // takes without waiting what else is queued, one per slot. Answers how
  // many slots got one (at least one). A socket with no batch call of its
  // own takes one datagram per call.
  virtual Result<std::size_t, NetError> recv_batch(std::span<ReceiveSlot> slots);

  // Zero means wait without limit.
  virtual Result<void, NetError> set_recv_timeout(std::chrono::microseconds timeout) = 0;
  virtual Result<void, NetError> set_send_timeout(std::chrono::microseconds timeout) = 0;
  // The system may grant a different size than asked; read it back to know.
  virtual Result<void, NetError> set_recv_buffer(int bytes) = 0;
  virtual Result<int, NetError> recv_buffer() const = 0;
  virtual Result<void, NetError> set_send_buffer(int bytes) = 0;
  virtual Result<int, NetError> send_buffer() const = 0;
  // IPv4 type-of-service byte or IPv6 traffic class (DSCP in the top six bits).
  virtual Result<void, NetError> set_traffic_class(std::uint8_t value) = 0;
  virtual Result<void, NetError> set_non_blocking(bool on) = 0;
  // Lets sends go to broadcast addresses; a socket without the option refuses.
  virtual Result<void, NetError> set_broadcast(bool on);
  // Hands the descriptor to a new owner (the asynchronous runtime) and leaves
  // this socket closed; -1 where the socket has no descriptor to give.
  virtual int release_descriptor() { return -1; }
};

// A new, unbound socket of the family (real sockets on the running system).
Result<std::unique_ptr<UdpSocket>, NetError> open_udp(IpFamily family);

// Host name or numeric address to endpoints, through the system's resolver.
// The error is the resolver's text.
Result<std::vector<IpEndpoint>, std::string> resolve_host(std::string_view host, std::uint16_t port);

// Binding a port that may still be held for a moment (a previous owner just
// ending): up to `attempts` tries with `pause` between them, each try on a
// fresh socket. The caller hears about every busy try and may stop early.
struct BindRetries {
  int attempts = 8;
  std::chrono::milliseconds pause{100};
};

struct BindHooks {
  std::function<bool()> stop;                                      // checked before every try
  std::function<void(UdpSocket&)> prepare;                         // options set before bind
  std::function<void(int attempt, const NetError& error)> busy;    // a try found the address in use
  std::function<void(std::chrono::milliseconds)> sleep;            // defaults to a real sleep
  std::function<Result<std::unique_ptr<UdpSocket>, NetError>(IpFamily)> open;  // defaults to open_udp
};

enum class BindEnd : std::uint8_t { Bound, Stopped, Failed, StillBusy };

struct BindOutcome {
  BindEnd end = BindEnd::Failed;
  std::unique_ptr<UdpSocket> socket;  // set when Bound
  NetError error;                     // the failure, or the last busy error
};

BindOutcome bind_udp_with_retries(const IpEndpoint& local, const BindRetries& retries, const BindHooks& hooks);

}  // namespace kestrune::platform
