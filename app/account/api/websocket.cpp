// The WebSocket upgrade of the account client and the socket it hands over.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cctype>
#include <functional>

#include "app/account/api/connection.hpp"
#include "app/account/link_handshake.hpp"

namespace kestrune::app::account::api {

using namespace detail;
namespace http = beast::http;

namespace {

// The stream a WebSocket runs on after our own upgrade request: the
// connection's, except that during Beast's handshake the request Beast writes
// is kept and never sent (ours went already), and what Beast reads is the
// answer that fits its key followed by the bytes the server sent after its
// real answer.
template <class Next>
class Replay {
 public:
  using executor_type = typename Next::executor_type;
  Replay(Next next, std::string leftover) : next_(std::move(next)), leftover_(std::move(leftover)) {}
  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  // Called once Beast's handshake has ended and before the first real message: a write made
  // earlier would only land in captured_ and never reach the server. Reads still drain pending_
  // first.
  void end_handshake() { handshaking_ = false; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // During the handshake each buffer of the sequence is appended to captured_ and reported
          // as written in full, so Beast goes on to read an answer while the socket sees nothing.
          if (!handshaking_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          std::size_t n = 0;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
            net::const_buffer cb(*it);
            captured_.append(static_cast<const char*>(cb.data()), cb.size());
            n += cb.size();
          }
          complete(std::move(handler), n);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // Beast writes its whole request before it reads, so the key is in captured_ by the
          // first read. answered_ keeps a second read from building the answer again.
          if (handshaking_ && !answered_) {
            answered_ = true;
            pending_ = answer_for_captured() + leftover_;
            leftover_.clear();
          }
          // pending_ is checked without regard to handshaking_: server bytes that Beast did not
          // take during the handshake still come before newer ones from the socket, so frames keep
          // their order.
          if (pending_.empty()) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          // Copies as much as the smaller side holds: with 200 bytes pending and room for 128, n
          // is 128 and 72 stay for the next read.
          const std::size_t n = net::buffer_copy(b, net::buffer(pending_));
          pending_.erase(0, n);
          complete(std::move(handler), n);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void complete(Handler handler, std::size_t n) {
    // Asio does not allow a handler to run inside the call that started the operation, so the
    // result is posted, to the handler's own executor or else the stream's.
    auto ex = net::get_associated_executor(handler, next_.get_executor());
    net::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
  }
  // The header name is looked up in a lower-cased copy, since field names ignore case, but the
  // value is cut from captured_, since the Base64 key does not. Both strings have the same length,
  // so an offset in one fits the other.
  std::string answer_for_captured() const {
    std::string key;
    std::string lower = captured_;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    constexpr std::string_view name = "\r\nsec-websocket-key:";
    if (auto at = lower.find(name); at != std::string::npos) {
      auto begin = at + name.size();
      auto end = captured_.find("\r\n", begin);
      key = captured_.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      while (!key.empty() && key.front() == ' ') key.erase(0, 1);
      while (!key.empty() && key.back() == ' ') key.pop_back();
    }
    // This accept value answers the key Beast made for itself. The server's value belongs to
    // request.key and was checked by accept_ok before the Replay was built.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           link::expected_accept(key) + "\r\n\r\n";
  }

  Next next_;
  std::string leftover_;
  std::string captured_;
  std::string pending_;
  bool handshaking_ = true;
  bool answered_ = false;
};

// Beast finds these overloads by argument-dependent lookup when it shuts a WebSocket down; a
// stream type of our own needs them, and they pass the work to Beast's versions for the wrapped
// socket or TLS stream.
template <class Next>
void teardown(beast::role_type role, Replay<Next>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, Replay<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = beast::websocket::stream<Replay<tcp::socket>>;
using TlsWs = beast::websocket::stream<Replay<ssl::stream<tcp::socket>>>;

// A peer may go without a close frame, so a TLS stream cut without its closing alert and a TCP
// reset count as an end too. operation_aborted is not in the list and reaches the reader as an
// Error.
bool is_end_of_stream(const error_code& ec) {
  return ec == beast::websocket::error::closed || ec == net::error::eof || ec == ssl::error::stream_truncated ||
         ec == net::error::connection_reset;
}

}  // namespace

// set_up leaves a reference to this object in the stream's control callback, so it must stay at
// one address: it lives behind a unique_ptr, and only that pointer moves into the WebSocket.
struct WebSocket::Impl {
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  core::runtime::Executor ex;
  std::function<void()> seen;
};

namespace {

template <class Ws>
void set_up(Ws& ws, WebSocket::Impl& impl, std::size_t limit) {
  // Small messages (a tunnel's window grants, pings) go out at once instead
  // of waiting for the peer's acknowledgement of the last one.
  error_code ignored;
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ignored);
  ws.read_message_max(limit);
  ws.auto_fragment(false);
  // A masked message goes out through this buffer: one full tunnel frame per
  // write, not four.
  ws.write_buffer_bytes(kWebSocketWriteBuffer);
  // Beast calls this while a read is in progress, so pings and pongs are noticed only as long as
  // someone keeps reading. impl.seen is looked up at each call, which lets on_control set it after
  // the upgrade.
  ws.control_callback([&impl](beast::websocket::frame_type kind, beast::string_view) {
    if (kind != beast::websocket::frame_type::close && impl.seen) impl.seen();
  });
}

template <class Ws>
Task<WebSocket::ReadResult> read_on(Ws& ws) {
  beast::flat_buffer buffer;
  error_code ec;
  co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (is_end_of_stream(ec)) co_return WebSocket::ReadResult{WebSocket::ReadKind::Closed, {}};
    co_return WebSocket::ReadResult{WebSocket::ReadKind::Error, ec.message()};
  }
  WebSocket::ReadResult r;
  r.kind = ws.got_text() ? WebSocket::ReadKind::Text : WebSocket::ReadKind::Binary;
  r.data = beast::buffers_to_string(buffer.data());
  co_return r;
}

template <class Ws>
Task<std::optional<std::string>> write_on(Ws& ws, const net::const_buffer* bytes, bool binary = false) {
  error_code ec;
  if (bytes) {
    ws.text(!binary);
    co_await ws.async_write(*bytes, net::redirect_error(net::use_awaitable, ec));
  } else {
    co_await ws.async_ping({}, net::redirect_error(net::use_awaitable, ec));
  }
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

void WebSocket::on_control(std::function<void()> seen) { impl_->seen = std::move(seen); }

Task<WebSocket::ReadResult> WebSocket::read() {
  if (auto* p = std::get_if<0>(&impl_->ws)) co_return co_await read_on(**p);
  co_return co_await read_on(*std::get<1>(impl_->ws));
}

Task<std::optional<std::string>> WebSocket::write_text(std::string text) {
  // `text` lives in this coroutine's frame, so the buffer over it stays valid until the write has
  // ended.
  const net::const_buffer b = net::buffer(text);
  if (auto* p = std::get_if<0>(&impl_->ws)) co_return co_await write_on(**p, &b);
  co_return co_await write_on(*std::get<1>(impl_->ws), &b);
}

Task<std::optional<std::string>> WebSocket::write_binary(ByteView bytes) {
  const net::const_buffer b(bytes.data(), bytes.size());
  if (auto* p = std::get_if<0>(&impl_->ws)) co_return co_await write_on(**p, &b, true);
  co_return co_await write_on(*std::get<1>(impl_->ws), &b, true);
}

Task<std::optional<std::string>> WebSocket::ping() {
  if (auto* p = std::get_if<0>(&impl_->ws)) co_return co_await write_on(**p, nullptr);
  co_return co_await write_on(*std::get<1>(impl_->ws), nullptr);
}

void WebSocket::close() {
  error_code ec;
  std::visit([&](auto& ws) { beast::get_lowest_layer(*ws).close(ec); }, impl_->ws);
}

const core::runtime::Executor& WebSocket::executor() const { return impl_->ex; }

Task<Result<std::unique_ptr<WebSocket>, UpgradeFailure>> Client::open_websocket(UpgradeRequest request) {
  using Kind = UpgradeFailure::Kind;
  auto url = parse_url(request.url);
  if (!url) co_return kestrune::err(UpgradeFailure{Kind::Transport, invalid_url_text(request.url), 0});
  if (!url->tls && !is_local_host(url->host))
    co_return kestrune::err(UpgradeFailure{Kind::Transport, std::string(kPlainHttpRefused), 0});
  Impl& impl = *impl_;
  const auto start = impl.clock->now();
  const auto total_deadline = start + impl.options.exchange_limit;
  // With the default limits connecting ends at start + 10 s and everything at start + 20 s; an
  // exchange limit of 5 s would pull the connect deadline down to 5 s as well.
  const auto connect_deadline = std::min(total_deadline, start + impl.options.connect_limit);

  http::request<http::empty_body> req;
  req.method(http::verb::get);
  req.target(url->target);
  req.version(11);
  // An IPv6 literal needs its brackets back before a port can follow: host ::1 with explicit port
  // 8080 becomes [::1]:8080.
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (url->explicit_port) host += ":" + std::to_string(url->port);
  req.set(http::field::host, host);
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::authorization, request.authorization);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, request.key);

