/*
 * Serves the pages over HTTP on loopback and links their WebSockets to the bridge. start() binds
 * the port and spawns the accept loop; each connection is a coroutine on its own strand that reads
 * requests, asks decide() and either answers or turns into a Page. A page's messages are parsed on
 * its strand and handled on the main loop, and replies return through Page::send. The connections
 * share one registry of pages and closers under mu, which stop() uses to close them and wait for
 * their end.
 */
#include "app/served/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "app/served/access.hpp"
#include "app/shell/assets.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::served {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = core::json;
namespace log = core::log;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// Errors come back as the first element of the result instead of being thrown, so the code after
// each co_await has to look at it.
constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

// 16 << 10 is 16384 bytes of header and 64 << 10 is 65536 of body; a larger request fails the read
// in connection(), which then closes without an answer.
constexpr std::uint32_t kMaxHeaderBytes = 16 << 10;
constexpr std::uint64_t kMaxBodyBytes = 64 << 10;
// One read of a message's frames at most; a message is read whole before it is parsed.
constexpr std::size_t kReadChunkBytes = std::size_t{4} << 20;
// Set once per request, so waiting for it, reading it and writing its answer share the 60 seconds.
constexpr auto kIdleLimit = 60s;
// stop() waits up to this long twice, so it can block for about 4 seconds.
constexpr auto kStopLimit = 2s;
constexpr std::string_view kServerName = "kestrune";
constexpr std::string_view kListening = "serving the pages";
constexpr std::string_view kRefused = "served request refused";

std::optional<std::string> header(const http::request<http::string_body>& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

}  // namespace

// The page's connection as the WebSocket reads it: each read is cut to the
// rest of the frame header or of the frame's payload. Beast's reader keeps
// what it read past a header in a small ring of its own, unmasked, where no
// wipe reaches; cut so, the header alone lands there and a payload (which
// may hold a password) goes straight into the message buffer, wiped once read.
template <class Next>
class FrameCut {
 public:
  using executor_type = typename Next::executor_type;
  explicit FrameCut(Next next) : next_(std::move(next)) {}
  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  // Writes pass through unchanged; only reads need cutting.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // The read may fill fewer bytes than the caller offered, which a read_some operation is
          // allowed to do.
          auto part = beast::buffers_prefix(want(), b);
          // The handler's own executor is kept, with the stream's as fallback, so the counters
          // change where the WebSocket's other work runs. The completion captures this, so the
          // object must stay in place while a read is pending.
          auto ex = net::get_associated_executor(handler, get_executor());
          next_.async_read_some(part, net::bind_executor(ex, [this, part, handler = std::move(handler)](
                                                                  error_code ec, std::size_t n) mutable {
                                  // The counters must be up to date before the handler runs, since
                                  // it may start the next read at once and that calls want().
                                  if (!ec) take(part, n);
                                  std::move(handler)(ec, n);
                                }));
        },
        token, buffers);
  }

 private:
  // Not 0 between reads: once a header is complete, take() leaves either payload to read or a
  // fresh 2-byte header. Payload reads are capped at 1 << 30 bytes to fit size_t.
  std::size_t want() const {
    if (payload_ > 0) return static_cast<std::size_t>(std::min<std::uint64_t>(payload_, std::size_t{1} << 30));
    return head_need_ - head_got_;
  }
  template <class Part>
  void take(const Part& part, std::size_t n) {
    // want() capped the read at the rest of the payload, so n cannot reach into the next frame's
    // header.
    if (payload_ > 0) {
      payload_ -= n;
      return;
    }
    // A header may arrive in several reads and be spread over several buffers; head_got_ carries
    // on where the last read ended.
    for (auto it = net::buffer_sequence_begin(part); it != net::buffer_sequence_end(part) && n > 0; ++it) {
      net::const_buffer cb(*it);
      const auto* p = static_cast<const unsigned char*>(cb.data());
      for (std::size_t i = 0; i < cb.size() && n > 0; ++i, --n) head_[head_got_++] = p[i];
    }
    if (head_got_ < head_need_) return;
    // The first two bytes tell how long the header is. A masked frame with length code 126 needs 2
    // + 4 more, so 8 in all; code 127 with a mask gives 2 + 8 + 4 = 14, the size of head_.
    if (head_need_ == 2) {
      const unsigned len7 = head_[1] & 0x7F;
      const std::size_t more = (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
      if (more > 0) {
        head_need_ += more;
        return;
      }
    }
    const unsigned len7 = head_[1] & 0x7F;
    std::uint64_t len = len7;
    // The length is big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300.
    if (len7 == 126) len = (std::uint64_t{head_[2]} << 8) | head_[3];
    if (len7 == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | head_[i];
    }
    // An empty frame leaves payload_ at 0, so the next read is again a header. The mask key was
    // only counted as header; unmasking stays with Beast.
    payload_ = len;
    head_need_ = 2;
    head_got_ = 0;
  }

  Next next_;
  std::array<unsigned char, 14> head_{};
  std::size_t head_need_ = 2;
  std::size_t head_got_ = 0;
  std::uint64_t payload_ = 0;
};

