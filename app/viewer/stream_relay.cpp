/*
 * Receives UDP datagrams and fans them out to WebSocket clients through one broadcast channel. Two
 * long-lived coroutines do the work: the pump publishes what it reads, and the acceptor gives each
 * new connection a receiver and a task of its own. A connection starts as a plain HTTP request, is
 * checked for the peer's user and its Origin, and becomes a WebSocket after that. Datagrams travel
 * as shared pointers to constant bytes. The served origin is process-wide state behind a mutex,
 * copied into the access rules when a relay is set up.
 */
#include "app/viewer/stream_relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <variant>

#include "kestrune-core/log/log.hpp"
#include "platform/process_identity.hpp"
#include "platform/socket_owner.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::viewer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace log = core::log;
using asio::ip::tcp;
using asio::ip::udp;
using core::runtime::Task;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// Keeps the number and files it under the system category, which suits the socket errors
// local_listener passes in.
std::error_code to_std(const boost::system::error_code& ec) { return std::error_code(ec.value(), std::system_category()); }

platform::IpEndpoint to_platform(const tcp::endpoint& e) {
  platform::IpEndpoint out;
  out.port = e.port();
  if (e.address().is_v4()) {
    const auto b = e.address().to_v4().to_bytes();
    out.address = platform::IpAddress::v4(b[0], b[1], b[2], b[3]);
  } else {
    const auto b = e.address().to_v6().to_bytes();
    out.address.family = platform::IpFamily::V6;
    std::copy(b.begin(), b.end(), out.address.bytes.begin());
  }
  return out;
}

// Only a page of this user, from the application's own origin.
bool allowed(const tcp::socket& socket, const http::request<http::string_body>& request, const RelayAccess& access) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return false;
  const auto local = socket.local_endpoint(ec);
  if (ec) return false;
  // The peer's address goes first, so the lookup concerns the client's end of the connection. An
  // owner that cannot be found is refused just like a different uid.
  const auto owner = platform::tcp_peer_owner(to_platform(peer), to_platform(local));
  if (!owner || *owner != access.uid) return false;
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  // Compared as a whole string: scheme, host and port must match exactly, with no case folding or
  // prefix match.
  const std::string_view sent(origin->value().data(), origin->value().size());
  return std::find(access.origins.begin(), access.origins.end(), sent) != access.origins.end();
}

