#pragma once
// Two forward tasks, client and host role, joined by an in-memory link of
// data messages that may lose, repeat and reorder them (seeded), with time
// from a ManualClock. Local applications and the host's targets are real
// TCP connections on 127.0.0.1, driven by plain threads with blocking calls.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/overloaded.hpp"
#include "kestrune-core/forward/channel.hpp"
#include "kestrune-core/forward/pipes.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "kestrune-core/tests/forward/stream_link.hpp"

namespace kestrune::core::forward {

inline void PrintTo(const ForwardAccessEvent& e, std::ostream* os) {
  std::visit(overloaded{[&](const ForwardAccessEvent::Open& o) { *os << "Open{" << o.service << ", " << o.id << "}"; },
                        [&](const ForwardAccessEvent::Refused& r) {
                          *os << "Refused{" << r.service << ", " << r.reason << ", " << r.id << "}";
                        },
                        [&](const ForwardAccessEvent::Close& c) { *os << "Close{" << c.reason << ", " << c.id << "}"; }},
             e.value);
}

}  // namespace kestrune::core::forward

namespace kestrune::core::forward::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using service::wire::DataMsg;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` of real time passed.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline const tcp::endpoint kLoopback{asio::ip::make_address("127.0.0.1"), 0};

// The application side uses plain calls with a time limit, so that a
// broken forward fails a test instead of hanging it.
inline void limit_io_time(int fd, std::chrono::seconds limit = 30s) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct ReadEnd {
  Bytes bytes;
  bool clean_end = false;  // end of stream, not an error or the time limit
};

// Reads until end of stream, an error or the time limit.
inline ReadEnd read_to_end(int fd) {
  ReadEnd out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.bytes.insert(out.bytes.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    out.clean_end = n == 0;
    return out;
  }
}

// Exactly n bytes, or fewer at the end, an error or the time limit.
inline Bytes read_exactly(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

inline bool write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// A local application's end (blocking, on its own context) and the
// forward's end of one loopback connection.
struct LocalPair {
  std::shared_ptr<asio::io_context> ctx = std::make_shared<asio::io_context>();
  tcp::socket app{*ctx};
  std::shared_ptr<ByteStream> forwarded;
};

inline LocalPair make_local_pair() {
  LocalPair p;
  tcp::acceptor acceptor(*p.ctx, kLoopback);
  p.app.connect(acceptor.local_endpoint());
  limit_io_time(p.app.native_handle());
  tcp::socket accepted(runtime::executor());
  acceptor.accept(accepted);
  p.forwarded = tcp_byte_stream(std::move(accepted));
  return p;
}

// Counts what passes through a byte stream and how many such streams are
// alive (each is held by its reader and writer tasks); it can also fail every
// write, as a local connection whose far end is gone does.
struct StreamCounters {
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<int> live{0};
};

class CountingStream final : public ByteStream {
 public:
  CountingStream(std::shared_ptr<ByteStream> inner, std::shared_ptr<StreamCounters> counters, bool fail_writes = false)
      : inner_(std::move(inner)), counters_(std::move(counters)), fail_writes_(fail_writes) {
    ++counters_->live;
  }
  ~CountingStream() override { --counters_->live; }

  runtime::Executor executor() const override { return inner_->executor(); }
  runtime::Task<Result<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> out) override {
    auto reading = inner_->read_some(out);
    auto got = co_await std::move(reading);
    if (got) counters_->read += got.value();
    co_return got;
  }
  runtime::Task<Result<Unit, std::error_code>> write_all(ByteView bytes) override {
    if (fail_writes_) co_return err(std::make_error_code(std::errc::broken_pipe));
    auto writing = inner_->write_all(bytes);
    auto wrote = co_await std::move(writing);
    if (wrote) counters_->written += bytes.size();
    co_return wrote;
  }
  std::optional<Result<std::size_t, std::error_code>> try_write_some(ByteView bytes) override {
    if (fail_writes_) return Result<std::size_t, std::error_code>(err(std::make_error_code(std::errc::broken_pipe)));
    auto wrote = inner_->try_write_some(bytes);
    if (wrote && *wrote) counters_->written += wrote->value();
    return wrote;
  }
  runtime::Task<Result<Unit, std::error_code>> shutdown_send() override { return inner_->shutdown_send(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<ByteStream> inner_;
  std::shared_ptr<StreamCounters> counters_;
  bool fail_writes_;
};

// Targets of the host: every accepted connection is served by `serve` on a
// thread of its own. Stopping unblocks whatever they wait for.
class TargetServer {
 public:
  using Serve = std::function<void(tcp::socket&)>;
  explicit TargetServer(Serve serve) : serve_(std::move(serve)), acceptor_(ctx_, kLoopback) {
    endpoint_ = acceptor_.local_endpoint();
    accepting_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(ctx_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec || stopping_) return;
        std::scoped_lock lock(mu_);
        sockets_.push_back(s);
        threads_.emplace_back([this, s] { serve_(*s); });
      }
    });
  }
  ~TargetServer() { stop(); }

  void stop() {
    if (stopping_.exchange(true)) return;
    {
      // Wakes the accept.
      asio::io_context c;
      tcp::socket poke(c);
      boost::system::error_code ec;
      poke.connect(endpoint_, ec);
    }
    accepting_.join();
    std::vector<std::thread> threads;
    {
      std::scoped_lock lock(mu_);
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  tcp::endpoint endpoint() const { return endpoint_; }
  std::size_t accepted() const {
    std::scoped_lock lock(mu_);
    return sockets_.size();
  }

  // Sends back what it reads, then ends its side too.
  static void echo(tcp::socket& s) {
    std::uint8_t buf[65536];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (n) asio::write(s, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  Serve serve_;
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  mutable std::mutex mu_;  // guards sockets_ and threads_
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
};

// The host's connect: a loopback connection to `target`.
inline runtime::Task<ConnectOutcome> connect_to(tcp::endpoint target) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto connecting = s.async_connect(target, asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(connecting);
  if (ec) co_return err(std::string("unreachable"));
  co_return tcp_byte_stream(std::move(s));
}

// The messages of one kind in a log.
template <class T>
std::vector<T> only(const std::vector<DataMsg>& log) {
  std::vector<T> out;
  for (const auto& m : log) {
    if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
  }
  return out;
}

// The data-message link between the two tasks (the stream tests' own link
// shape delays instead of reordering).
struct MessageLinkShape {
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;  // chance that a message is held back behind the next one
};

struct HarnessOptions {
  MessageLinkShape link;
  std::uint64_t seed = 1;
  bool record = true;  // keep every message each side sent
  std::size_t session_queue = 1024;
};

class ForwardHarness {
 public:
  // `connect` is the host's; it may be replaced before the first open.
  ForwardHarness(HarnessOptions options, Connect connect) : opts_(options), millis_(clock_) {
    auto [client_out_tx, client_out_rx] = runtime::make_channel<DataMsg>(opts_.session_queue);
    auto [host_out_tx, host_out_rx] = runtime::make_channel<DataMsg>(opts_.session_queue);
    client_out_rx_ = std::make_shared<runtime::Receiver<DataMsg>>(std::move(client_out_rx));
    host_out_rx_ = std::make_shared<runtime::Receiver<DataMsg>>(std::move(host_out_rx));
    const ForwardClock time{&clock_, &millis_};
    // Each task's sink holds a token: the task has ended once its token is gone.
    auto client_token = std::make_shared<int>(0);
    auto host_token = std::make_shared<int>(0);
    client_alive_ = client_token;
    host_alive_ = host_token;
    auto client = spawn_client(
        std::move(client_out_tx),
        [this, client_token](ForwardAccessEvent e) { record_event(client_events_, std::move(e)); }, time);
    client_in_ = client.incoming;
    control_ = client.control;
    host_in_ = spawn_host(
        [this]() -> std::optional<std::string_view> {
          std::scoped_lock lock(mu_);
          return denial_;
        },
        [this, connect = std::move(connect)](std::string service) {
          ++connects_;
          return connect(std::move(service));
        },
        [this, host_token](ForwardAccessEvent e) { record_event(host_events_, std::move(e)); }, std::move(host_out_tx),
        time);
    runtime::spawn(carry(client_out_rx_, host_in_, client_sent_, opts_.seed * 2 + 1), "test link");
    runtime::spawn(carry(host_out_rx_, client_in_, host_sent_, opts_.seed * 2 + 2), "test link");
  }

  ~ForwardHarness() { end(); }

  // Ends both tasks: the session queues close and the owners' senders go,
  // so each task reports what is left and stops.
  void end() {
    stop_ticking();
    if (ended_) return;
    ended_ = true;
    client_in_ = {};
    host_in_ = {};
    control_ = {};
    client_out_rx_->close();
    host_out_rx_->close();
    EXPECT_TRUE(eventually([&] { return client_ended() && host_ended(); })) << "a forward task did not end";
    EXPECT_TRUE(eventually([&] { return links_running_ == 0; }));
  }

  // A new local connection for the client role; the application's end.
  tcp::socket open_local(std::string service, std::shared_ptr<StreamCounters> counters = nullptr) {
    LocalPair p = make_local_pair();
    app_contexts_.push_back(p.ctx);
    std::shared_ptr<ByteStream> forwarded = p.forwarded;
    if (counters) forwarded = std::make_shared<CountingStream>(std::move(p.forwarded), std::move(counters));
    EXPECT_EQ(control_.try_send(LocalConnection{std::move(service), std::move(forwarded)}), runtime::TrySend::Sent);
    return std::move(p.app);
  }

  void deny(std::optional<std::string_view> reason) {
    std::scoped_lock lock(mu_);
    denial_ = reason;
  }

  void to_host(DataMsg m) { ASSERT_EQ(host_in_.try_send(std::move(m)), runtime::TrySend::Sent); }
  void to_client(DataMsg m) { ASSERT_EQ(client_in_.try_send(std::move(m)), runtime::TrySend::Sent); }

  // Nothing went over the link and no event came for a while.
  void settle(std::chrono::milliseconds quiet = 100ms) {
    std::uint64_t seen = activity_;
    auto since = std::chrono::steady_clock::now();
    const auto until = since + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      if (activity_ != seen) {
        seen = activity_;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        return;
      }
    }
  }
  void advance(std::chrono::milliseconds by) {
    clock_.advance(by);
    settle();
  }
  // Time runs on by itself, about as fast as real time, until stopped.
  void start_ticking() {
    ticking_ = true;
    ticker_ = std::thread([this] {
      while (ticking_) {
        std::this_thread::sleep_for(1ms);
        clock_.advance(1ms);
      }
    });
  }
  void stop_ticking() {
    if (!ticking_.exchange(false)) return;
    ticker_.join();
  }
  std::uint64_t now_ms() const { return millis_.now_ms(); }

  std::vector<ForwardAccessEvent> client_events() const { return snapshot(client_events_); }
  std::vector<ForwardAccessEvent> host_events() const { return snapshot(host_events_); }
  // When the latest event of either side came.
  std::uint64_t last_event_ms() const {
    std::scoped_lock lock(mu_);
    return event_times_.empty() ? 0 : event_times_.back();
  }
  std::vector<DataMsg> sent_by_client() const { return snapshot(client_sent_); }
  std::vector<DataMsg> sent_by_host() const { return snapshot(host_sent_); }
  void forget_sent() {
    std::scoped_lock lock(mu_);
    client_sent_.clear();
    host_sent_.clear();
  }
  int connects() const { return connects_; }
  bool client_ended() const { return client_alive_.expired(); }
  bool host_ended() const { return host_alive_.expired(); }
  runtime::Receiver<DataMsg>& client_outgoing() { return *client_out_rx_; }
  runtime::Sender<DataMsg>& host_incoming() { return host_in_; }
  runtime::Sender<DataMsg>& client_incoming() { return client_in_; }

 private:
  template <class T>
  std::vector<T> snapshot(const std::vector<T>& v) const {
    std::scoped_lock lock(mu_);
    return v;
  }
  void record_event(std::vector<ForwardAccessEvent>& into, ForwardAccessEvent e) {
    std::scoped_lock lock(mu_);
    into.push_back(std::move(e));
    event_times_.push_back(millis_.now_ms());
    ++activity_;
  }

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  runtime::Task<> carry(std::shared_ptr<runtime::Receiver<DataMsg>> from, runtime::Sender<DataMsg> to,
                        std::vector<DataMsg>& log, std::uint64_t seed) {
    ++links_running_;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::optional<DataMsg> held;
    auto deliver = [&](DataMsg m) {
      ++activity_;
      if (opts_.link.loss > 0 && u(rng) < opts_.link.loss) return;
      if (opts_.link.duplicate > 0 && u(rng) < opts_.link.duplicate) (void)to.try_send(m);
      // The host session's way: a full queue drops the message.
      (void)to.try_send(std::move(m));
    };
    for (;;) {
      std::optional<DataMsg> m = from->try_receive();
      if (!m) {
        if (held) deliver(*std::exchange(held, std::nullopt));
        auto receiving = from->receive();
        m = co_await std::move(receiving);
      }
      if (!m) break;
      if (opts_.record) {
        std::scoped_lock lock(mu_);
        log.push_back(*m);
      }
      if (!held && opts_.link.reorder > 0 && u(rng) < opts_.link.reorder) {
        held = std::move(m);
        continue;
      }
      deliver(std::move(*m));
      if (held) deliver(*std::exchange(held, std::nullopt));
    }
    --links_running_;
  }
#pragma GCC diagnostic pop

  HarnessOptions opts_;
  runtime::ManualClock clock_;
  runtime::MillisClock millis_;
  mutable std::mutex mu_;  // guards the event and message logs and denial_
  std::optional<std::string_view> denial_;
  std::vector<ForwardAccessEvent> client_events_;
  std::vector<ForwardAccessEvent> host_events_;
  std::vector<DataMsg> client_sent_;
  std::vector<DataMsg> host_sent_;
  std::vector<std::uint64_t> event_times_;  // of every event of either side, in order
  std::atomic<std::uint64_t> activity_{0};
  std::atomic<int> connects_{0};
  std::atomic<int> links_running_{0};
  std::weak_ptr<int> client_alive_;
  std::weak_ptr<int> host_alive_;
  std::shared_ptr<runtime::Receiver<DataMsg>> client_out_rx_;
  std::shared_ptr<runtime::Receiver<DataMsg>> host_out_rx_;
  runtime::Sender<DataMsg> client_in_;
  runtime::Sender<DataMsg> host_in_;
  runtime::Sender<LocalConnection> control_;
  std::vector<std::shared_ptr<asio::io_context>> app_contexts_;
  std::atomic<bool> ticking_{false};
  std::thread ticker_;
  bool ended_ = false;
};

}  // namespace kestrune::core::forward::testing
