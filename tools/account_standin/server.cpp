#include "tools/account_standin/server.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "common/bytes.hpp"
#include "kestrune-proto/tunnel/frame.hpp"
#include "platform/thread.hpp"

namespace kestrune::tools::account_standin {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Makes co_await give the error code as the first element of a tuple instead of throwing, so the
// loops below end on a closed socket or a cancelled timer by testing it.
constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

constexpr std::string_view kThreadName = "kestrune-account";
constexpr std::string_view kServerHeader = "kestrune-account-standin";
// 1,048,576 bytes. A longer body makes the parser report body_limit, which serve_http turns into a
// 413.
constexpr std::size_t kMaxBody = 1 << 20;
// 65,536 bytes. A longer header fails the parse and is answered 400.
constexpr std::uint32_t kMaxHeader = 64 << 10;
// A longer WebSocket message fails the read and so ends the session.
constexpr std::size_t kMaxLinkMessage = 1 << 20;
constexpr auto kHandshakeLimit = 10s;
// How long a refused connection keeps reading before it closes, so that the
// client sees the refusal rather than a reset.
constexpr auto kLingerLimit = 2s;
// Tested before each read of up to 4096 bytes, so the total drained can pass this by 4095 at the
// most.
constexpr std::size_t kLingerBytes = 16 << 20;
// Bounds stop() and also how long a caller waits for work it posted to the io thread.
constexpr auto kStopLimit = 2s;
constexpr auto kShutdownLimit = 2s;
// 16 bytes in base64, which no 20-byte accept value can equal.
constexpr std::string_view kWrongAccept = "dGhlIHNhbXBsZSBub25jZQ==";

// A v6 address keeps its scope id, which a link-local address needs to be bound.
net::ip::address to_asio(const platform::IpAddress& a) {
  if (!a.is_v6()) return net::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  net::ip::address_v6::bytes_type b;
  std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
  return net::ip::address_v6(b, a.scope_id);
}

platform::IpEndpoint from_asio(const tcp::endpoint& ep) {
  platform::IpEndpoint out;
  out.port = ep.port();
  if (ep.address().is_v4()) {
    const auto b = ep.address().to_v4().to_bytes();
    out.address = platform::IpAddress::v4(b[0], b[1], b[2], b[3]);
  } else {
    const auto b = ep.address().to_v6().to_bytes();
    out.address.family = platform::IpFamily::V6;
    std::copy(b.begin(), b.end(), out.address.bytes.begin());
  }
  return out;
}

// Each step runs only when the one before left no error, so `ec` holds the first failure. The
// options leave TLS 1.2 and newer.
Result<void, std::string> load(ssl::context& ctx, const KeyAndCert& kc) {
  boost::system::error_code ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                  ec);
  if (!ec) ctx.use_certificate_chain(net::buffer(kc.cert_pem), ec);
  if (!ec) ctx.use_private_key(net::buffer(kc.key_pem), ssl::context::pem, ec);
  if (ec) return err("cannot set up TLS: " + ec.message());
  return {};
}

// Errors are dropped on purpose, so a socket that is already closed may be passed again. Closing
// completes the reads and writes pending on it with an error, which is how other coroutines are
// brought to their end.
void close_socket(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

using error_code = boost::system::error_code;
using IoHandler = net::any_completion_handler<void(error_code, std::size_t)>;

// One connection's bytes, plain or TLS, behind one interface, so that the
// HTTP and WebSocket code above it is built once and not once per stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Buffers come as a vector and the handler type-erased because a virtual function cannot be a
  // template, as Asio's own stream calls are.
  virtual void read_some(std::vector<net::mutable_buffer> buffers, IoHandler handler) = 0;
  virtual void write_some(std::vector<net::const_buffer> buffers, IoHandler handler) = 0;
  // Ends the connection as its protocol does (TLS says close_notify first).
  virtual void shutdown(net::any_completion_handler<void(error_code)> handler) = 0;
  virtual tcp::socket& socket() = 0;
};

class PlainBytes final : public ByteStream {
 public:
  explicit PlainBytes(tcp::socket s) : socket_(std::move(s)) {}
  void read_some(std::vector<net::mutable_buffer> b, IoHandler h) override { socket_.async_read_some(b, std::move(h)); }
  void write_some(std::vector<net::const_buffer> b, IoHandler h) override { socket_.async_write_some(b, std::move(h)); }
  void shutdown(net::any_completion_handler<void(error_code)> h) override {
    close_socket(socket_);
    // Posted, not called here: an asynchronous operation must not run its handler from inside the
    // call that starts it.
    net::post(socket_.get_executor(), [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
  }
  tcp::socket& socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

class TlsBytes final : public ByteStream {
 public:
  TlsBytes(tcp::socket s, ssl::context& ctx) : stream_(std::move(s), ctx) {}
  void read_some(std::vector<net::mutable_buffer> b, IoHandler h) override { stream_.async_read_some(b, std::move(h)); }
  void write_some(std::vector<net::const_buffer> b, IoHandler h) override { stream_.async_write_some(b, std::move(h)); }
  // A client that never answers close_notify is cut off after a while.
  void shutdown(net::any_completion_handler<void(error_code)> h) override {
    // Whichever comes first closes the socket: this timer, or the end of the TLS shutdown. When
    // the timer closes it, async_shutdown completes with an error, which is swallowed, so the
    // caller sees success both ways.
    limit_.expires_after(kShutdownLimit);
    limit_.async_wait([this](const error_code& ec) {
      if (!ec) close_socket(socket());
    });
    stream_.async_shutdown([this, h = std::move(h)](const error_code&) mutable {
      limit_.cancel();
      close_socket(socket());
      std::move(h)(error_code{});
    });
  }
  tcp::socket& socket() override { return stream_.next_layer(); }
  ssl::stream<tcp::socket>& tls() { return stream_; }

 private:
  ssl::stream<tcp::socket> stream_;
  // Has to stay below stream_, whose executor it is built from.
  net::steady_timer limit_{stream_.get_executor()};
};

// The stream type that Beast sees.
class AnyStream {
 public:
  using executor_type = net::any_io_executor;
  explicit AnyStream(std::unique_ptr<ByteStream> bytes) : bytes_(std::move(bytes)) {}
  executor_type get_executor() noexcept { return bytes_->socket().get_executor(); }
  tcp::socket& socket() { return bytes_->socket(); }
  ByteStream& bytes() { return *bytes_; }

  // async_initiate turns whatever completion token is passed, a coroutine's or one of Beast's,
  // into a handler that fits IoHandler. The iterator pair copies buffer descriptors only; the
  // bytes stay where the caller has them.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          bytes_->read_some({net::buffer_sequence_begin(b), net::buffer_sequence_end(b)}, std::move(handler));
        },
        token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          bytes_->write_some({net::buffer_sequence_begin(b), net::buffer_sequence_end(b)}, std::move(handler));
        },
        token, buffers);
  }

 private:
  std::unique_ptr<ByteStream> bytes_;
};