  auto opened = co_await impl.open(*url, connect_deadline);
  if (!opened) co_return kestrune::err(UpgradeFailure{Kind::Transport, std::move(opened).error(), 0});
  std::unique_ptr<Connection> conn = std::move(opened).value();
  Connection& c = *conn;

  struct Head {
    error_code ec;
    unsigned status = 0;
    std::optional<std::string> accept;
  };
  // Reads only the header: what the server sent behind it stays in c.buffer, from where it becomes
  // the leftover below. The first error ends the exchange and is returned in the Head.
  auto exchange = [&](auto& stream) -> Task<Head> {
    Head head;
    co_await http::async_write(stream, req, net::redirect_error(net::use_awaitable, head.ec));
    if (head.ec) co_return head;
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    co_await http::async_read_header(stream, c.buffer, parser, net::redirect_error(net::use_awaitable, head.ec));
    if (head.ec) co_return head;
    const auto& res = parser.get();
    head.status = res.result_int();
    if (auto it = res.find(http::field::sec_websocket_accept); it != res.end()) head.accept = std::string(it->value());
    co_return head;
  };
  auto run = [&]() -> Task<Head> {
    if (auto* tls = std::get_if<ssl::stream<tcp::socket>>(&c.stream)) co_return co_await exchange(*tls);
    co_return co_await exchange(std::get<tcp::socket>(c.stream));
  };
  // The deadline still counts from `start`: after 3 s of connecting, 17 of the default 20 s
  // remain. The coroutines reach req, c and each other through the lambdas' captures, so these
  // locals must stay alive until the step has ended, which bounded waits for.
  auto head = co_await bounded(*impl.clock, total_deadline, c, run());
  if (!head) {
    c.close();
    co_return kestrune::err(UpgradeFailure{Kind::TimedOut, std::string(kTimedOut), 0});
  }
  if (head->ec) {
    c.close();
    co_return kestrune::err(UpgradeFailure{Kind::Transport, head->ec.message(), 0});
  }
  if (head->status != 101) {
    c.close();
    co_return kestrune::err(UpgradeFailure{Kind::Status, {}, static_cast<std::uint16_t>(head->status)});
  }
  std::optional<std::string_view> accept;
  if (head->accept) accept = *head->accept;
  // An empty accept_ok refuses the upgrade, as does a false answer; a missing header is passed on
  // as nullopt for the check to judge.
  if (!request.accept_ok || !request.accept_ok(accept)) {
    c.close();
    co_return kestrune::err(UpgradeFailure{Kind::BadAccept, {}, 0});
  }

