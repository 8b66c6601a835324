/*
 * Offers blocking HTTPS and WebSocket calls built on asynchronous operations, which is what lets
 * each step have a time limit. Both clients prepare TLS the same way and own an io_context that
 * runs only inside their calls, so nothing moves between calls. The HTTP side keeps one
 * connection, opens it when a request needs it and drops it after a failure. The WebSocket side
 * keeps a read outstanding and queues the frames that arrive while it waits for something else.
 */
#include "support/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>

namespace kestrune::tools::account_standin::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

bool equal_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The address to connect to: an IP literal, or localhost as 127.0.0.1
// (nothing is ever resolved).
tcp::endpoint endpoint_of(const ClientOptions& o) {
  error_code ec;
  auto address = net::ip::make_address(o.host, ec);
  // Only the address is replaced: the host as given is still used for the server name and the
  // certificate check.
  if (ec) address = net::ip::make_address_v4("127.0.0.1");
  return {address, o.port};
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

void setup_context(ssl::context& ctx, const ClientOptions& o) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  error_code ec;
  // No system store is added, so with verification on, the given CA file alone decides which
  // servers are accepted.
  if (!o.ca_file.empty()) ctx.load_verify_file(o.ca_file, ec);
  ctx.set_verify_mode(o.verify ? ssl::verify_peer : ssl::verify_none);
}

// Runs the io_context until the operations started on it are done.
void run(net::io_context& io) {
  // An io_context that has run out of work stays stopped, and run() would return at once without
  // this.
  io.restart();
  io.run();
}

// Connects and handshakes `tls` for `o`; the failure's text.
std::optional<std::string> open_tls(net::io_context& io, TlsStream& tls, const ClientOptions& o) {
  // The certificate must be for the host the caller named, whatever address is connected to.
  if (o.verify) tls.set_verify_callback(ssl::host_name_verification(o.host));
  // The server name goes only with a name, never with an address.
  if (!is_ip_literal(o.host)) SSL_set_tlsext_host_name(tls.native_handle(), o.host.c_str());
  error_code result;
  // The limit is set again before the handshake, so each step gets all of it: with 5 seconds,
  // opening may take up to 10.
  beast::get_lowest_layer(tls).expires_after(o.limit);
  beast::get_lowest_layer(tls).async_connect(endpoint_of(o), [&](const error_code& ec) {
    result = ec;
    if (ec) return;
    beast::get_lowest_layer(tls).expires_after(o.limit);
    tls.async_handshake(ssl::stream_base::client, [&](const error_code& hec) { result = hec; });
  });
  run(io);
  // Switched off so that this limit does not carry over into later use of the stream.
  beast::get_lowest_layer(tls).expires_never();
  if (result) return result.message();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Of a repeated header the first value is returned.
  for (const auto& h : headers)
    if (equal_no_case(h.name, name)) return h.value;
  return std::nullopt;
}

// The stream is declared after the io_context and the TLS context it refers to, and is therefore
// destroyed before them.
struct HttpClient::Impl {
  explicit Impl(ClientOptions opts) : o(std::move(opts)) { setup_context(ctx, o); }

  ClientOptions o;
  net::io_context io;
  ssl::context ctx{ssl::context::tls_client};
  std::optional<TlsStream> tls;
  beast::flat_buffer buffer;

