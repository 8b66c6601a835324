/*
 * Sends an HTTP/1.1 request over plain TCP or TLS and returns the status and body, or an error
 * text. Client::send parses the URL, takes an idle connection to the same origin or has open make
 * one, runs exchange_on over it, then returns the connection to the idle list or closes it.
 * Connecting and exchanging both run through bounded with a deadline, and an empty result from it
 * means that time ran out. The idle list is shared between calls under the mutex in Impl.
 * ClientSlot makes a client on first use and hands the same outcome to later callers.
 */
#include "app/account/api/client.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

#include "app/account/api/connection.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/text/numbers.hpp"

namespace kestrune::app::account::api {

using namespace detail;
namespace http = beast::http;

namespace detail {

// Sleeps until the deadline, then closes the connection so that a step still waiting on it ends.
// The flag is set before the close, so a step that fails because of the close can be told from one
// that failed by itself. Both references must outlive this task.
Task<void> watch_step(core::runtime::Clock& clock, core::runtime::MonoTime deadline, Connection& conn, bool& fired) {
  co_await clock.sleep_until(deadline);
  fired = true;
  conn.close();
}

}  // namespace detail

namespace {

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

Result<void, std::string> add_ca_file(ssl::context& ctx, const std::string& file) {
  const std::string unusable = "the certificate file " + file + " cannot be used";
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) return kestrune::err(unusable + " (it cannot be read)");
  // The store still belongs to the context and is not freed here. Certificates are added to
  // whatever it already holds.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  int count = 0;
  // Reads PEM blocks until one cannot be read, which is also how the end of the file shows.
  // Certificates added before that point stay in the store.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    // The store takes its own reference to an added certificate, so the one from the read is
    // released whether or not the add worked.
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
  // parse_url alone would accept a query, but a path appended to such a base would become part of
  // that query.
  if (base.find_first_of("?#") != std::string_view::npos) return false;
  return parse_url(base).has_value();
}

// Splits an http or https URL into host, port and request target, or gives nothing. The scheme
// must be in lower case, and fragments and user info are refused. The host is kept without IPv6
// brackets, which suits the resolver and the certificate check; send puts them back for the Host
// header.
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
  // For "[::1]:8080" the host is "::1" and the rest is ":8080". Only a colon and a port may follow
  // the bracket. An IPv6 address without brackets fails in the other branch, where its first colon
  // is taken for the start of a port.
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
      // Checking after each digit keeps n from overflowing however long the port is: before a step
      // it is at most 65535, so the step gives at most 655359. Port "65536" is refused at its last
      // digit.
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
    // A request target must start with a slash, so "?x=1" directly after the host becomes "/?x=1".
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  // A space would split the request line and a line break would end it, so control characters,
  // spaces and DEL are refused before the target reaches the wire.
  for (char c : url.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  return url;
}

// Resolves, connects and, for https, completes the TLS handshake, all under one deadline. The
// caller owns the returned connection, which is ready for a request; on failure it is closed here.
Task<Result<std::unique_ptr<Connection>, std::string>> Client::Impl::open(const Url& url,
                                                                        core::runtime::MonoTime deadline) {
  auto ex = co_await net::this_coro::executor;
  auto conn = std::make_unique<Connection>(Connection{tcp::socket(ex), {}});
  if (url.tls) conn->stream.emplace<ssl::stream<tcp::socket>>(ex, ctx);
  conn->resolver.emplace(ex);
  auto steps = [&]() -> Task<error_code> {
    error_code ec;
    // The deadline may close the connection just as a step finishes well, leaving no error to see.
    // Testing closed before each next step keeps work from starting on a connection already given
    // up.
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
      // Verifying the chain only shows that a known authority signed the certificate; this
      // callback also ties it to the host that was asked for.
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
  // An empty result is the deadline, while a set error code inside a present result is a step's
  // own failure. The two are reported with different texts.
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
      // The serializer moves on only by what is consumed here; without this the loop would get the
      // same bytes again and never end.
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
    // As a destructor this runs on each way out, including the early returns after a failed write
    // or read.
    ~WipeWire() { core::crypto::wipe_text(text); }
  } wipe_wire{wire};
  co_await net::async_write(stream, net::buffer(wire), net::redirect_error(net::use_awaitable, out.ec));
  if (out.ec) co_return out;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(kMaxBodyBytes);
  co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, out.ec));
  // Taken before the error check so that a failed header read still tells whether the server had
  // begun to answer. Bytes may sit in the buffer that the parser has not yet accepted.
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
  // A body that ends only when the server closes leaves nothing to reuse, whatever the headers say
  // about keeping the connection.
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
  // The clock is held as a plain pointer, so one given in the options must outlive the client.
  impl->clock = impl->options.clock ? impl->options.clock : &core::runtime::system_clock();
  SSL_CTX_set_min_proto_version(impl->ctx.native_handle(), TLS1_2_VERSION);
  error_code ec;
  impl->ctx.set_default_verify_paths(ec);
  // The file's certificates add to the system's own, so servers trusted by default keep working. A
  // file that cannot be used makes creation fail.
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

// Uses impl_ across its awaits, so the caller must keep the client alive until the task ends.
Task<Result<Response, std::string>> Client::send(Request request) {
  auto url = parse_url(request.url);
  if (!url) co_return kestrune::err(invalid_url_text(request.url));
  // A bearer token or password must not cross a network unencrypted, so plain HTTP is refused
  // before any connection is made unless the host is this machine.
  if (!url->tls && !is_local_host(url->host)) co_return kestrune::err(std::string(kPlainHttpRefused));
  Impl& impl = *impl_;
  const auto start = impl.clock->now();
  const auto total_deadline = start + impl.options.exchange_limit;
  // Both deadlines count from the same start, and connecting never gets more than the whole
  // exchange. With limits of 10 and 30 seconds, a connection made after 8 seconds leaves 22 for
  // the rest; a retry restarts neither limit.
  const auto connect_deadline = std::min(total_deadline, start + impl.options.connect_limit);

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(url->target);
  req.version(11);
  // After parse_url only an IPv6 host can contain a colon, so "::1" with a written port 8080 is
  // sent as "[::1]:8080".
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

  // Scheme, host and port together pick the idle connection, so a request never goes out on one
  // opened for another origin.
  const Origin origin{url->tls, url->host, url->port};
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the first attempt may use an idle connection. The second opens a new one, where reused
    // is false, so a failure there is final and the request is sent at most twice.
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
      // Bytes left over from this answer would otherwise be read as the start of the next one.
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

// The lock is held while the client is made, so callers racing on first use share one. A failure
// is kept as well: later calls get the same error, and the environment is not read again.
Result<std::shared_ptr<Client>, std::string> ClientSlot::get() {
  std::scoped_lock lock(mu_);
  if (!made_) {
    made_ = true;
    ClientOptions options = base_;
    // An empty variable counts as unset and leaves the file from the base options in place.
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

}  // namespace kestrune::app::account::api
