#include "app/account/api/client.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cctype>
#include <deque>
#include <map>
#include <tuple>
#include <variant>

#include "app/account/link_handshake.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/text/numbers.hpp"

namespace kestrune::app::account::api {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using core::runtime::Task;

namespace {

constexpr std::string_view kTimedOut = "timed out";
constexpr std::string_view kConnectTimedOut = "connecting timed out";

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Plain or TLS, one connection to one origin.
struct Connection {
  std::variant<tcp::socket, ssl::stream<tcp::socket>> stream;
  beast::flat_buffer buffer;
  std::optional<tcp::resolver> resolver;
  // Set by close(): a step not begun yet must not begin (a connect would reopen the socket).
  bool closed = false;
  tcp::socket& socket() {
    return std::visit(
        [](auto& s) -> tcp::socket& {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, tcp::socket>) {
            return s;
          } else {
            return s.next_layer();
          }
        },
        stream);
  }
  void close() {
    closed = true;
    if (resolver) resolver->cancel();
    error_code ec;
    socket().close(ec);
  }
};

// The watch of one bounded step: at the deadline it closes the connection,
// which ends whatever waits on it (a TLS handshake or a read included).
Task<void> watch_step(core::runtime::Clock& clock, core::runtime::MonoTime deadline, Connection& conn, bool& fired) {
  co_await clock.sleep_until(deadline);
  fired = true;
  conn.close();
}

// `op` and its watch race on a strand of their own, so the close at the
// deadline never races the connection's own operations. The caller's
// cancellation (a deadline race it lost) reaches both through the runtime's
// hand-over, so the step ends at once rather than at its own deadline. The
// step ends only once its watch has ended: nothing of it is left waiting, and
// the watch never outlives the connection.
template <class T>
Task<std::optional<T>> bounded(core::runtime::Clock& clock, core::runtime::MonoTime deadline, Connection& conn,
                               Task<T> op) {
  bool fired = false;
  // The watch goes first: its timer is set before `op` starts any I/O.
  auto watching = watch_step(clock, deadline, conn, fired);
  auto r = co_await core::runtime::race(std::move(watching), std::move(op));
  // The close can end `op` with an error before the watch's own end is seen.
  if (fired || r.index() != 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<1>(r)));
}

using Origin = std::tuple<bool, std::string, std::uint16_t>;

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
  void end_handshake() { handshaking_ = false; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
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
          if (handshaking_ && !answered_) {
            answered_ = true;
            pending_ = answer_for_captured() + leftover_;
            leftover_.clear();
          }
          if (pending_.empty()) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          const std::size_t n = net::buffer_copy(b, net::buffer(pending_));
          pending_.erase(0, n);
          complete(std::move(handler), n);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void complete(Handler handler, std::size_t n) {
    auto ex = net::get_associated_executor(handler, next_.get_executor());
    net::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
  }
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

bool is_end_of_stream(const error_code& ec) {
  return ec == beast::websocket::error::closed || ec == net::error::eof || ec == ssl::error::stream_truncated ||
         ec == net::error::connection_reset;
}

Result<void, std::string> add_ca_file(ssl::context& ctx, const std::string& file) {
  const std::string unusable = "the certificate file " + file + " cannot be used";
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) return kestrune::err(unusable + " (it cannot be read)");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  if (count == 0) return kestrune::err(unusable + " (it holds no certificate)");
  return {};
}

}  // namespace

bool is_local_host(std::string_view host) {
  if (host == "localhost") return true;
  error_code ec;
  auto address = net::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

std::string invalid_url_text(std::string_view url) {
  std::string shown(url);
  const auto scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto end = shown.find_first_of("/?#", start);
    const auto at = shown.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at != std::string::npos && at >= start) shown.erase(start, at + 1 - start);
  }
  return std::string(kInvalidUrlText) + ": " + shown;
}

bool is_server_base(std::string_view base) {
  if (base.find_first_of("?#") != std::string_view::npos) return false;
  return parse_url(base).has_value();
}