  // Closes the socket without a TLS goodbye. Bytes left in the buffer belong to the old connection
  // and would be taken for the start of the next answer.
  void close() {
    if (!tls) return;
    error_code ec;
    beast::get_lowest_layer(*tls).socket().close(ec);
    tls.reset();
    buffer.clear();
  }
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() { impl_->close(); }

Result<void, std::string> HttpClient::connect() {
  impl_->close();
  // A TLS stream cannot be used for a second handshake, so each connection gets a new one.
  impl_->tls.emplace(impl_->io, impl_->ctx);
  if (auto failed = open_tls(impl_->io, *impl_->tls, impl_->o)) {
    impl_->close();
    return err(*failed);
  }
  return {};
}

// Tells whether this side holds a connection. A close by the server shows only when the stream is
// next used.
bool HttpClient::connected() const { return impl_->tls.has_value(); }

void HttpClient::disconnect() { impl_->close(); }

// An error means that no complete answer came; a status such as 404 is an ordinary result. A
// failed request is not sent again.
Result<HttpResponse, std::string> HttpClient::request(const std::string& method, const std::string& target,
                                                      const std::string& body, const std::vector<Header>& headers) {
  if (!impl_->tls) KR_TRY_VOID(connect());
  auto& s = *impl_->tls;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, impl_->o.host + ":" + std::to_string(impl_->o.port));
  // set() replaces, so a caller's header can override Host, and of two with the same name the last
  // one stays. The JSON type below is only a default.
  for (const auto& h : headers) req.set(h.name, h.value);
  if (!body.empty()) {
    if (req.find(http::field::content_type) == req.end()) req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();

  http::response_parser<http::string_body> parser;
  // A longer body ends the read with an error instead of being cut short.
  parser.body_limit(impl_->o.body_limit);
  error_code result;
  beast::get_lowest_layer(s).expires_after(impl_->o.limit);
  http::async_write(s, req, [&](const error_code& ec, std::size_t) {
    result = ec;
    if (ec) return;
    beast::get_lowest_layer(s).expires_after(impl_->o.limit);
    http::async_read(s, impl_->buffer, parser, [&](const error_code& rec, std::size_t) { result = rec; });
  });
  run(impl_->io);
  if (result) {
    // After a failure part of an answer may still be on its way, so the connection cannot serve
    // another request.
    impl_->close();
    return err(result.message());
  }
  beast::get_lowest_layer(s).expires_never();
  auto res = parser.release();
  HttpResponse out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  out.chunked = res.chunked();
  out.body = std::move(res.body());
  // When the server will not keep the connection, it is dropped here and the next request opens a
  // new one.
  if (!res.keep_alive()) impl_->close();
  return out;
}

// Waits for the server to end the connection. Having none counts as closed; a time-out or arriving
// data counts as open. The connection is given up in each case, so this is the last thing to ask
// of it.
bool HttpClient::closed_by_server(std::chrono::milliseconds within) {
  if (!impl_->tls) return true;
  auto& s = *impl_->tls;
  bool closed = false;
  std::array<char, 64> sink;
  beast::get_lowest_layer(s).expires_after(within);
  s.async_read_some(net::buffer(sink), [&](const error_code& ec, std::size_t) {
    closed = ec && ec != beast::error::timeout;
  });
  run(impl_->io);
  impl_->close();
  return closed;
}

struct LinkClient::Impl {
  explicit Impl(const ClientOptions& opts) : o(opts), ws(io, ctx), timer(io) { setup_context(ctx, o); }

  ClientOptions o;
  net::io_context io;
  ssl::context ctx{ssl::context::tls_client};
  websocket::stream<TlsStream> ws;
  net::steady_timer timer;
  std::deque<LinkFrame> pending;
  beast::flat_buffer rbuf;
  // Beast allows one read at a time on a stream; this flag keeps a second from being started.
  bool reading = false;
  bool pong = false;
  // Never reset: once the link is broken, only frames already queued can still be had.
  bool broken = false;
  bool timed_out = false;
  std::uint64_t wait_no = 0;

  // One read stays outstanding across waits, so a wait that times out
  // leaves the link as it was.
  void start_read() {
    if (reading || broken) return;
    reading = true;
    ws.async_read(rbuf, [this](const error_code& ec, std::size_t) {
      reading = false;
      if (ec == websocket::error::closed) {
        broken = true;
        // The server's close is queued like a frame, so a reader gets it after the frames that
        // came before it. Other failures leave no frame.
        pending.push_back(LinkFrame{FrameKind::Close, std::string(ws.reason().reason.data(), ws.reason().reason.size())});
        return;
      }
      if (ec) {
        broken = true;
        return;
      }
      pending.push_back(LinkFrame{ws.got_text() ? FrameKind::Text : FrameKind::Binary,
                                  beast::buffers_to_string(rbuf.data())});
      // Without this the next message would be appended to the one just queued.
      rbuf.consume(rbuf.size());
    });
  }