Task<> refuse(tcp::socket& socket, unsigned version) {
  http::response<http::string_body> res(http::status::forbidden, version);
  res.set(http::field::content_type, "text/plain");
  res.set(http::field::connection, "close");
  res.body() = "forbidden";
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  boost::system::error_code ec;
  // A failed write is ignored, since the shutdown follows either way and the caller drops the
  // socket.
  co_await http::async_write(socket, res, asio::redirect_error(kAwait, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

using Ws = websocket::stream<tcp::socket>;

// Any incoming message is dropped; a close, an error or the end of the stream ends it.
Task<> read_until_closed(Ws& ws) {
  beast::flat_buffer incoming;
  for (;;) {
    boost::system::error_code ec;
    // Beast answers pings and close frames inside a read, so a read has to stay pending although
    // the messages are unwanted.
    co_await ws.async_read(incoming, asio::redirect_error(kAwait, ec));
    if (ec) co_return;
    // Without this the dropped messages would pile up in the buffer.
    incoming.consume(incoming.size());
  }
}

Task<> forward(Ws& ws, RelayReceiver& receiver) {
  for (;;) {
    // Without a wait while datagrams are queued.
    // (No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.)
    std::optional<core::runtime::BroadcastEvent<Datagram>> ready = receiver.try_receive();
    if (!ready) {
      auto waited = co_await receiver.receive();
      ready.emplace(std::move(waited));
    }
    auto& next = *ready;
    // Falling behind is not fatal: the gap is logged and sending goes on with the next datagram
    // still available.
    if (auto* lag = std::get_if<core::runtime::Lagged>(&next)) {
      log::warn(kLogTarget, lagged_text(lag->missed));
      continue;
    }
    if (std::holds_alternative<core::runtime::BroadcastClosed>(next)) co_return;
    // `ready` holds the shared pointer while the write is suspended, so the bytes outlive it even
    // if the channel drops its own reference.
    const auto& datagram = std::get<Datagram>(next);
    boost::system::error_code ec;
    co_await ws.async_write(asio::buffer(datagram->data(), datagram->size()), asio::redirect_error(kAwait, ec));
    if (ec) co_return;
  }
}

// The socket, receiver and access rules are taken by value so the coroutine frame owns them; the
// accept loop moves on as soon as this task is spawned.
Task<> serve_client(tcp::socket socket, RelayReceiver receiver, std::shared_ptr<const RelayAccess> access) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  co_await http::async_read(socket, buffer, request, asio::redirect_error(kAwait, ec));
  if (ec || !websocket::is_upgrade(request)) co_return;
  if (!allowed(socket, request, *access)) {
    co_await refuse(socket, request.version());
    co_return;
  }
  Ws ws(std::move(socket));
  // The upgrade request has already been read from the socket, so it is handed over here; an
  // accept without it would wait for a second one.
  co_await ws.async_accept(request, asio::redirect_error(kAwait, ec));
  if (ec) co_return;
  // Messages are text by default, which must be valid UTF-8; datagram bytes are not.
  ws.binary(true);
  using namespace asio::experimental::awaitable_operators;
  // One read and one write may be in flight on a stream at once. Whichever side ends first cancels
  // the other, and both have finished before this resumes, so their references to `ws` and
  // `receiver` stay valid.
  co_await (read_until_closed(ws) || forward(ws, receiver));
}

Task<> pump_udp(std::shared_ptr<udp::socket> socket, RelaySender sender) {
  // Reused for each receive. At 65536 bytes it exceeds the largest UDP payload over IPv4 (65507),
  // so no datagram is cut short.
  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_receive(asio::buffer(buffer), asio::redirect_error(kAwait, ec));
    // Then what else is queued, without a trip through the reactor (the socket is non-blocking).
    for (int more = 0; !ec; ++more) {
      // Nobody subscribed: dropped.
      sender.send(std::make_shared<const std::vector<std::uint8_t>>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
      // A bounded run, so a cancellation is seen between runs.
      if (more == 64) break;
      // An empty queue sets would_block, which ends the inner loop. With the awaited datagram and
      // 64 direct receives, one run publishes at most 65.
      n = socket->receive(asio::buffer(buffer), 0, ec);
    }
    // The two would-block codes mean the queue is drained, so the pump goes back to waiting; a
    // different error ends it.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return;
  }
}

Task<> accept_clients(std::shared_ptr<tcp::acceptor> listener, RelaySender sender,
                      std::shared_ptr<const RelayAccess> access) {
  // Dropped with this task: every client goes with the acceptor.
  TaskSet clients;
  for (;;) {
    // Each connection on a strand of its own, shared by its task and its socket.
    auto strand = asio::make_strand(listener->get_executor());
    boost::system::error_code ec;
    tcp::socket socket = co_await listener->async_accept(strand, asio::redirect_error(kAwait, ec));
    if (ec) co_return;
    // The subscription is taken before the handshake, so datagrams published meanwhile already
    // count for this client.
    clients.spawn(strand, serve_client(std::move(socket), sender.subscribe(), access), "viewer relay client");
  }
}

}  // namespace

std::string lagged_text(std::uint64_t dropped) {
  return "viewer ws lagged — dropped " + std::to_string(dropped) + " datagrams";
}

namespace {
// Guards the text below, which allow_served_port writes and own_access reads. Empty text means
// there is no served origin.
std::mutex served_origin_mutex;
std::string served_origin_text;
}  // namespace

void allow_served_port(std::uint16_t port) {
  const std::lock_guard lock(served_origin_mutex);
  served_origin_text = port == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(port);
}

// Returns a snapshot. A relay set up earlier keeps the origins it was given when the served port
// changes.
RelayAccess own_access() {
  RelayAccess access{platform::os_processes().current_account().effective_uid,
                     {std::string(platform::webview::kOrigin)}};
  const std::lock_guard lock(served_origin_mutex);
  if (!served_origin_text.empty()) access.origins.push_back(served_origin_text);
  return access;
}

Task<Result<RelayPorts, std::error_code>> local_listener(TaskSet& tasks, bool loopback, RelayAccess access) {
  const auto ex = core::runtime::executor();
  boost::system::error_code ec;
  auto socket = std::make_shared<udp::socket>(asio::make_strand(ex));
  socket->open(udp::v4(), ec);
  if (ec) co_return Err(to_std(ec));
  // Otherwise a child process started later could inherit the descriptor and hold the port open
  // after this side closes it.
  if (auto marked = platform::set_close_on_exec(socket->native_handle()); !marked) co_return Err(marked.error());
  // Sized before the bind, so the buffer is in place when the first datagram can arrive.
  socket->set_option(asio::socket_base::receive_buffer_size(kRelayReceiveBuffer), ec);
  if (ec) co_return Err(to_std(ec));
  // Linux caps the size silently; say once what was granted.
  static std::atomic<bool> granted_logged{false};
  asio::socket_base::receive_buffer_size granted;
  socket->get_option(granted, ec);
  // The flag is touched after a successful read-back, so a failed one leaves the log line for a
  // later relay.
  if (!ec && !granted_logged.exchange(true)) {
    log::info(kLogTarget, kReceiveBuffer, {{"requested", kRelayReceiveBuffer}, {"granted", granted.value()}});
  }
  // pump_udp depends on this: its direct receive would otherwise block the thread once the queue
  // is empty.
  socket->non_blocking(true, ec);
  if (ec) co_return Err(to_std(ec));
  const auto any = loopback ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
  socket->bind(udp::endpoint(any, 0), ec);
  if (ec) co_return Err(to_std(ec));
  // The bind asked for port 0, so the real number is known only by asking the socket afterwards.
  const auto udp_local = socket->local_endpoint(ec);
  if (ec) co_return Err(to_std(ec));

  auto listener = std::make_shared<tcp::acceptor>(ex);
  const tcp::endpoint ws_at(asio::ip::address_v4::loopback(), 0);
  listener->open(ws_at.protocol(), ec);
  if (ec) co_return Err(to_std(ec));
  if (auto marked = platform::set_close_on_exec(listener->native_handle()); !marked) co_return Err(marked.error());
  listener->bind(ws_at, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Err(to_std(ec));
  const auto ws_local = listener->local_endpoint(ec);
  if (ec) co_return Err(to_std(ec));

  RelayPorts ports;
  ports.udp_port = udp_local.port();
  ports.ws_port = ws_local.port();
  auto shared_access = std::make_shared<const RelayAccess>(std::move(access));
  // Spawned last, when no step that reports an error remains. The pump runs on the UDP socket's
  // own strand. Both tasks get a copy of the sender, and the one in `ports` lets the caller
  // subscribe too.
  tasks.spawn(socket->get_executor(), pump_udp(socket, ports.sender), "viewer relay pump");
  tasks.spawn(asio::make_strand(ex), accept_clients(listener, ports.sender, shared_access), "viewer relay acceptor");
  co_return ports;
}

}  // namespace kestrune::app::viewer