  // Beast takes the connection over, with what the server sent after its answer.
  std::string leftover = beast::buffers_to_string(c.buffer.data());
  auto ws_impl = std::make_unique<WebSocket::Impl>();
  error_code ec;
  if (auto* tls = std::get_if<ssl::stream<tcp::socket>>(&c.stream)) {
    auto ws = std::make_unique<TlsWs>(std::move(*tls), std::move(leftover));
    set_up(*ws, *ws_impl, request.message_limit);
    // No network traffic happens here: Beast's request is captured and its answer comes from
    // memory, so this needs no deadline. The host and target only fill in the captured request.
    co_await ws->async_handshake(host, url->target, net::redirect_error(net::use_awaitable, ec));
    ws->next_layer().end_handshake();
    ws_impl->ex = ws->get_executor();
    ws_impl->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainWs>(std::move(std::get<tcp::socket>(c.stream)), std::move(leftover));
    set_up(*ws, *ws_impl, request.message_limit);
    co_await ws->async_handshake(host, url->target, net::redirect_error(net::use_awaitable, ec));
    ws->next_layer().end_handshake();
    ws_impl->ex = ws->get_executor();
    ws_impl->ws = std::move(ws);
  }
  if (ec) co_return kestrune::err(UpgradeFailure{Kind::TakeOver, ec.message(), 0});
  co_return std::make_unique<WebSocket>(std::move(ws_impl));
}

}  // namespace kestrune::app::account::api
