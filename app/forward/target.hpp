#pragma once
// The connection to a tunnel's or forward's target: TCP, optionally TLS
// through a client context kept for these targets alone.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/tunnels/store.hpp"
#include "common/result.hpp"
#include "kestrune-core/forward/pipes.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::forward {

struct TargetDeadlines {
  std::chrono::nanoseconds connect = std::chrono::seconds(8);
  std::chrono::nanoseconds handshake = std::chrono::seconds(8);
};

// The process's TLS client context for targets: the library's defaults, no
// client certificate and no certificate checks (a local service shows a
// certificate of its own making); the handshake signatures are still
// checked with the presented key. Never used for any other connection.
// None when it cannot be built.
boost::asio::ssl::context* target_tls_context();

// What the handshake sends as server name: a DNS name as it is, nothing for
// an IP address; any other text stands for 127.0.0.1, an address, so nothing.
std::optional<std::string> tls_server_name(std::string_view host);

// The TCP part alone: resolves and tries each address within `limit`,
// TCP_NODELAY on the connected socket (on a strand of its own).
core::runtime::Task<Result<boost::asio::ip::tcp::socket, std::string>> connect_tcp(
    account::tunnels::Target target, std::chrono::nanoseconds limit,
    core::runtime::Clock& clock = core::runtime::system_clock());

// Resolves and tries each address within `deadlines.connect`; with TLS the
// handshake has `deadlines.handshake` more. The error is for the log.
core::runtime::Task<Result<std::shared_ptr<core::forward::ByteStream>, std::string>> connect_target(
    account::tunnels::Target target, TargetDeadlines deadlines = {},
    core::runtime::Clock& clock = core::runtime::system_clock());

// The TLS step over a connected socket whose executor is a strand: the
// server name read from `host` as above, the handshake within `limit`.
core::runtime::Task<Result<std::shared_ptr<core::forward::ByteStream>, std::string>> tls_client_handshake(
    boost::asio::ip::tcp::socket socket, std::string host, std::chrono::nanoseconds limit,
    core::runtime::Clock& clock = core::runtime::system_clock());

}  // namespace kestrune::app::forward