std::optional<Url> parse_url(std::string_view text) {
  Url url;
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    url.tls = false;
    url.port = 80;
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    error_code ec;
    (void)net::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!is_host_char(c)) return std::nullopt;
  }
  if (!port.empty()) {
    std::uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
      if (n > 65535) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    url.port = static_cast<std::uint16_t>(n);
    url.explicit_port = true;
  }
  url.host = std::string(host);
  if (target.empty()) {
    url.target = "/";
  } else if (target.front() == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  for (char c : url.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  return url;
}

struct Client::Impl {
  ClientOptions options;
  ssl::context ctx{ssl::context::tls_client};
  core::runtime::Clock* clock = nullptr;
  mutable std::mutex mu;  // guards idle; never held across I/O
  std::map<Origin, std::deque<std::unique_ptr<Connection>>> idle;

  std::unique_ptr<Connection> take_idle(const Origin& origin) {
    std::scoped_lock lock(mu);
    auto it = idle.find(origin);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }
  void put_idle(const Origin& origin, std::unique_ptr<Connection> c) {
    std::scoped_lock lock(mu);
    idle[origin].push_back(std::move(c));
  }

  // Resolves, connects and (for https) finishes the verified handshake.
  Task<Result<std::unique_ptr<Connection>, std::string>> open(const Url& url, core::runtime::MonoTime deadline) {
    auto ex = co_await net::this_coro::executor;
    auto conn = std::make_unique<Connection>(Connection{tcp::socket(ex), {}});
    if (url.tls) conn->stream.emplace<ssl::stream<tcp::socket>>(ex, ctx);
    conn->resolver.emplace(ex);
    auto steps = [&]() -> Task<error_code> {
      error_code ec;
      if (conn->closed) co_return error_code(net::error::operation_aborted);
      auto found =
          co_await conn->resolver->async_resolve(url.host, std::to_string(url.port), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return ec;
      if (conn->closed) co_return error_code(net::error::operation_aborted);
      co_await net::async_connect(conn->socket(), found, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return ec;
      if (conn->closed) co_return error_code(net::error::operation_aborted);
      if (auto* tls = std::get_if<ssl::stream<tcp::socket>>(&conn->stream)) {
        tls->set_verify_mode(ssl::verify_peer);
        tls->set_verify_callback(ssl::host_name_verification(url.host));
        // The server name goes only with a name, never with an address.
        error_code literal;
        (void)net::ip::make_address(url.host, literal);
        if (literal && !SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str()))
          co_return error_code(net::error::invalid_argument);
        co_await tls->async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
      }
      co_return ec;
    };
    auto ec = co_await bounded(*clock, deadline, *conn, steps());
    conn->resolver.reset();
    if (!ec) {
      conn->close();
      co_return kestrune::err(std::string(kConnectTimedOut));
    }
    if (*ec) {
      conn->close();
      co_return kestrune::err(ec->message());
    }
    co_return conn;
  }
};

namespace {

struct Outcome {
  error_code ec;
  bool got_some = false;  // a byte of the answer came
  bool keep_alive = false;
  unsigned status = 0;
  std::string body;
};

// The request as the bytes that go on the wire, in one text.
std::string wire_text(http::request<http::string_body>& req) {
  std::string wire;
  wire.reserve(req.body().size() + 512);
  http::request_serializer<http::string_body> sr{req};
  error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        net::const_buffer b(*it);
        wire.append(static_cast<const char*>(b.data()), b.size());
      }
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return wire;
}

template <class Stream>
Task<Outcome> exchange_on(Stream& stream, beast::flat_buffer& buffer, http::request<http::string_body>& req) {
  Outcome out;
  // Written as one buffer: the TLS stream copies a head and a body given
  // apart into one block on its stack, which no one wipes, and the body may
  // hold a password. This text is ours to wipe once sent.
  std::string wire = wire_text(req);
  struct WipeWire {
    std::string& text;
    ~WipeWire() { core::crypto::wipe_text(text); }
  } wipe_wire{wire};
  co_await net::async_write(stream, net::buffer(wire), net::redirect_error(net::use_awaitable, out.ec));
  if (out.ec) co_return out;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(kMaxBodyBytes);
  co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, out.ec));
  out.got_some = parser.got_some() || buffer.size() > 0;
  if (out.ec) co_return out;
  // A body of unknown length (chunked or up to the close) gets the limit's
  // room at once: growing by doubling would copy it and peak at twice the
  // limit. Only the pages it fills become memory.
  const bool unsized = !parser.is_done() && !parser.content_length();
  if (unsized) parser.get().body().reserve(kMaxBodyBytes);
  if (!parser.is_done()) {
    co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, out.ec));
    if (out.ec) co_return out;
  }
  auto& res = parser.get();
  out.status = res.result_int();
  out.keep_alive = res.keep_alive() && !parser.need_eof();
  out.body = std::move(res.body());
  if (unsized) out.body.shrink_to_fit();
  co_return out;
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->clock = impl->options.clock ? impl->options.clock : &core::runtime::system_clock();
  SSL_CTX_set_min_proto_version(impl->ctx.native_handle(), TLS1_2_VERSION);
  error_code ec;
  impl->ctx.set_default_verify_paths(ec);
  if (!impl->options.ca_file.empty()) KR_TRY_VOID(add_ca_file(impl->ctx, impl->options.ca_file));
  impl->ctx.set_verify_mode(ssl::verify_peer);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