  bool send(const std::string& data, bool text) {
    if (broken) return false;
    bool done = false;
    error_code result;
    ws.text(text);
    ws.async_write(net::buffer(data), [&](const error_code& ec, std::size_t) {
      result = ec;
      done = true;
    });
    // Frames that arrive during the write are queued by the same wait and not lost.
    return wait([&] { return done; }, o.limit) && !result;
  }

  // Runs until `done` holds, the link breaks, or `within` passes.
  template <class Done>
  bool wait(Done done, std::chrono::milliseconds within) {
    // A timer that fired just as its wait ended can have its handler run in the next one. It then
    // carries the old number, say 1 against 2, and does not end the new wait early.
    const std::uint64_t mine = ++wait_no;
    timed_out = false;
    timer.expires_after(within);
    timer.async_wait([this, mine](const error_code& ec) {
      if (!ec && mine == wait_no) timed_out = true;
    });
    io.restart();
    // The condition is tested before anything runs, so a frame already queued is returned even
    // with no time left or on a broken link.
    while (!done() && !timed_out && !broken) {
      start_read();
      io.run_one();
    }
    timer.cancel();
    // The condition decides, not the timer: if both came about together, the wait has succeeded.
    return done();
  }
};

LinkClient::LinkClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the TCP connection without sending a close frame.
LinkClient::~LinkClient() {
  error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

// A refusal has status 0 when the failure came before any HTTP answer, as with a failed TLS
// handshake.
Result<std::unique_ptr<LinkClient>, LinkClient::Refusal> LinkClient::open(const ClientOptions& options,
                                                                          const std::string& credential,
                                                                          const std::string& path) {
  auto impl = std::make_unique<Impl>(options);
  if (auto failed = open_tls(impl->io, impl->ws.next_layer(), options)) return err(Refusal{0, *failed});
  impl->ws.set_option(websocket::stream_base::decorator([credential](websocket::request_type& req) {
    if (!credential.empty()) req.set(http::field::authorization, "Bearer " + credential);
  }));
  // The raw pointer stays good because the Impl keeps its place on the heap when its unique_ptr is
  // moved into the client.
  impl->ws.control_callback([p = impl.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) p->pong = true;
  });
  websocket::response_type res;
  error_code result;
  beast::get_lowest_layer(impl->ws).expires_after(options.limit);
  impl->ws.async_handshake(res, options.host + ":" + std::to_string(options.port), path,
                           [&](const error_code& ec) { result = ec; });
  run(impl->io);
  // Only the WebSocket's own refusals come with an answer; a time-out or a
  // broken connection has none.
  const bool answered = result.category() == websocket::make_error_code(websocket::error::closed).category();
  if (result) return err(Refusal{answered ? res.result_int() : 0u, result.message()});
  // The read left outstanding between frames would otherwise run into this limit on a quiet link.
  beast::get_lowest_layer(impl->ws).expires_never();
  return std::unique_ptr<LinkClient>(new LinkClient(std::move(impl)));
}

std::optional<LinkFrame> LinkClient::read(std::chrono::milliseconds within) {
  if (!impl_->wait([&] { return !impl_->pending.empty(); }, within)) return std::nullopt;
  LinkFrame f = std::move(impl_->pending.front());
  impl_->pending.pop_front();
  return f;
}

bool LinkClient::send_text(const std::string& text) { return impl_->send(text, true); }
bool LinkClient::send_binary(const std::string& bytes) { return impl_->send(bytes, false); }

bool LinkClient::ping_answered(const std::string& payload, std::chrono::milliseconds within) {
  if (impl_->broken) return false;
  // Cleared before sending, so an earlier pong does not count. The payload of the answer is not
  // compared.
  impl_->pong = false;
  bool sent = false;
  error_code result;
  impl_->ws.async_ping(websocket::ping_data(payload), [&](const error_code& ec) {
    result = ec;
    sent = true;
  });
  if (!impl_->wait([&] { return sent; }, impl_->o.limit) || result) return false;
  // Pongs are noticed only while a read is running, which the wait sees to. One that came during
  // the wait for the send is already recorded, and this returns at once.
  return impl_->wait([&] { return impl_->pong; }, within);
}

}  // namespace kestrune::tools::account_standin::testing