// The end of a WebSocket connection, after its close handshake.
void beast_close_socket(AnyStream& s) { close_socket(s.socket()); }

// Beast finds this by argument-dependent lookup when a WebSocket over AnyStream ends, and through
// it TLS connections get their close_notify.
template <class Handler>
void async_teardown(beast::role_type, AnyStream& s, Handler&& handler) {
  s.bytes().shutdown(std::forward<Handler>(handler));
}

// Closes the socket when the time runs out before it is dropped.
class Watchdog {
 public:
  Watchdog(tcp::socket& s, std::chrono::steady_clock::duration limit)
      : timer_(s.get_executor()), alive_(std::make_shared<bool>(true)) {
    timer_.expires_after(limit);
    // Cancelling cannot recall a handler that is already queued with success. The flag is shared
    // so that such a handler can still read it after the Watchdog is gone, and then leaves the
    // socket reference alone.
    timer_.async_wait([&s, alive = alive_](const error_code& ec) {
      if (!ec && *alive) close_socket(s);
    });
  }
  ~Watchdog() {
    *alive_ = false;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  net::steady_timer timer_;
  std::shared_ptr<bool> alive_;
};

std::string error_json(std::string_view detail) {
  core::json::Value v = core::json::Value::object();
  v.set("detail", detail);
  return v.to_text();
}

// One connection as stop and close_idle see it.
struct ConnSlot {
  // Points into the stream in serve's coroutine frame, so it is valid while the connection is
  // registered.
  tcp::socket* socket = nullptr;
  net::steady_timer* timer = nullptr;  // a wait in progress (delay, silence)
  // True only while waiting for a new request with nothing of it buffered; close_idle closes just
  // these.
  bool idle = false;
  // From a request's first byte until its connection waits for the next one.
  bool answering = false;
};

namespace tunnel = proto::tunnel;

// The server's end of one visitor stream of a tunnel socket.
struct Visitor {
  // `sock` is declared first and so initialised first; `wake` must take its executor from it and
  // not from `s`, which has been moved from.
  Visitor(tcp::socket s, std::uint32_t stream) : sock(std::move(s)), wake(sock.get_executor()), id(stream) {}
  tcp::socket sock;
  net::steady_timer wake;  // the device's accept, window credit, or the end
  std::uint32_t id;
  // Starts at 262,144. Reads from the visitor subtract, Window frames add, and since no read is
  // larger than what is left, reading stops at 0.
  std::int64_t window = 262144;  // bytes the device may still take
  bool accepted = false;
  bool gone = false;
  // Set once reading from the visitor has ended. Together with fin_received it says that both
  // directions are over.
  bool fin_sent = false;
  bool fin_received = false;
  // Device bytes for the visitor; an empty string stands for the device's Fin.
  std::deque<std::string> to_visitor;
  // True from the spawn of visitor_writer until it leaves its loop, so that two writers never run
  // on one socket.
  bool writing = false;
  std::size_t credit = 0;  // written to the visitor, not yet granted back
  // For the tunnel's log: the first bytes each way, from the accept on.
  TunnelVisit visit;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::string tunnel_id;
  bool logged = false;
};

// Shared by the reading coroutine, the writer and the delayed pushes, which can end in different
// orders; hence the shared_ptr wherever it is passed.
struct LinkSession {
  explicit LinkSession(const net::any_io_executor& ex) : wake(ex), writer_done(ex) {}
  std::deque<OutFrame> queue;
  net::steady_timer wake;
  // Cancelled by write_loop as it ends. The reader waits on it before the WebSocket stream that
  // both use goes out of scope.
  net::steady_timer writer_done;
  // Once true, nothing more is queued and the writer stops after the frame in progress; frames
  // still queued are dropped.
  bool ending = false;
  bool writer_running = false;
  // A tunnel socket: its frames are logged one by one and its visitors kept here.
  bool tunnel = false;
  std::uint64_t conn = 0;
  bool tls = false;
  LinkOwner owner;
  std::map<std::uint32_t, std::shared_ptr<Visitor>> visitors;
  // Counts up by one per visitor of this session, so a late frame for an ended stream finds no
  // visitor instead of a newer one.
  std::uint32_t next_stream = 1;
};

constexpr std::size_t kKeptFrameBytes = 64;
// 65,536 bytes. Smaller writes add up in Visitor::credit, so at most 65,535 written bytes wait to
// be granted back.
constexpr std::size_t kCreditBatch = 64 * 1024;

// Keeps the first 64 bytes for the log, while `length` has the true size: a frame of 16,000 bytes
// is logged as 64 bytes of data with length 16,000.
FrameRecord tunnel_record(const LinkSession& s, std::string_view bytes, bool sent) {
  FrameRecord f{.conn = s.conn, .tls = s.tls, .owner = s.owner, .kind = FrameKind::Binary,
                .data = std::string(bytes.substr(0, kKeptFrameBytes)), .tunnel = true, .sent = sent,
                .length = bytes.size()};
  return f;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

constexpr std::size_t kKeptHeadBytes = 8192;

// The tunnel's id as the account writes it: a UUID text.
std::string uuid_text(const tunnel::TargetId& id) {
  const std::string hex = to_hex(ByteView(id.data(), id.size()));
  // Cuts at 8, 12, 16 and 20 give groups of 8, 4, 4 and 4 digits, then the rest, which is 12 for a
  // 16-byte id.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

void keep_head(std::string& head, const std::uint8_t* data, std::size_t n) {
  // The whole head is searched, so a blank line split between two chunks is found. The search
  // comes before the append, so the chunk that brings the blank line is kept with any body bytes
  // behind it, up to the cap: with 8000 bytes held and 500 arriving, 192 are taken.
  if (head.size() >= kKeptHeadBytes || head.find("\r\n\r\n") != std::string::npos) return;
  head.append(reinterpret_cast<const char*>(data), std::min(n, kKeptHeadBytes - head.size()));
}

}  // namespace

bool is_loopback(const platform::IpAddress& address) {
  const auto a = to_asio(address);
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// The maps are used by coroutines and posted functions without a lock, which works because a
// single thread runs the io_context. thread_mu serves start, stop and running, which other threads
// call.
struct Server::Impl {
  Impl(Hub& h) : hub(h) {}

  Hub& hub;
  // Declared before the io_context, so they outlive the coroutine frames it
  // destroys at the end.
  ssl::context ctx_normal{ssl::context::tls_server};
  ssl::context ctx_wrong_name{ssl::context::tls_server};
  ssl::context ctx_expired{ssl::context::tls_server};
  ssl::context ctx_other_ca{ssl::context::tls_server};
  // The slots live in the coroutine frames of serve; Registration takes an entry out before its
  // slot goes.
  std::map<std::uint64_t, ConnSlot*> conns;
  std::map<std::uint64_t, std::shared_ptr<LinkSession>> links;
  bool stopping = false;

  // The hint 1 promises Asio a single running thread, the one Server::start creates.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  platform::IpEndpoint endpoint;

  mutable std::mutex thread_mu;
  std::jthread thread;
  // Set when io.run() returns. It lets stop() wait with a time limit, which joining a thread
  // cannot do.
  std::promise<void> finished;
  std::shared_future<void> finished_future;

  // Registers a connection for its whole life.
  struct Registration {
    // Removal in the destructor covers every way out of serve, including a coroutine frame that is
    // destroyed along with the io_context.
    Registration(Impl& impl, std::uint64_t conn, ConnSlot& slot) : impl(impl), conn(conn) { impl.conns[conn] = &slot; }
    ~Registration() { impl.conns.erase(conn); }
    Impl& impl;
    std::uint64_t conn;
  };

  // The default stands for Normal; serve does not ask for a context in the Plain and Stall modes.
  ssl::context& context_for(TlsMode mode) {
    switch (mode) {
      case TlsMode::WrongName:
        return ctx_wrong_name;
      case TlsMode::Expired:
        return ctx_expired;
      case TlsMode::OtherCa:
        return ctx_other_ca;
      default:
        return ctx_normal;
    }
  }

  net::awaitable<void> accept_loop() {
    net::steady_timer backoff(io);
    while (!stopping) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec) {
        if (stopping || !acceptor.is_open()) co_return;
        // A failure such as having no file descriptors left would come back at once; the short
        // wait keeps this loop from spinning.
        backoff.expires_after(10ms);
        co_await backoff.async_wait(use_nothrow);
        continue;
      }
      // As a server in front of websockets would: small frames are not held back.
      error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      // The socket moves into the new coroutine's frame, so the next accept does not wait for this
      // connection.
      net::co_spawn(io, serve(std::move(socket)), net::detached);
    }
  }

  // Reads and drops what comes until the peer closes (or the stand-in stops).
  net::awaitable<void> hold(tcp::socket& socket) {
    // Reads the raw socket, under any TLS layer, and writes nothing: a stalled client's handshake
    // gets no reply, yet its close is noticed.
    std::array<char, 4096> sink;
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), use_nothrow);
      if (ec) co_return;
    }
  }

  // The same for a connection that refused a request: bounded, then closed.
  net::awaitable<void> linger_close(AnyStream& s) {
    error_code ec;
    // Ending the sending side first lets the client read the refusal and then the end of the
    // stream, while the rest of its upload is still drained here.
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
    Watchdog limit(s.socket(), kLingerLimit);
    std::array<char, 4096> sink;
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [e, n] = co_await s.async_read_some(net::buffer(sink), use_nothrow);
      if (e) break;
      total += n;
    }
    close_socket(s.socket());
  }

  // Waits `d` on the connection's timer; false when the connection closed meanwhile.
  net::awaitable<bool> pause(ConnSlot& slot, net::steady_timer::duration d) {
    net::steady_timer timer(io);
    // Published so that shut_everything can cancel it; some pauses are 24 hours long. It is
    // cleared again before the timer leaves scope.
    slot.timer = &timer;
    timer.expires_after(d);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    slot.timer = nullptr;
    // A cancelled timer, a shutdown, and a socket closed on this side during the wait each give
    // false.
    co_return !ec && !stopping && socket_of_slot(slot).is_open();
  }
  static tcp::socket& socket_of_slot(ConnSlot& slot) { return *slot.socket; }

  // On the io thread: a frame queued on every open link of the owner.
  void push_here(const LinkOwner& owner, const std::string& text) { push_to(hub.link_conns(owner), text); }

  void push_to(const std::vector<std::uint64_t>& conns, const std::string& text) {
    std::size_t n = 0;
    for (const auto conn : conns) {
      const auto it = links.find(conn);
      // Connections without a session, or with one that is ending, are passed over and not
      // counted.
      if (it == links.end() || it->second->ending) continue;
      it->second->queue.push_back(OutFrame{OutFrame::Kind::Text, text, 0});
      // Wakes a writer that waits on an empty queue. If it is in the middle of a write the cancel
      // does nothing, and it finds the frame on its next turn.
      it->second->wake.cancel();
      ++n;
    }
    hub.count_pushed(n);
  }

  net::awaitable<void> serve(tcp::socket socket) {
    const std::uint64_t conn = hub.open_connection();
    // Read once per connection, so a script set later changes how new connections are served and
    // not this one.
    const TlsMode mode = hub.tls_mode();
    const bool is_tls = mode != TlsMode::Plain && mode != TlsMode::Stall;
    std::unique_ptr<ByteStream> bytes;
    // A second, non-owning view of the TLS layer for the handshake and the server name; `stream`
    // owns the object.
    TlsBytes* tls = nullptr;
    if (is_tls) {
      auto t = std::make_unique<TlsBytes>(std::move(socket), context_for(mode));
      tls = t.get();
      bytes = std::move(t);
    } else {
      bytes = std::make_unique<PlainBytes>(std::move(socket));
    }
    AnyStream stream(std::move(bytes));
    ConnSlot slot{.socket = &stream.socket()};
    // Declared after `stream` and `slot`, so it is destroyed before them and conns never points at
    // a dead slot.
    Registration reg(*this, conn, slot);
    if (mode == TlsMode::Stall) {
      co_await hold(stream.socket());
    } else if (!is_tls) {
      std::string no_name;
      co_await serve_http(stream, slot, conn, false, std::move(no_name));
    } else {
      error_code ec;
      {
        // The inner scope disarms the limit as soon as the handshake ends; left armed, it would
        // close a working connection after 10 s.
        Watchdog limit(stream.socket(), kHandshakeLimit);
        std::tie(ec) = co_await tls->tls().async_handshake(ssl::stream_base::server, use_nothrow);
      }
      hub.count_handshake(!ec);
      // GCC 12 may destroy a temporary of a co_await expression twice, so
      // every argument with a destructor is a named value.
      std::string sni = tls_server_name(tls->tls().native_handle());
      if (!ec) co_await serve_http(stream, slot, conn, true, std::move(sni));
    }
    close_socket(stream.socket());
  }

  net::awaitable<void> serve_http(AnyStream& s, ConnSlot& slot, std::uint64_t conn, bool is_tls, std::string sni) {
    // Outlives the single request: bytes read past the end of one, as a pipelining client sends
    // them, are parsed as the start of the next.
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      parser.header_limit(kMaxHeader);
      slot.answering = false;
      // Leftover bytes mean that the next request has already begun, so such a connection does not
      // count as idle.
      slot.idle = buffer.size() == 0;
      // The header is read by itself so that an Expect can be answered before the body is waited
      // for.
      auto [ec, n] = co_await http::async_read_header(s, buffer, parser, use_nothrow);
      slot.idle = false;
      slot.answering = true;
      if (!ec && !parser.is_done()) {
        // A client that waits for a go-ahead before its body gets one.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, 11};
          std::tie(ec, n) = co_await http::async_write(s, go_on, use_nothrow);
        }
        if (!ec) std::tie(ec, n) = co_await http::async_read(s, buffer, parser, use_nothrow);
      }
      if (ec == http::error::end_of_stream || ec == net::error::eof || stopping) co_return;

      RequestRecord rec{.conn = conn, .tls = is_tls, .server_name = sni};
      // A header refused at its end (a body above the limit) is parsed all the same.
      if (const auto& req = parser.get(); !req.method_string().empty()) {
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        // Copied field by field, in order, so that repeated headers stay separate entries.
        for (const auto& f : req) rec.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
        rec.body = req.body();
      }
      if (ec) {
        // No method and nothing buffered means a broken connection, not a bad request. An idle
        // connection closed by close_idle also leaves here.
        if (rec.method.empty() && buffer.size() == 0) co_return;
        // A Content-Length of 2,000,000 is above kMaxBody and gives 413; any other parse failure
        // gives 400.
        const bool too_large = ec == http::error::body_limit;
        rec.status = too_large ? 413 : 400;
        // A refused request does not get as far as hub.decide, so it is logged here.
        hub.log_request(rec);
        http::response<http::string_body> res{too_large ? http::status::payload_too_large : http::status::bad_request, 11};
        res.set(http::field::server, kServerHeader);
        res.set(http::field::content_type, kJsonContentType);
        res.body() = error_json(too_large ? kBodyTooLargeText : kBadRequestText);
        // The rest of the refused request is unread, so the start of a next one could not be found
        // on this connection.
        res.keep_alive(false);
        res.prepare_payload();
        auto [we, wn] = co_await http::async_write(s, res, use_nothrow);
        if (!we) co_await linger_close(s);
        co_return;
      }

      auto& req = parser.get();
      // An upgrade request for any other path goes to hub.decide like a plain request.
      if (websocket::is_upgrade(req) && (rec.path() == "/v1/link" || rec.path() == "/v1/tunnel")) {
        const bool tunnel_socket = rec.path() == "/v1/tunnel";
        auto upgrade = parser.release();
        // True only when the upgrade was turned down with an ordinary HTTP answer that leaves the
        // connection usable.
        const bool keep = co_await serve_link(s, slot, std::move(rec), std::move(upgrade), tunnel_socket);
        if (!keep) co_return;
        continue;
      }
      RequestDecision d = hub.decide(rec);
      // Queued before the answer is delivered, so a fault that delays, cuts or withholds the
      // answer does not hold these frames back.
      for (auto& [owner, text] : d.answer.frames) push_here(owner, text);
      for (auto& [device, text] : d.answer.device_frames) push_to(hub.device_link_conns(device), text);
      const bool keep = co_await deliver(s, slot, req.keep_alive(), std::move(d));
      if (!keep) co_return;
    }
  }

  // Writes one answer the way its fault says; whether the connection goes on.
  net::awaitable<bool> deliver(AnyStream& s, ConnSlot& slot, bool keep_alive, RequestDecision d) {
    const auto mode = d.fault ? std::optional<DeliveryMode>(d.fault->mode) : std::nullopt;
    // The hub has decided the request by now; only its answer is missing. The false makes
    // serve_http return, and serve closes the socket.
    if (mode == DeliveryMode::Close) co_return false;
    if (mode == DeliveryMode::Delay && !co_await pause(slot, d.fault->delay)) co_return false;

    http::response<http::string_body> res{static_cast<http::status>(d.answer.status), 11};
    res.set(http::field::server, kServerHeader);
    if (!d.answer.content_type.empty()) res.set(http::field::content_type, d.answer.content_type);
    if (!d.answer.location.empty()) res.set(http::field::location, d.answer.location);
    res.body() = std::move(d.answer.body);
    res.keep_alive(keep_alive && mode != DeliveryMode::ConnectionClose);
    if (mode == DeliveryMode::Chunked) {
      // Chunked framing and the Content-Length that prepare_payload sets exclude each other, so
      // one of the two is chosen.
      res.chunked(true);
    } else {
      res.prepare_payload();
    }
    if (mode == DeliveryMode::CutHeaders || mode == DeliveryMode::CutBody) {
      // The serializer sends the header alone, with the full Content-Length. For a body of 1000
      // bytes, CutBody then sends 500 and the client is left waiting for the rest when the
      // connection closes.
      http::response_serializer<http::string_body> sr{res};
      auto [ec, n] = co_await http::async_write_header(s, sr, use_nothrow);
      if (!ec && mode == DeliveryMode::CutBody) {
        co_await net::async_write(s, net::buffer(res.body().data(), res.body().size() / 2), use_nothrow);
      }
      co_return false;
    }
    auto [ec, n] = co_await http::async_write(s, res, use_nothrow);
    // False after a failed write or when either side asked to close.
    co_return !ec && res.keep_alive();
  }

  net::awaitable<void> write_raw(AnyStream& s, const std::string& text) {
    co_await net::async_write(s, net::buffer(text), use_nothrow);
  }

  net::awaitable<bool> serve_link(AnyStream& s, ConnSlot& slot, RequestRecord rec,
                                  http::request<http::string_body> req, bool tunnel_socket = false) {
    const std::uint64_t conn = rec.conn;
    const bool is_tls = rec.tls;
    LinkDecision d = hub.admit_link(rec);
    if (d.admission.refusal) {
      // Sent without a fault, so a refusal arrives whole and the connection may serve further
      // requests.
      RequestDecision answer{std::move(*d.admission.refusal), std::nullopt};
      const bool keep = co_await deliver(s, slot, req.keep_alive(), std::move(answer));
      co_return keep;
    }
    const auto fault = d.fault ? std::optional<LinkFaultMode>(d.fault->mode) : std::nullopt;
    if (fault == LinkFaultMode::NoAnswer) {
      co_await hold(s.socket());
      co_return false;
    }
    if (fault == LinkFaultMode::Status) {
      Answer a{.status = d.fault->status, .content_type = std::string(kJsonContentType),
               .body = error_json(kScriptedStatusText)};
      RequestDecision answer{std::move(a), std::nullopt};
      const bool keep = co_await deliver(s, slot, req.keep_alive(), std::move(answer));
      co_return keep;
    }
    if (fault == LinkFaultMode::BadAccept || fault == LinkFaultMode::NoAccept) {
      // Written by hand because Beast's own accept computes the right Sec-WebSocket-Accept and
      // cannot leave it out.
      std::string head = "HTTP/1.1 101 Switching Protocols\r\nServer: " + std::string(kServerHeader) +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
      if (fault == LinkFaultMode::BadAccept) head += "Sec-WebSocket-Accept: " + std::string(kWrongAccept) + "\r\n";
      head += "\r\n";
      co_await write_raw(s, head);
      co_await hold(s.socket());
      co_return false;
    }

    // Borrows the stream instead of owning it; `s` belongs to serve and outlives this coroutine.
    websocket::stream<AnyStream&> ws(s);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerHeader); }));
    ws.read_message_max(kMaxLinkMessage);
    const LinkOwner owner = d.admission.owner;
    // Beast calls this from within a read and answers pings and closes itself, so control frames
    // are only recorded here. While no read is pending, none are seen.
    ws.control_callback([this, conn, is_tls, owner](websocket::frame_type kind, beast::string_view payload) {
      FrameRecord f{.conn = conn, .tls = is_tls, .owner = owner, .data = std::string(payload)};
      f.kind = kind == websocket::frame_type::ping   ? FrameKind::Ping
               : kind == websocket::frame_type::pong ? FrameKind::Pong
                                                     : FrameKind::Close;
      hub.record_frame(std::move(f));
    });
    // Takes the request as an argument because serve_http has already read it off the stream.
    auto [ec] = co_await ws.async_accept(req, use_nothrow);
    if (ec) co_return false;
    if (fault == LinkFaultMode::Drop) {
      // No close frame is sent first, so the client sees its upgraded connection break off.
      close_socket(s.socket());
      co_return false;
    }
    if (fault == LinkFaultMode::Close) {
      const websocket::close_reason normal(websocket::close_code::normal);
      co_await ws.async_close(normal, use_nothrow);
      co_return false;
    }

    if (tunnel_socket) {
      co_await serve_tunnel(ws, slot, conn, is_tls, owner, d.admission.device_id, fault == LinkFaultMode::Silence);
      co_return false;
    }
    // The hub is told of the link even when a fault keeps the welcome text from being sent.
    const std::string welcome = hub.link_opened(conn, owner, d.admission.device_id);
    auto session = std::make_shared<LinkSession>(io.get_executor());
    links[conn] = session;
    if (fault == LinkFaultMode::Silence || fault == LinkFaultMode::SilenceAfterWelcome) {
      if (fault == LinkFaultMode::SilenceAfterWelcome) {
        ws.text(true);
        co_await ws.async_write(net::buffer(welcome), use_nothrow);
      }
      // Nothing is read, so a client that leaves is not noticed; a shutdown ends the wait by
      // cancelling the slot's timer.
      co_await pause(slot, std::chrono::hours(24));
    } else {
      // Nothing suspends between entering the session in `links` and this line, so no push can get
      // in ahead of the welcome.
      if (fault != LinkFaultMode::NoWelcome) session->queue.push_back(OutFrame{OutFrame::Kind::Text, welcome});
      // Set before the spawn, not inside write_loop: the read loop could end before the writer has
      // run at all and must still wait for it.
      session->writer_running = true;
      net::co_spawn(io, write_loop(ws, session), net::detached);
      for (auto& push : hub.with_core([](const AccountCore& c) { return c.script().link_pushes; }))
        net::co_spawn(io, push_later(session, std::move(push)), net::detached);
      // Beast allows one read and one write at a time on a stream, which is why writing has its
      // own coroutine. Any read error, a peer's close included, ends the loop.
      while (!stopping) {
        beast::flat_buffer b;
        auto [re, rn] = co_await ws.async_read(b, use_nothrow);
        if (re) break;
        FrameRecord f{.conn = conn, .tls = is_tls, .owner = owner,
                      .kind = ws.got_text() ? FrameKind::Text : FrameKind::Binary,
                      .data = beast::buffers_to_string(b.data())};
        hub.record_frame(std::move(f));
      }
      session->ending = true;
      session->wake.cancel();
      if (session->writer_running) {
        // write_loop holds a reference to `ws`, a local of this coroutine, so it has to be over
        // before this returns. The timer never expires by itself and write_loop's cancel ends the
        // wait; if the writer were already done, nobody would cancel, hence the test.
        session->writer_done.expires_at(net::steady_timer::time_point::max());
        co_await session->writer_done.async_wait(use_nothrow);
      }
    }
    links.erase(conn);
    hub.link_closed(conn, owner, d.admission.device_id);
    co_return false;
  }

  // A scripted frame, `push.after` after the welcome, unless the link ended first.
  net::awaitable<void> push_later(std::shared_ptr<LinkSession> session, LinkPush push) {
    // In short steps, so that a shut-down never waits for a late push.
    const auto due = std::chrono::steady_clock::now() + push.after;
    net::steady_timer timer(io);
    while (!session->ending && !stopping && std::chrono::steady_clock::now() < due) {
      // A push due in 120 ms waits 50, 50 and then 20 ms, looking at `ending` and `stopping` in
      // between.
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(due - std::chrono::steady_clock::now(),
                                                                        std::chrono::milliseconds(50)));
      co_await timer.async_wait(use_nothrow);
    }
    if (session->ending || stopping) co_return;
    session->queue.push_back(OutFrame{OutFrame::Kind::Text, std::move(push.json), 0});
    session->wake.cancel();
    hub.count_pushed(1);
  }

  net::awaitable<void> write_loop(websocket::stream<AnyStream&>& ws, std::shared_ptr<LinkSession> session) {
    while (!session->ending && !stopping) {
      if (session->queue.empty()) {
        // Never expires; each cancel resumes the wait, and the loop then looks again. No wake-up
        // is lost between the test and the wait, because nothing else runs on this thread until
        // the coroutine suspends.
        session->wake.expires_at(net::steady_timer::time_point::max());
        co_await session->wake.async_wait(use_nothrow);
        continue;
      }
      // Moved out so that the bytes stay put during the write, whatever is queued meanwhile.
      OutFrame f = std::move(session->queue.front());
      session->queue.pop_front();
      boost::system::error_code ec;
      if (f.kind == OutFrame::Kind::Close) {
        const websocket::close_reason reason(static_cast<websocket::close_code>(f.code), f.data);
        std::tie(ec) = co_await ws.async_close(reason, use_nothrow);
        // No frame may follow a close frame, so what is still queued is dropped.
        break;
      }
      ws.text(f.kind == OutFrame::Kind::Text);
      if (session->tunnel && f.kind == OutFrame::Kind::Binary) hub.record_frame(tunnel_record(*session, f.data, true));
      std::tie(ec, std::ignore) = co_await ws.async_write(net::buffer(f.data), use_nothrow);
      if (ec) break;
    }
    // Flag first, then cancel: a reader not yet waiting sees the flag, and one already waiting is
    // woken.
    session->writer_running = false;
    session->writer_done.cancel();
  }


  // After the upgrade of /v1/tunnel: the server's side of the multiplexer.
  // Visitors of the visitor ports become streams; scripted frames go first.
  net::awaitable<void> serve_tunnel(websocket::stream<AnyStream&>& ws, ConnSlot& slot, std::uint64_t conn, bool is_tls,
                                    LinkOwner owner, std::string device_id, bool silent) {
    auto session = std::make_shared<LinkSession>(io.get_executor());
    session->tunnel = true;
    session->conn = conn;
    session->tls = is_tls;
    session->owner = owner;
    // A copy taken once, so a script set later does not change a tunnel that is already open.
    const Script script = hub.with_core([](AccountCore& c) { return c.script(); });
    hub.tunnel_opened(conn, owner, device_id);
    if (silent || script.tunnel_silent) {
      // Such a tunnel is not entered in `links`, so no visitor and no push is routed to it.
      co_await pause(slot, std::chrono::hours(24));
    } else {
      links[conn] = session;
      ws.binary(true);
      // Queued before anything suspends, so they precede the Open of any visitor.
      for (const auto& raw : script.tunnel_frames) session->queue.push_back(OutFrame{OutFrame::Kind::Binary, raw, 0});
      session->writer_running = true;
      net::co_spawn(io, write_loop(ws, session), net::detached);
      // One buffer for every message; a frame is read where it landed.
      beast::flat_buffer b;
      while (!stopping) {
        // Empties the buffer but keeps its memory. It also ends the life of the view handed to
        // on_tunnel_frame in the last round.
        b.consume(b.size());
        auto [re, rn] = co_await ws.async_read(b, use_nothrow);
        if (re) break;
        if (ws.got_text()) {
          std::string data = beast::buffers_to_string(b.data());
          hub.record_frame(FrameRecord{.conn = conn, .tls = is_tls, .owner = owner, .kind = FrameKind::Text, .data = data,
                                       .tunnel = true, .length = data.size()});
          // A text message is logged whole and not taken for a tunnel frame.
          continue;
        }
        // A flat_buffer holds its bytes in one piece, so a view is enough. Whatever must last past
        // this round has to be copied.
        const ByteView data(static_cast<const std::uint8_t*>(b.cdata().data()), b.cdata().size());
        hub.record_frame(tunnel_record(*session, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                       false));
        on_tunnel_frame(session, data);
      }
      // Set before the visitors are ended, so that their coroutines queue no frames as they wake.
      // These hold their own pointers, so clearing the map does not destroy a visitor still in
      // use.
      session->ending = true;
      session->wake.cancel();
      for (auto& [id, v] : session->visitors) end_visitor(*v);
      session->visitors.clear();
      if (session->writer_running) {
        session->writer_done.expires_at(net::steady_timer::time_point::max());
        co_await session->writer_done.async_wait(use_nothrow);
      }
      links.erase(conn);
    }
    hub.tunnel_closed(conn);
  }

  static void end_visitor(Visitor& v) {
    // Set before the close and the cancel, so that each coroutine they wake finds it.
    v.gone = true;
    close_socket(v.sock);
    v.wake.cancel();
  }

  static void send_frame(LinkSession& s, Bytes frame) {
    if (s.ending) return;
    s.queue.push_back(OutFrame{OutFrame::Kind::Binary, as_text(frame), 0});
    s.wake.cancel();
  }

  // One entry per visitor connection: its first request and the target's answer.
  void log_visit(Visitor& v) {
    // Reached both from the first status line and from the end of the stream; the flag keeps the
    // earlier one, so `ms` runs from the accept to the status line when there is one.
    if (v.logged || stopping) return;
    v.logged = true;
    v.visit.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - v.since).count();
    hub.with_core([&](AccountCore& c) { c.record_visit(v.tunnel_id, v.visit); });
  }

  void drop_if_done(LinkSession& s, const std::shared_ptr<Visitor>& v) {
    // A reset or failed stream ends at once. Otherwise both directions must be over and everything
    // written: a visitor that stops sending after its request stays until the device's Fin and the
    // last bytes have gone out.
    if (v->gone || (v->fin_sent && v->fin_received && v->to_visitor.empty() && !v->writing)) {
      if (!v->visit.request_head.empty()) log_visit(*v);
      end_visitor(*v);
      // Callers keep their own shared_ptr, so `v` is still usable after this.
      s.visitors.erase(v->id);
    }
  }

  // One message from the device; frames the multiplexer would not read are ignored.
  void on_tunnel_frame(const std::shared_ptr<LinkSession>& s, ByteView data) {
    const auto frame = tunnel::read_frame(data);
    if (!frame) return;
    const auto it = s->visitors.find(frame->id);
    // Frames for a stream that has ended can still be on their way; they are ignored, not treated
    // as errors.
    if (it == s->visitors.end()) return;
    const std::shared_ptr<Visitor> v = it->second;
    switch (frame->type) {
      case tunnel::FrameType::OpenAck:
        v->accepted = true;
        v->wake.cancel();
        break;
      case tunnel::FrameType::Data:
        keep_head(v->visit.response_head, frame->payload.data(), frame->payload.size());
        // Logged once the status line is in, before the visitor can have read the answer.
        if (v->visit.response_head.find("\r\n") != std::string::npos) log_visit(*v);
        deliver_data(s, v, frame->payload);
        break;
      case tunnel::FrameType::Window: {
        std::uint32_t credit = 0;
        // Big-endian: the bytes 00 01 00 00 give 65,536.
        for (std::size_t i = 0; i < 4; ++i) credit = (credit << 8) | frame->payload[i];
        v->window += credit;
        // serve_visitor may be waiting here with its window at 0.
        v->wake.cancel();
        break;
      }
      case tunnel::FrameType::Fin:
        v->fin_received = true;
        // Queued behind the data instead of acted on at once, so the visitor gets every earlier
        // byte before its stream is ended.
        v->to_visitor.emplace_back();
        if (!v->writing) {
          v->writing = true;
          net::co_spawn(io, visitor_writer(s, v), net::detached);
        }
        break;
      case tunnel::FrameType::Reset:
        // Unlike a Fin, this does not wait for queued bytes; they are given up.
        v->gone = true;
        drop_if_done(*s, v);
        break;
      case tunnel::FrameType::Open:
        break;  // the device opens none
    }
  }

  // Credit goes back in batches, as a client's reader would grant it (what
  // is held back stays well inside the device's window).
  static void written_to_visitor(LinkSession& s, Visitor& v, std::size_t bytes) {
    v.credit += bytes;
    // Writes of 40,000 and 30,000 bytes make 70,000, which goes out as one Window frame, and the
    // count restarts at 0.
    if (v.credit >= kCreditBatch) {
      send_frame(s, tunnel::make_window(v.id, static_cast<std::uint32_t>(v.credit)));
      v.credit = 0;
    }
  }

  // While nothing waits before them, a frame's bytes go straight to the
  // visitor's (non-blocking) socket: no copy and no writer per frame. What
  // the socket does not take now waits for the writer.
  void deliver_data(const std::shared_ptr<LinkSession>& s, const std::shared_ptr<Visitor>& v, ByteView payload) {
    // With a writer running or bytes queued, a direct write would overtake them.
    if (!v->writing && v->to_visitor.empty() && !v->gone) {
      error_code ec;
      const std::size_t n = v->sock.write_some(net::buffer(payload.data(), payload.size()), ec);
      // would_block means that the socket's buffer is full and nothing was taken; the whole
      // payload then goes to the queue.
      if (ec && ec != net::error::would_block && ec != net::error::try_again) {
        send_frame(*s, tunnel::make_reset(v->id, tunnel::kResetLocal));
        v->gone = true;
        drop_if_done(*s, v);
        return;
      }
      if (!ec) {
        // Of 16,000 bytes with 10,000 taken, 10,000 are credited now and 6,000 go on to the
        // writer.
        payload = payload.subspan(n);
        written_to_visitor(*s, *v, n);
      }
      if (payload.empty()) return;
    }
    // A copy, because the payload points into the read buffer that serve_tunnel empties for its
    // next message.
    v->to_visitor.emplace_back(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!v->writing) {
      v->writing = true;
      net::co_spawn(io, visitor_writer(s, v), net::detached);
    }
  }

  // Device bytes to the visitor, in order; each write gives its bytes back as window credit.
  net::awaitable<void> visitor_writer(std::shared_ptr<LinkSession> s, std::shared_ptr<Visitor> v) {
    while (!v->to_visitor.empty() && !v->gone) {
      // Everything queued so far goes in one gathered write, up to the device's Fin.
      std::vector<std::string> chunks;
      std::vector<net::const_buffer> parts;
      std::size_t bytes = 0;
      bool fin = false;
      while (!v->to_visitor.empty()) {
        if (v->to_visitor.front().empty()) {
          v->to_visitor.pop_front();
          fin = true;
          break;
        }
        bytes += v->to_visitor.front().size();
        chunks.push_back(std::move(v->to_visitor.front()));
        v->to_visitor.pop_front();
      }
      // Built only when `chunks` is complete: growing that vector moves its strings, and a short
      // string keeps its bytes inside itself, so earlier pointers would dangle.
      for (const auto& c : chunks) parts.emplace_back(c.data(), c.size());
      // A Fin with no data before it has nothing to write.
      if (bytes > 0) {
        auto [ec, n] = co_await net::async_write(v->sock, parts, use_nothrow);
        if (ec) {
          send_frame(*s, tunnel::make_reset(v->id, tunnel::kResetLocal));
          v->gone = true;
          break;
        }
        // async_write reports success only when all of it is written, so the whole sum can be
        // credited.
        written_to_visitor(*s, *v, bytes);
      }
      if (fin) {
        error_code ec;
        // Ends only the direction to the visitor, which may still be sending.
        v->sock.shutdown(tcp::socket::shutdown_send, ec);
      }
    }
    // Cleared first, because drop_if_done does not end a stream normally while a writer is
    // running.
    v->writing = false;
    drop_if_done(*s, v);
  }

  // A visitor of a tunnel's port: the newest tunnel socket carries it.
  net::awaitable<void> serve_visitor(tcp::socket sock, tunnel::TargetId target) {
    std::shared_ptr<LinkSession> s;
    // The map is ordered by connection number, so the last match is the tunnel session with the
    // highest one.
    for (auto& [conn, link] : links)
      if (link->tunnel && !link->ending) s = link;
    if (!s) {
      close_socket(sock);
      co_return;
    }
    const std::uint32_t id = s->next_stream++;
    auto v = std::make_shared<Visitor>(std::move(sock), id);
    v->tunnel_id = uuid_text(target);
    error_code ec;
    const auto peer = v->sock.remote_endpoint(ec);
    if (!ec) v->visit.from = peer.address().to_string();
    error_code blocking;
    // deliver_data writes to this socket directly on the io thread; a blocking write to a slow
    // visitor would stop every connection.
    v->sock.non_blocking(true, blocking);
    // Entered before the Open is queued, so that the device's reply finds it.
    s->visitors[id] = v;
    send_frame(*s, tunnel::make_open(id, target));
    // Nothing is read from the visitor until the device accepts; until then its bytes stay in the
    // socket.
    while (!v->accepted && !v->gone) {
      v->wake.expires_at(net::steady_timer::time_point::max());
      co_await v->wake.async_wait(use_nothrow);
    }
    std::vector<std::uint8_t> buf(tunnel::kMaxPayload);
    while (!v->gone) {
      if (v->window <= 0) {
        v->wake.expires_at(net::steady_timer::time_point::max());
        co_await v->wake.async_wait(use_nothrow);
        continue;
      }
      // With 1,000 bytes of window left at most 1,000 are read; the rest stays in the socket, so a
      // slow device slows the visitor down.
      const std::size_t room = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(v->window));
      auto [ec, n] = co_await v->sock.async_read_some(net::buffer(buf.data(), room), use_nothrow);
      // end_visitor closes the socket under this read; the error that follows is no end of the
      // visitor's data and must not be sent as a Fin.
      if (v->gone) break;
      if (ec) {
        // The visitor's normal end and a read error both become a Fin, which leaves the device's
        // answer free to finish.
        send_frame(*s, tunnel::make_frame(tunnel::FrameType::Fin, id));
        v->fin_sent = true;
        break;
      }
      v->window -= static_cast<std::int64_t>(n);
      keep_head(v->visit.request_head, buf.data(), n);
      send_frame(*s, tunnel::make_frame(tunnel::FrameType::Data, id, ByteView(buf.data(), n)));
    }
    // If the device has not finished, this removes nothing; a later Fin, Reset or failed write
    // does.
    drop_if_done(*s, v);
  }

  net::awaitable<void> visitor_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, tunnel::TargetId target) {
    while (!stopping && acceptor->is_open()) {
      auto [ec, sock] = co_await acceptor->async_accept(use_nothrow);
      if (ec) co_return;
      net::co_spawn(io, serve_visitor(std::move(sock), target), net::detached);
    }
  }

  // Kept so that shut_everything can close them; each accept loop holds its own reference as well.
  std::vector<std::shared_ptr<tcp::acceptor>> visitor_ports;

  // On the io thread: closes everything so that every coroutine ends.
  void shut_everything() {
    // Set first, so that coroutines woken by the closes below see it. Cancelling and closing only
    // queue their completions, so no coroutine changes these maps while they are being walked.
    stopping = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& [conn, slot] : conns) {
      if (slot->timer) slot->timer->cancel();
      close_socket(*slot->socket);
    }
    for (auto& [conn, link] : links) {
      link->ending = true;
      link->wake.cancel();
      for (auto& [id, v] : link->visitors) end_visitor(*v);
    }
    for (auto& a : visitor_ports) a->close(ec);
  }
};