std::size_t Client::idle_connections() const {
  std::scoped_lock lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [origin, list] : impl_->idle) n += list.size();
  return n;
}

Task<Result<Response, std::string>> Client::send(Request request) {
  auto url = parse_url(request.url);
  if (!url) co_return kestrune::err(invalid_url_text(request.url));
  if (!url->tls && !is_local_host(url->host)) co_return kestrune::err(std::string(kPlainHttpRefused));
  Impl& impl = *impl_;
  const auto start = impl.clock->now();
  const auto total_deadline = start + impl.options.exchange_limit;
  const auto connect_deadline = std::min(total_deadline, start + impl.options.connect_limit);

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(url->target);
  req.version(11);
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (url->explicit_port) host += ":" + std::to_string(url->port);
  req.set(http::field::host, host);
  req.set(http::field::user_agent, kUserAgent);
  if (request.authorization) req.set(http::field::authorization, *request.authorization);
  if (request.content_type) req.set(http::field::content_type, *request.content_type);
  if (request.body) {
    req.body() = std::move(*request.body);
    req.content_length(req.body().size());
  }
  // A body may carry a password (a sign-in): however the exchange ends, its
  // text is overwritten before it is freed.
  struct WipeBody {
    std::string& text;
    ~WipeBody() { core::crypto::wipe_text(text); }
  } wipe_body{req.body()};

  const Origin origin{url->tls, url->host, url->port};
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? impl.take_idle(origin) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opened = co_await impl.open(*url, connect_deadline);
      if (!opened) co_return kestrune::err(std::move(opened).error());
      conn = std::move(opened).value();
    }
    Connection& c = *conn;
    auto run = [&]() -> Task<Outcome> {
      if (auto* tls = std::get_if<ssl::stream<tcp::socket>>(&c.stream)) co_return co_await exchange_on(*tls, c.buffer, req);
      co_return co_await exchange_on(std::get<tcp::socket>(c.stream), c.buffer, req);
    };
    auto outcome = co_await bounded(*impl.clock, total_deadline, c, run());
    if (!outcome) {
      c.close();
      co_return kestrune::err(std::string(kTimedOut));
    }
    if (outcome->ec) {
      c.close();
      // A kept-alive connection the server had closed meanwhile: once more on a new one.
      if (reused && !outcome->got_some) continue;
      if (outcome->ec == http::error::body_limit) co_return kestrune::err("the answer's body is larger than 8 MiB");
      if (outcome->ec == http::error::header_limit) co_return kestrune::err("the answer's headers are larger than 64 KiB");
      co_return kestrune::err(outcome->ec.message());
    }
    if (outcome->keep_alive) {
      c.buffer.clear();
      impl.put_idle(origin, std::move(conn));
    } else {
      c.close();
    }
    co_return Response{outcome->status, std::move(outcome->body)};
  }
  co_return kestrune::err(std::string("the connection closed"));
}

ClientSlot::ClientSlot(core::fs::EnvLookup env, ClientOptions base) : env_(std::move(env)), base_(std::move(base)) {}

Result<std::shared_ptr<Client>, std::string> ClientSlot::get() {
  std::scoped_lock lock(mu_);
  if (!made_) {
    made_ = true;
    ClientOptions options = base_;
    if (auto file = env_(kAccountCaFileEnv); file && !file->empty()) options.ca_file = *file;
    outcome_ = Client::create(std::move(options));
  }
  return outcome_;
}

ClientSlot& process_client_slot() {
  // Never destroyed: tasks of the process runtime may use it while static objects go away.
  static ClientSlot* slot = new ClientSlot();
  return *slot;
}

struct WebSocket::Impl {
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  core::runtime::Executor ex;
  std::function<void()> seen;
};

namespace {

template <class Ws>
void set_up(Ws& ws, WebSocket::Impl& impl, std::size_t limit) {
  ws.read_message_max(limit);
  ws.auto_fragment(false);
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
Task<std::optional<std::string>> write_on(Ws& ws, const std::string* text) {
  error_code ec;
  if (text) {
    ws.text(true);
    co_await ws.async_write(net::buffer(*text), net::redirect_error(net::use_awaitable, ec));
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
  if (auto* p = std::get_if<0>(&impl_->ws)) co_return co_await write_on(**p, &text);
  co_return co_await write_on(*std::get<1>(impl_->ws), &text);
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
  const auto connect_deadline = std::min(total_deadline, start + impl.options.connect_limit);

  http::request<http::empty_body> req;
  req.method(http::verb::get);
  req.target(url->target);
  req.version(11);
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
