/*
 * Opens the outgoing connection to a target and hands it back as a byte stream. connect_target
 * calls connect_tcp and returns the core's TCP stream for a plain target; for a TLS target it
 * passes the connected socket on to tls_client_handshake, which returns a TlsByteStream.
 * Connecting and the handshake each run through bounded, which races the step against a timer that
 * closes the socket at the deadline. Network errors and timeouts come back as text in the Result.
 */
#include "app/forward/target.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "kestrune-core/runtime/race.hpp"

namespace kestrune::app::forward {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using core::runtime::Task;

ssl::context* target_tls_context() {
  // Built once and never destroyed: connections of the runtime may still use it at exit.
  static ssl::context* ctx = [] () -> ssl::context* {
    try {
      auto* c = new ssl::context(ssl::context::tls_client);
      c->set_verify_mode(ssl::verify_none);
      return c;
    } catch (const std::exception&) {
      // Null is stored like a good context, so a failed build is not tried again and each later
      // handshake ends with "no TLS client context".
      return nullptr;
    }
  }();
  return ctx;
}

std::optional<std::string> tls_server_name(std::string_view host) {
  error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  if (!ec) return std::nullopt;
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253) return std::nullopt;
  for (char c : host) {
    // Spelled-out ranges keep the test independent of the locale and of the sign of char.
    // "my_nas.lan" passes; a space, a colon or a non-ASCII byte gives no name.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(host);
}

namespace {

using Strand = asio::strand<core::runtime::Executor>;

class TlsByteStream final : public core::forward::ByteStream {
 public:
  TlsByteStream(core::runtime::Executor strand, std::unique_ptr<ssl::stream<tcp::socket>> tls)
      : strand_(std::move(strand)), tls_(std::move(tls)) {}

  core::runtime::Executor executor() const override { return strand_; }

  Task<Result<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> out) override {
    auto [ec, n] = co_await tls_->async_read_some(asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
    // Bytes that did arrive are handed over even if the read also reported an error. A result of
    // zero is thereby left to mean the end of the stream.
    if (n != 0) co_return n;
    // A peer that closes without close_notify still ends the stream.
    if (!ec || ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::size_t{0};
    co_return err(std::error_code(ec));
  }

  Task<Result<Unit, std::error_code>> write_all(ByteView bytes) override {
    // One write may take only part of the data: if 4,096 of 10,000 bytes go out, the next turn
    // sends the remaining 5,904. The caller's buffer must stay alive until the task ends. Empty
    // input succeeds without a write.
    while (!bytes.empty()) {
      auto [ec, n] =
          co_await tls_->async_write_some(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return err(std::error_code(ec));
      // Without this a write that makes no progress and reports no error would loop forever.
      if (n == 0) co_return err(std::make_error_code(std::errc::io_error));
      bytes = bytes.subspan(n);
    }
    co_return Unit{};
  }

  // The TCP half only: a TLS close would wait for the peer's answer.
  Task<Result<Unit, std::error_code>> shutdown_send() override {
    error_code ec;
    tls_->next_layer().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return err(std::error_code(ec));
    co_return Unit{};
  }

  void close() override {
    // The error is dropped because close has no way to return it.
    error_code ec;
    tls_->next_layer().close(ec);
  }

 private:
  core::runtime::Executor strand_;  // the socket's strand
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
};

// At the deadline the socket is closed, which ends the step's wait.
Task<void> close_at(core::runtime::Clock& clock, core::runtime::MonoTime deadline, tcp::socket& socket,
                    tcp::resolver* resolver, bool& fired) {
  co_await clock.sleep_until(deadline);
  // Set before the cancel and the close, because these make the step fail with an error of its
  // own, which bounded must be able to tell from a real one.
  fired = true;
  // A name lookup waits on the resolver, so closing the socket would not end it.
  if (resolver) resolver->cancel();
  error_code ec;
  socket.close(ec);
}

// The step's error, or none when the deadline ended it.
Task<std::optional<error_code>> bounded(core::runtime::Clock& clock, std::chrono::nanoseconds limit, tcp::socket& socket,
                                        tcp::resolver* resolver, Task<error_code> step) {
  bool fired = false;
  auto watch = close_at(clock, clock.now() + limit, socket, resolver, fired);
  auto r = co_await core::runtime::race(std::move(watch), std::move(step));
  // Index 1 is the step, index 0 the watch. Once `fired` is set even a step that succeeded counts
  // as timed out, since its socket has been closed.
  if (fired || r.index() != 1) co_return std::nullopt;
  co_return std::get<1>(r);
}

}  // namespace

Task<Result<tcp::socket, std::string>> connect_tcp(account::tunnels::Target target, std::chrono::nanoseconds limit,
                                                   core::runtime::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  tcp::socket socket(strand);
  tcp::resolver resolver(strand);
  // Kept as a named local: the coroutine reads its captures through the lambda object, which has
  // to live until the step is over.
  auto connecting = [&]() -> Task<error_code> {
    error_code ec;
    // The lookup and the attempts on all addresses share one limit: with 8 seconds, a lookup of 3
    // leaves 5 for connecting.
    auto found = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  const auto connected = co_await bounded(clock, limit, socket, &resolver, connecting());
  // No value means the deadline passed, a set error means the step failed, and a clear error means
  // the socket is connected.
  if (!connected) co_return err(std::string("connecting timed out"));
  if (*connected) co_return err(connected->message());
  error_code ignored;
  // A failure here is ignored, since the connection works without the option.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return Result<tcp::socket, std::string>(std::move(socket));
}

Task<Result<std::shared_ptr<core::forward::ByteStream>, std::string>> connect_target(account::tunnels::Target target,
                                                                                   TargetDeadlines deadlines,
                                                                                   core::runtime::Clock& clock) {
  // Both are copied out first, because `target` is moved away by the next call.
  const std::string host = target.host;
  const bool tls = target.tls;
  auto connected = co_await connect_tcp(std::move(target), deadlines.connect, clock);
  if (!connected) co_return err(std::move(connected.error()));
  if (!tls) co_return core::forward::tcp_byte_stream(std::move(connected).value());
  co_return co_await tls_client_handshake(std::move(connected).value(), host, deadlines.handshake, clock);
}

Task<Result<std::shared_ptr<core::forward::ByteStream>, std::string>> tls_client_handshake(tcp::socket socket,
                                                                                         std::string host,
                                                                                         std::chrono::nanoseconds limit,
                                                                                         core::runtime::Clock& clock) {
  ssl::context* ctx = target_tls_context();
  if (!ctx) co_return err(std::string("no TLS client context"));
  // Read before the socket is moved into the TLS stream; the byte stream reports it as its
  // executor.
  core::runtime::Executor ex = socket.get_executor();
  auto tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *ctx);
  if (auto name = tls_server_name(host)) {
    // Has to come before the handshake, as the name travels in the client's first message. A host
    // without a usable name skips this and shakes hands without one.
    if (!SSL_set_tlsext_host_name(tls->native_handle(), name->c_str())) co_return err(std::string("bad server name"));
  }
  auto handshaking = [&]() -> Task<error_code> {
    error_code ec;
    co_await tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  const auto shaken = co_await bounded(clock, limit, tls->next_layer(), nullptr, handshaking());
  if (!shaken) co_return err(std::string("TLS handshake timed out"));
  if (*shaken) co_return err(shaken->message());
  co_return std::shared_ptr<core::forward::ByteStream>(std::make_shared<TlsByteStream>(std::move(ex), std::move(tls)));
}

}  // namespace kestrune::app::forward
