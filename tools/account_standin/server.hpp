#pragma once
// The stand-in's network side: a TCP listener on loopback that speaks HTTPS
// (or plain http) and the account link's WebSocket, on one thread of its own,
// and injects the scripted faults on the wire. Beast and Asio stay inside
// server.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "kestrune-proto/tunnel/frame.hpp"
#include "platform/udp.hpp"
#include "tools/account_standin/hub.hpp"
#include "tools/account_standin/pki.hpp"

namespace kestrune::tools::account_standin {

// A frame the stand-in pushes to a client's account link.
struct OutFrame {
  enum class Kind : std::uint8_t { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;          // the payload, or the close reason
  std::uint16_t code = 1000;  // the close code
};

// Whether the stand-in may listen on this address: 127.0.0.0/8, ::1, or an
// IPv4-mapped 127.0.0.0/8.
bool is_loopback(const platform::IpAddress& address);

class Server {
 public:
  // Binds the listener (port 0 picks one).
  static Result<std::unique_ptr<Server>, std::string> create(Hub& hub, const platform::IpEndpoint& listen,
                                                             const TestPki& pki);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  platform::IpEndpoint endpoint() const;
  // The thread "kestrune-account"; start is a no-op while it runs.
  void start();
  // Closes the listener and every connection, then ends the thread.
  void stop();
  bool running() const;

  // Queues the frame on the links of those connections; the number found.
  std::size_t push(const std::vector<std::uint64_t>& conns, const OutFrame& frame);
  // A port on 127.0.0.1 whose visitors become streams of the tunnel with
  // this identifier, over the newest tunnel socket; none when it cannot listen.
  std::optional<std::uint16_t> open_visitor_port(const proto::tunnel::TargetId& target);
  // Queues the frame (binary or close) on every open tunnel socket; their number.
  std::size_t push_tunnel(const OutFrame& frame);
  // Closes every connection that waits for its next request; their number.
  std::size_t close_idle();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::tools::account_standin