// Beast finds this and teardown below by argument-dependent lookup when it ends a WebSocket over a
// layer type of ours; both hand the work to the wrapped stream. The using declaration brings in
// Beast's overloads for that inner type.
template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameCut<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, FrameCut<Next>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

using PageStream = websocket::stream<FrameCut<beast::tcp_stream>>;

// One browser page attached under a label. Everything of it runs on its strand.
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(beast::tcp_stream stream, std::string label) : ws_(std::move(stream)), label_(std::move(label)) {}

  PageStream& ws() { return ws_; }
  const std::string& label() const { return label_; }

  // Any thread; messages leave in the order they were sent.
  void send(std::string message) {
    // Posting moves the work to the strand, where out_, writing_ and closed_ may be touched; the
    // shared pointer keeps the page alive until then. Messages for a closed page are dropped.
    net::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
      if (self->closed_) return;
      self->out_.push_back(std::move(m));
      // Beast allows one outstanding write per stream, so while one runs the message only joins
      // the queue, and the write's completion picks it up.
      if (!self->writing_) self->write_next();
    });
  }

  // Cuts the TCP connection without a WebSocket close handshake; the pending read in attach() then
  // fails and ends its loop. Errors are ignored, as the socket may already be closed.
  void close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      error_code ec;
      self->ws_.next_layer().next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
      self->ws_.next_layer().next_layer().socket().close(ec);
    });
  }

  // On the strand.
  void mark_closed() { closed_ = true; }

 private:
  void write_next() {
    writing_ = true;
    // The buffer only points at the front string, so that string must stay until the completion
    // pops it; push_back on a deque leaves references to its elements valid.
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->out_.pop_front();
      if (ec) {
        self->closed_ = true;
        // After a failed write the rest of the queue is dropped, which also clears writing_ just
        // below.
        self->out_.clear();
      }
      if (self->out_.empty()) {
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  PageStream ws_;
  const std::string label_;
  // On the strand only.
  std::deque<std::string> out_;
  bool writing_ = false;
  bool closed_ = false;
};

// The state shared by the Server and its coroutines, each of which holds a shared pointer to it,
// so it can outlive the Server object. The shell and the bridge are held by reference and must
// outlive the connections.
struct Server::Impl : std::enable_shared_from_this<Server::Impl>, shell::ServedPages {
  Impl(ServerOptions o, ServedShell& s, shell::Bridge& b)
      : options(std::move(o)), shell(s), bridge(b), executor(core::runtime::executor()),
        acceptor(net::make_strand(executor)) {}

  ServerOptions options;
  ServedShell& shell;
  shell::Bridge& bridge;
  core::runtime::Executor executor;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mu;  // guards pages, closers, live, stopped; never held across a send
  std::condition_variable ended;
  // Several pages may be attached under one label. The pointers are weak, so the registry does not
  // keep a page alive.
  std::multimap<std::string, std::weak_ptr<Page>, std::less<>> pages;
  // How to end each live connection, by its id; attach() swaps the entry when the connection
  // becomes a page.
  std::map<std::uint64_t, std::function<void()>> closers;
  // Starts at 1 because enter() answers 0 for a refusal.
  std::uint64_t next_conn = 1;
  std::size_t live = 0;
  bool stopped = false;

  // shell::ServedPages
  void send(std::string_view label, std::string message) override {
    std::vector<std::shared_ptr<Page>> to;
    {
      std::scoped_lock lock(mu);
      for (const auto& [l, weak] : pages) {
        // An empty label addresses all attached pages.
        if (!label.empty() && l != label) continue;
        if (auto p = weak.lock()) to.push_back(std::move(p));
      }
    }
    // The last page gets the string itself and the others copies: three pages cost two copies.
    for (std::size_t i = 0; i < to.size(); ++i) to[i]->send(i + 1 == to.size() ? std::move(message) : message);
  }

  // Counts a connection as live until the guard goes; answers 0 once stopped.
  std::uint64_t enter(std::function<void()> closer) {
    // The test of stopped and the registration share one lock, so a connection is either refused
    // here or among the closers that stop() collects.
    std::scoped_lock lock(mu);
    if (stopped) return 0;
    ++live;
    auto id = next_conn++;
    closers.emplace(id, std::move(closer));
    return id;
  }
  void leave(std::uint64_t id) {
    {
      std::scoped_lock lock(mu);
      closers.erase(id);
      --live;
    }
    ended.notify_all();
  }

  // The self parameter lives in the coroutine frame and keeps the Impl alive while the loop is
  // suspended.
  net::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      // Each accepted socket gets a strand of its own, so handlers of one connection do not
      // overlap while different connections may run side by side.
      auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(executor), use_nothrow);
      if (ec) {
        // A closed acceptor ends the loop; other errors concern a single attempt, and the loop
        // accepts again.
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      auto ex = socket.get_executor();
      net::co_spawn(ex, connection(self, std::move(socket)), net::detached);
    }
  }

  // Leaves the payload headers out: the caller may still change fields and must call
  // prepare_payload afterwards.
  http::response<http::vector_body<std::uint8_t>> plain(http::status status, unsigned version, std::string_view text) {
    http::response<http::vector_body<std::uint8_t>> res{status, version};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body().assign(text.begin(), text.end());
    return res;
  }

  http::response<http::vector_body<std::uint8_t>> answer(const http::request<http::string_body>& req,
                                                        const Decision& d) {
    const unsigned v = req.version();
    http::response<http::vector_body<std::uint8_t>> res;
    switch (d.route) {
      case Route::Forbidden:
        res = plain(http::status::forbidden, v, "forbidden\n");
        // A refusal returns early and ends the connection, unlike the other answers, which follow
        // the request's keep-alive wish.
        res.keep_alive(false);
        res.prepare_payload();
        return res;
      case Route::BadMethod:
        res = plain(http::status::method_not_allowed, v, "method not allowed\n");
        res.set(http::field::allow, "GET, HEAD");
        break;
      case Route::Windows: {
        json::Value list = json::Value::array();
        for (const auto& w : shell.windows()) {
          json::Value o = json::Value::object();
          o.set("label", w.label);
          o.set("query", w.query);
          o.set("title", w.title);
          o.set("role", w.role);
          list.push_back(std::move(o));
        }
        std::string text = list.to_text();
        res = plain(http::status::ok, v, text);
        res.set(http::field::content_type, "application/json");
        break;
      }
      case Route::Role: {
        // An unknown label answers 200 with an empty script, just like a window without a role.
        std::string text = shell.role_script(d.label).value_or(std::string());
        res = plain(http::status::ok, v, text);
        res.set(http::field::content_type, "text/javascript");
        break;
      }
      case Route::Asset: {
        auto file = shell::serve_asset(*options.assets, options.csp, req.target());
        res = http::response<http::vector_body<std::uint8_t>>{http::status::ok, v};
        res.set(http::field::server, kServerName);
        res.set(http::field::content_type, file.content_type);
        if (!file.csp.empty()) res.set("Content-Security-Policy", file.csp);
        // Only the HTML document sets the cookie; the requests that follow it can then carry the
        // token without having it in their addresses.
        if (d.set_cookie && file.content_type == "text/html") {
          res.set(http::field::set_cookie, set_cookie_header(port, options.token));
        }
        res.body() = std::move(file.body);
        break;
      }
      // connection() hands sockets to attach() before it would call answer(); the case completes
      // the switch.
      case Route::Socket:
        break;
    }
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    // Must come before the body is cleared: it takes Content-Length from the body, so a HEAD for a
    // 500-byte file answers 500 and sends no body.
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    return res;
  }

  net::awaitable<void> connection(std::shared_ptr<Impl> self, tcp::socket socket) {
    // Shared with the closer, which stop() may copy and post from another thread.
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto id = enter([stream] {
      // The socket is touched on its own executor only, so the closer posts instead of closing
      // directly.
      net::post(stream->get_executor(), [stream] {
        error_code ec;
        stream->socket().shutdown(tcp::socket::shutdown_both, ec);
        stream->socket().close(ec);
      });
    });
    // The server has stopped; leaving the coroutine destroys the stream and with it the socket.
    if (id == 0) co_return;
    // Calls leave() on every way out, so live cannot stay too high and make stop() wait in vain.
    // The plain pointer holds because self outlives the coroutine's locals.
    struct Leave {
      Impl* impl;
      std::uint64_t id;
      ~Leave() { impl->leave(id); }
    } guard{this, id};

    // Kept across requests, since a read may already take in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      stream->expires_after(kIdleLimit);
      // A parser handles one message, so each request gets a new one with its limits set again.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
      auto [ec, n] = co_await http::async_read(*stream, buffer, parser, use_nothrow);
      if (ec) break;
      auto req = parser.release();
      RequestFacts facts;
      facts.method = std::string(req.method_string());
      facts.target = std::string(req.target());
      facts.host = header(req, http::field::host);
      facts.origin = header(req, http::field::origin);
      facts.cookie = header(req, http::field::cookie);
      facts.upgrade = websocket::is_upgrade(req);
      Decision d = decide(facts, port, options.token);
      if (d.route == Route::Forbidden) {
        // The query is cut off because it may hold the token, which must not reach the log.
        log::debug(kServedTarget, kRefused, {{"path", facts.target.substr(0, facts.target.find('?'))}});
      }
      if (d.route == Route::Socket) {
        // The WebSocket has timeouts of its own, set in attach(); the TCP stream's timer running
        // beside them would cut the page off after the idle limit.
        stream->expires_never();
        // The guard above still counts the connection as live until attach() returns.
        co_await attach(self, std::move(*stream), std::move(req), d.label, id);
        co_return;
      }
      auto res = answer(req, d);
      bool keep = res.keep_alive();
      auto [wec, wn] = co_await http::async_write(*stream, res, use_nothrow);
      if (wec || !keep) break;
    }
    error_code ec;
    stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    stream->socket().close(ec);
  }

  net::awaitable<void> attach(std::shared_ptr<Impl> self, beast::tcp_stream stream,
                              http::request<http::string_body> req, std::string label, std::uint64_t id) {
    auto page = std::make_shared<Page>(std::move(stream), label);
    {
      // From now on the page closes the connection.
      std::scoped_lock lock(mu);
      // The earlier closer refers to a stream whose socket has been moved into the page, so it has
      // to be replaced. A weak pointer keeps the closers from holding the page.
      closers[id] = [weak = std::weak_ptr<Page>(page)] {
        if (auto p = weak.lock()) p->close();
      };
    }
    auto& ws = page->ws();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    // The bridge's own limit, checked below, answers the caller; the stream's
    // would end the connection.
    ws.read_message_max(0);
    ws.text(true);
    // The request was read before the stream was wrapped, so the handshake only writes; FrameCut's
    // first read is therefore the start of a frame, as its counters assume.
    auto [aec] = co_await ws.async_accept(req, use_nothrow);
    if (aec) co_return;
    decltype(pages)::iterator at;
    {
      std::scoped_lock lock(mu);
      // Registered only after the handshake, so send() does not write to a page still being
      // accepted. The iterator stays valid while others come and go, and later removes exactly
      // this entry among those of the same label.
      at = pages.emplace(label, page);
    }
    std::weak_ptr<Page> weak = page;
    for (;;) {
      beast::flat_buffer b;
      std::string start;  // of a message over the limit: its first bytes, the rest dropped
      error_code ec;
      do {
        auto [rec, n] = co_await ws.async_read_some(b, kReadChunkBytes, use_nothrow);
        ec = rec;
        if (ec) break;
        // Past the limit only the head is kept for the error answer, and the buffer is emptied
        // after each read until the message ends. Memory thus stays near the limit plus one chunk.
        if (start.empty() && b.size() > shell::kMaxMessageBytes) {
          auto head = static_cast<const char*>(b.data().data());
          start.assign(head, std::min(b.size(), shell::kMessageHeadBytes));
        }
        if (!start.empty()) b.clear();
      } while (!ws.is_message_done());
      if (ec) break;
      std::string_view text(static_cast<const char*>(b.data().data()), b.size());
      if (options.echo) {
        // Echo mode sends the text back to the same page, and the bridge does not see it.
        page->send(std::string(text));
        continue;
      }
      // Read here, so that a large message holds up only its own page.
      auto message = std::make_shared<shell::MessageRead>(
          start.empty() ? shell::read_page_message(text) : shell::MessageRead(Err(shell::oversized_message(start))));
      // The message may carry a password (a sign-in): its text goes once read.
      core::crypto::wipe(b.data().data(), b.size());
      // Posted in arrival order; the main loop runs them in that order.
      shell.run_on_main([self, label, message, weak] {
        // The message sits behind a shared pointer because std::function needs a copyable closure;
        // it is moved out in the closure's one run. The reply holds the page weakly, so an answer
        // to a page that has gone is dropped.
        self->bridge.on_served_message(label, std::move(*message), [weak](std::string message) {
          if (auto p = weak.lock()) p->send(std::move(message));
        });
      });
    }
    page->mark_closed();
    // Held until attach() returns, before the guard in connection() takes mu in leave().
    std::scoped_lock lock(mu);
    pages.erase(at);
  }
};

