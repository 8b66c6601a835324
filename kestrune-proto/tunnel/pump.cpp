/*
 * Turns the callback interfaces of MuxStream and FrameQueue into coroutines. The read, write and
 * next-frame loops share one shape: try the non-blocking call, return if it settled the matter,
 * otherwise park in wait_for until the registered waker posts the coroutine back, then try again.
 * pump runs two copy loops built on these over one stream and one socket.
 */
#include "kestrune-proto/tunnel/pump.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestrune::proto::tunnel {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPumpBuffer = 8192;

// Suspends until `arm` calls the waker it is given (once, from any thread);
// the coroutine resumes on its own executor.
// GCC 12 destroys a closure temporary inside a co_await expression twice:
// with a strand's executor among its captures that freed the strand while its
// tasks still ran. The closures here are named locals.
template <class Arm>
asio::awaitable<void> wait_for(Arm& arm) {
  auto ex = co_await asio::this_coro::executor;
  auto start = [&arm, ex](auto handler) {
    // The handler can only be moved, while a std::function must be copyable, so the waker holds it
    // through a shared_ptr. Firing moves the handler out, which is why one waker may fire only
    // once.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    // Posting instead of calling means the coroutine never resumes inside the code that fired the
    // waker.
    arm([ex, h] { asio::post(ex, [h] { std::move (*h)(); }); });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
}

class AsioTimers : public Timers {
 public:
  explicit AsioTimers(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  bool start(std::chrono::milliseconds delay, std::function<void()> fire) override {
    auto t = std::make_shared<asio::steady_timer>(ex_, delay);
    // The handler owns the timer. Without the captured pointer the timer would be destroyed when
    // start returns, which cancels the wait, and fire would not run.
    t->async_wait([t, fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
    return true;
  }

 private:
  asio::any_io_executor ex_;
};

asio::awaitable<void> connection_to_stream(MuxStream& stream, asio::ip::tcp::socket& conn) {
  std::uint8_t buf[kPumpBuffer];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await conn.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) {
      stream.finish();
      co_return;
    }
    // The next socket read waits until the whole chunk is accepted, so a full send window also
    // holds back reading from the connection.
    if (!co_await async_write(stream, ByteView(buf, n))) co_return;
  }
}

asio::awaitable<void> stream_to_connection(MuxStream& stream, asio::ip::tcp::socket& conn) {
  std::uint8_t buf[kPumpBuffer];
  for (;;) {
    const std::size_t n = co_await async_read(stream, buf);
    boost::system::error_code ec;
    if (n == 0) {
      // Closes only the sending half, so the opposite loop can go on reading from the socket. An
      // error lands in ec and is ignored.
      conn.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      co_return;
    }
    co_await asio::async_write(conn, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      stream.reset(kResetLocal);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<std::size_t> async_read(MuxStream& stream, std::span<std::uint8_t> out) {
  for (;;) {
    const auto r = stream.try_read(out);
    // Zero bytes without the end flag means nothing has arrived yet. It must lead to a wait,
    // because callers take a returned 0 as the end.
    if (r.n > 0 || r.end) co_return r.n;
    auto arm = [&stream](std::function<void()> w) { stream.on_readable(std::move(w)); };
    co_await wait_for(arm);
  }
}

asio::awaitable<bool> async_write(MuxStream& stream, ByteView data) {
  while (!data.empty()) {
    const auto n = stream.try_write(data);
    // Three outcomes: no value means the stream is gone, 0 means no room now, and anything else
    // may be a partial write. If 3000 of 8192 bytes are taken, the next turn offers the remaining
    // 5192.
    if (!n) co_return false;
    if (*n == 0) {
      auto arm = [&stream](std::function<void()> w) { stream.on_writable(std::move(w)); };
      co_await wait_for(arm);
      continue;
    }
    data = data.subspan(*n);
  }
  co_return true;
}

asio::awaitable<std::optional<Bytes>> async_next_frame(FrameQueue& frames) {
  for (;;) {
    if (auto f = frames.try_pop()) co_return f;
    // Checked after try_pop, so frames still queued at shutdown are delivered before the end is
    // reported.
    if (frames.ended()) co_return std::nullopt;
    auto arm = [&frames](std::function<void()> w) { frames.on_ready(std::move(w)); };
    co_await wait_for(arm);
  }
}

std::shared_ptr<Timers> asio_timers(asio::any_io_executor executor) {
  return std::make_shared<AsioTimers>(std::move(executor));
}

asio::awaitable<void> pump(MuxStream stream, asio::ip::tcp::socket connection) {
  using namespace asio::experimental::awaitable_operators;
  // Both loops borrow the stream and socket, which live as parameters in this coroutine's frame.
  // The && resumes only after both loops have returned, so the references stay valid.
  co_await (connection_to_stream(stream, connection) && stream_to_connection(stream, connection));
}

}  // namespace kestrune::proto::tunnel