Result<std::unique_ptr<Server>, std::string> Server::create(Hub& hub, const platform::IpEndpoint& listen,
                                                           const TestPki& pki) {
  auto impl = std::make_unique<Impl>(hub);
  // All contexts are loaded up front, so a bad certificate fails here, and a later script can
  // change the TLS mode without loading anything.
  KR_TRY_VOID(load(impl->ctx_normal, pki.server));
  KR_TRY_VOID(load(impl->ctx_wrong_name, pki.wrong_name));
  KR_TRY_VOID(load(impl->ctx_expired, pki.expired));
  KR_TRY_VOID(load(impl->ctx_other_ca, pki.other_ca));

  net::ip::address address = to_asio(listen.address);
  // A v6 socket that takes only v6 cannot bind a v4-mapped address.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  const tcp::endpoint at(address, listen.port);
  boost::system::error_code ec;
  impl->acceptor.open(at.protocol(), ec);
  // Without this a v6 socket could also take v4 connections and clash with a separate v4 listener
  // on the same port.
  if (!ec && at.address().is_v6()) impl->acceptor.set_option(net::ip::v6_only(true), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  // From here on the system queues incoming connections, even though none is accepted before
  // start().
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return err("cannot listen on " + listen.to_string() + ": " + ec.message());
  // For port 0 this holds the port that the system picked.
  impl->endpoint = from_asio(impl->acceptor.local_endpoint());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The io thread uses Impl, so it must be joined before Impl is destroyed.
Server::~Server() { stop(); }

platform::IpEndpoint Server::endpoint() const { return impl_->endpoint; }

void Server::start() {
  std::scoped_lock lock(impl_->thread_mu);
  // A second start does nothing, and neither does one after a completed stop: the promise can hand
  // out its future only once.
  if (impl_->thread.joinable() || impl_->stopping) return;
  impl_->finished_future = impl_->finished.get_future().share();
  // Spawned before the thread begins, because io.run() returns at once when it has no work.
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::jthread([impl = impl_.get()] {
    platform::set_current_thread_name(kThreadName);
    impl->io.run();
    impl->finished.set_value();
  });
}

void Server::stop() {
  std::jthread thread;
  {
    std::scoped_lock lock(impl_->thread_mu);
    // Taking the handle under the lock leaves one of several concurrent stops to do the joining,
    // and running() turns false straight away. The lock is released before the wait. Not to be
    // called on the io thread, which this joins.
    thread = std::move(impl_->thread);
  }
  if (!thread.joinable()) return;
  net::post(impl_->io, [impl = impl_.get()] { impl->shut_everything(); });
  // Every coroutine ends once its socket is closed; a stuck one is dropped.
  if (impl_->finished_future.wait_for(kStopLimit) != std::future_status::ready) impl_->io.stop();
  thread.join();
}

bool Server::running() const {
  std::scoped_lock lock(impl_->thread_mu);
  return impl_->thread.joinable();
}

std::size_t Server::push(const std::vector<std::uint64_t>& conns, const OutFrame& frame) {
  if (conns.empty() || !running()) return 0;
  // Shared, and the arguments are copied into the function, because it may run after this call has
  // timed out and returned.
  auto found = std::make_shared<std::promise<std::size_t>>();
  auto answer = found->get_future();
  net::post(impl_->io, [impl = impl_.get(), conns, frame, found] {
    std::size_t n = 0;
    for (const auto conn : conns) {
      const auto it = impl->links.find(conn);
      if (it == impl->links.end() || it->second->ending) continue;
      it->second->queue.push_back(frame);
      it->second->wake.cancel();
      ++n;
    }
    found->set_value(n);
  });
  // A caller on the io thread would block the very function it waits for. On a time-out the result
  // is 0, though the frames may still be queued later.
  if (answer.wait_for(kStopLimit) != std::future_status::ready) return 0;
  return answer.get();
}

std::optional<std::uint16_t> Server::open_visitor_port(const tunnel::TargetId& target) {
  if (!running()) return std::nullopt;
  auto found = std::make_shared<std::promise<std::optional<std::uint16_t>>>();
  auto answer = found->get_future();
  net::post(impl_->io, [impl = impl_.get(), target, found] {
    auto acceptor = std::make_shared<tcp::acceptor>(impl->io);
    error_code ec;
    // Port 0 lets the system choose; the port it chose is the result.
    const tcp::endpoint at(net::ip::address_v4::loopback(), 0);
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      found->set_value(std::nullopt);
      return;
    }
    impl->visitor_ports.push_back(acceptor);
    net::co_spawn(impl->io, impl->visitor_accept_loop(acceptor, target), net::detached);
    found->set_value(acceptor->local_endpoint().port());
  });
  if (answer.wait_for(kStopLimit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

std::size_t Server::push_tunnel(const OutFrame& frame) {
  if (!running()) return 0;
  auto found = std::make_shared<std::promise<std::size_t>>();
  auto answer = found->get_future();
  net::post(impl_->io, [impl = impl_.get(), frame, found] {
    std::size_t n = 0;
    // Every tunnel session gets the frame, unlike a visitor, which is given to just one.
    for (auto& [conn, link] : impl->links) {
      if (!link->tunnel || link->ending) continue;
      link->queue.push_back(frame);
      link->wake.cancel();
      ++n;
    }
    found->set_value(n);
  });
  if (answer.wait_for(kStopLimit) != std::future_status::ready) return 0;
  return answer.get();
}

std::size_t Server::close_idle() {
  if (!running()) return 0;
  auto closed = std::make_shared<std::promise<std::size_t>>();
  auto answer = closed->get_future();
  // An answer whose last byte the client may already hold can still be in
  // its write's completion: such connections are let reach their next read.
  auto check = std::make_shared<std::function<void()>>();
  // Half the caller's limit, 1 s, so that the count arrives before the caller gives up waiting.
  const auto give_up = std::chrono::steady_clock::now() + kStopLimit / 2;
  *check = [impl = impl_.get(), closed, check, give_up] {
    bool in_flight = false;
    // An upgraded connection counts as answering for as long as it lives, so with a link open this
    // runs until give_up.
    for (auto& [conn, slot] : impl->conns) in_flight = in_flight || slot->answering;
    if (in_flight && std::chrono::steady_clock::now() < give_up) {
      // Posting again, instead of looping here, lets the write completions it waits for run in
      // between.
      net::post(impl->io, [check] { (*check)(); });
      return;
    }
    std::size_t n = 0;
    for (auto& [conn, slot] : impl->conns) {
      // Connections in the middle of a request, a handshake or a link are left open and not
      // counted.
      if (!slot->idle) continue;
      close_socket(*slot->socket);
      ++n;
    }
    closed->set_value(n);
    *check = nullptr;  // ends the cycle through the capture
  };
  net::post(impl_->io, [check] { (*check)(); });
  if (answer.wait_for(kStopLimit) != std::future_status::ready) return 0;
  return answer.get();
}

}  // namespace kestrune::tools::account_standin