Result<std::unique_ptr<Server>, std::string> Server::start(ServerOptions options, ServedShell& shell,
                                                           shell::Bridge& bridge) {
  // answer() dereferences the assets without a test, so a start without them is refused here.
  if (!options.assets) return Err(std::string("no page files to serve"));
  auto impl = std::make_shared<Impl>(std::move(options), shell, bridge);
  error_code ec;
  tcp::endpoint ep(net::ip::address_v4::loopback(), impl->options.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec holds the first failure. The option
  // must precede bind to have an effect on it.
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Err("cannot listen on 127.0.0.1:" + std::to_string(impl->options.port) + ": " + ec.message());
  // With port 0 the system picks one, so the real number is read back; it must be known before the
  // accept loop starts, as decide() compares the Host with it.
  impl->port = impl->acceptor.local_endpoint().port();
  // The bridge gets a plain pointer, which stop() takes back.
  bridge.set_served_pages(impl.get());
  log::info(kServedTarget, kListening, {{"port", impl->port}});
  net::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(impl), net::detached);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->options.token; }

// The address carries the token, so it grants access to whoever has it.
std::string Server::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->options.token;
}

// Counts exact matches only; an empty label does not stand for all pages as it does in Impl::send.
// Pages already gone but not yet erased are left out.
std::size_t Server::attached(std::string_view label) const {
  std::scoped_lock lock(impl_->mu);
  std::size_t n = 0;
  for (auto [it, end] = impl_->pages.equal_range(label); it != end; ++it) {
    if (!it->second.expired()) ++n;
  }
  return n;
}

// Runs once; later calls, such as the destructor's after an explicit stop, return at the flag. The
// order matters: refuse newcomers, detach the bridge, close the acceptor, close the connections,
// then wait for them.
void Server::stop() {
  std::vector<std::function<void()>> closers;
  {
    std::scoped_lock lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& [id, c] : impl_->closers) closers.push_back(c);
  }
  impl_->bridge.set_served_pages(nullptr);
  // Shared with the posted closure, which may run after the wait below has timed out and would
  // otherwise set a destroyed promise.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  // The acceptor is closed on its strand, where the accept loop uses it.
  net::post(impl_->acceptor.get_executor(), [impl = impl_, closed] {
    error_code ec;
    impl->acceptor.close(ec);
    closed->set_value();
  });
  done.wait_for(kStopLimit);
  for (auto& c : closers) c();
  std::unique_lock lock(impl_->mu);
  // leave() signals each departure. Connections still running after the limit keep the Impl alive
  // through their own shared pointers.
  impl_->ended.wait_for(lock, kStopLimit, [&] { return impl_->live == 0; });
}

}  // namespace kestrune::app::served
