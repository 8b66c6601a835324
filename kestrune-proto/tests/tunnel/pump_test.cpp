/*
 * Drives the stream multiplexer and the pump end to end inside one process, with no tunnel socket.
 * A coroutine plays the server end: it hands frames straight to Mux::on_frame, takes the device's
 * frames from the FrameQueue, and keeps its own window and grant counts. The first test pumps
 * stream 1 through a TCP echo, the second echoes it through async_read and async_write, and the
 * third resets it midway. Expectations are checked after run_for returns, so a stalled coroutine
 * shows up as a flag left false.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <thread>
#include <vector>

#include "kestrune-proto/tunnel/pump.hpp"

namespace kestrune::proto::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Echoes one connection; after the client's half-close it sends what is left and closes its own half.
asio::awaitable<void> echo_once(tcp::acceptor& acceptor, std::size_t& echoed) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  std::uint8_t buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // End of file after the client's half-close arrives here as an error code, since
    // redirect_error keeps it from being thrown.
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(buf, n), asio::use_awaitable);
    echoed += n;
  }
  s.shutdown(tcp::socket::shutdown_send);
}

// Written by tunnel_peer alone and read by the tests once the io_context has stopped running, so
// it needs no lock.
struct PeerResult {
  Bytes received;
  bool got_open_ack = false;
  bool got_fin = false;
  int resets = 0;
  std::size_t windows = 0;
};

// The server end of the tunnel socket: sends `payload` on stream 1 within the
// granted window, then Fin; grants back what it receives; stops at our Fin.
asio::awaitable<void> tunnel_peer(std::shared_ptr<Mux> mux, FrameQueue& frames, const Bytes& payload,
                                  PeerResult& res) {
  std::uint64_t window = kStreamWindow;
  std::size_t sent = 0;
  std::uint64_t to_grant = 0;
  bool fin_sent = false;
  while (!res.got_fin) {
    // Sends until the credit is spent: the first window of 262144 bytes allows 16 frames of 16384.
    // After that the loop must wait for a Window frame, which adds to `window` and lets this loop
    // go on.
    while (sent < payload.size() && window > 0) {
      const std::size_t n = std::min<std::size_t>({kMaxPayload, payload.size() - sent, window});
      mux->on_frame(make_frame(FrameType::Data, 1, ByteView(payload).subspan(sent, n)));
      sent += n;
      window -= n;
    }
    if (sent == payload.size() && !fin_sent) {
      mux->on_frame(make_frame(FrameType::Fin, 1));
      fin_sent = true;
    }
    // `msg` has to outlive the switch below, because the payload of `f` is a view into it.
    auto msg = co_await async_next_frame(frames);
    if (!msg) break;
    const auto f = read_frame(*msg);
    if (!f || f->id != 1) continue;
    switch (f->type) {
      case FrameType::OpenAck:
        res.got_open_ack = true;
        break;
      case FrameType::Data:
        res.received.insert(res.received.end(), f->payload.begin(), f->payload.end());
        to_grant += f->payload.size();
        // Grants return only bytes the device has already spent, so its send window cannot rise
        // above kStreamWindow, which Mux::on_frame would answer with a Reset. A remainder of up to
        // 65535 bytes may stay ungranted at the end.
        if (to_grant > kGrantThreshold) {
          mux->on_frame(make_window(1, static_cast<std::uint32_t>(to_grant)));
          to_grant = 0;
        }
        break;
      case FrameType::Window:
        // The grant is a big-endian uint32, so the bytes 0, 1, 0, 0 add 65536. Indexing up to 3 is
        // sound because read_frame accepts a Window only with exactly four payload bytes.
        window += (std::uint32_t{f->payload[0]} << 24) | (std::uint32_t{f->payload[1]} << 16) |
                  (std::uint32_t{f->payload[2]} << 8) | f->payload[3];
        ++res.windows;
        break;
      case FrameType::Fin:
        res.got_fin = true;
        break;
      case FrameType::Reset:
        ++res.resets;
        // Leaves got_fin false, so an unexpected Reset fails that expectation as well as the one
        // on `resets`.
        co_return;
      default:
        break;
    }
  }
}

TEST(TunnelPump, OneMebibyteEachWayThroughALoopbackEchoWithHalfClose) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; local_endpoint then tells which one to connect to.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto echo_at = acceptor.local_endpoint();

  auto created = Mux::create(true, 256, asio_timers(io.get_executor()));
  auto mux = created.mux;
  Bytes payload(1 << 20);
  // The shift adds one for each 4096-byte block: byte 0 is 0 and byte 4096 is 1. A plain multiple
  // would repeat every 256 bytes and hide blocks that were swapped.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));

  std::size_t echoed = 0;
  bool pump_done = false;
  PeerResult res;
  asio::co_spawn(io, echo_once(acceptor, echoed), asio::detached);

  auto in = mux->on_frame(make_open(1, TargetId{}));
  ASSERT_TRUE(in);
  // The lambda itself is passed rather than its awaitable, so co_spawn keeps the closure alive
  // while the coroutine is suspended. An exception, such as a failed connect, is dropped by
  // `detached` and leaves pump_done false.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket conn(io);
        co_await conn.async_connect(echo_at, asio::use_awaitable);
        co_await pump(MuxStream::accept(std::move(in->stream)), std::move(conn));
        pump_done = true;
      },
      asio::detached);
  asio::co_spawn(io, tunnel_peer(mux, created.frames, payload, res), asio::detached);

  // Returns early once no work is left; the limit turns a deadlock into failed expectations
  // instead of a hanging test.
  io.run_for(std::chrono::seconds(20));

  EXPECT_TRUE(pump_done);
  EXPECT_TRUE(res.got_open_ack);
  EXPECT_TRUE(res.got_fin);
  EXPECT_EQ(res.resets, 0);
  EXPECT_EQ(echoed, payload.size());
  EXPECT_GE(res.windows, 4u);  // 1 MiB needs credit beyond the first window
  EXPECT_TRUE(res.received == payload);
  // The stream leaves the table without a Reset only after this end sent its Fin and also read up
  // to the peer's.
  EXPECT_EQ(mux->open_streams(), 0u);
  mux->shutdown();
}

// Echoes the stream back onto itself through async_read and async_write.
asio::awaitable<void> echo_stream(MuxStream stream, bool& done) {
  // As large as kMaxPayload, so that a full read can leave again as a single Data frame.
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    const std::size_t n = co_await async_read(stream, buf);
    if (n == 0) break;
    // An early return leaves `done` false, and destroying `stream` resets it if it is still open.
    if (!co_await async_write(stream, ByteView(buf.data(), n))) co_return;
  }
  stream.finish();
  done = true;
}

// Several windows' worth through one stream, each side on a strand of its own
// as the runtime spawns tasks, on one thread or several.
TEST(TunnelPump, SeveralMebibytesEchoedThroughAsyncReadAndWrite) {
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    asio::io_context io(threads);
    auto created = Mux::create(true, 256, asio_timers(io.get_executor()));
    auto mux = created.mux;
    Bytes payload(6 << 20);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 151 + (i >> 13));

    auto in = mux->on_frame(make_open(1, TargetId{}));
    ASSERT_TRUE(in);
    bool echo_done = false;
    PeerResult res;
    asio::co_spawn(asio::make_strand(io), echo_stream(MuxStream::accept(std::move(in->stream)), echo_done),
                   asio::detached);
    asio::co_spawn(asio::make_strand(io), tunnel_peer(mux, created.frames, payload, res), asio::detached);

    std::vector<std::thread> pool;
    // Starts at 1 because the test's own thread runs the context too: four threads means three in
    // the pool.
    for (int t = 1; t < threads; ++t) pool.emplace_back([&io] { io.run_for(std::chrono::seconds(60)); });
    io.run_for(std::chrono::seconds(60));
    // The joins must come before the expectations, since pool threads may have written echo_done
    // and res.
    for (auto& t : pool) t.join();

    EXPECT_TRUE(echo_done);
    EXPECT_TRUE(res.got_fin);
    EXPECT_EQ(res.resets, 0);
    EXPECT_EQ(res.received.size(), payload.size());
    EXPECT_TRUE(res.received == payload);
    EXPECT_EQ(mux->open_streams(), 0u);
    mux->shutdown();
  }
}

TEST(TunnelPump, ResetByThePeerEndsThePump) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto at = acceptor.local_endpoint();
  // No timers are given, so a handle released while its stream is open resets it at once, even
  // with the linger mark.
  auto created = Mux::create(true, 256);
  auto mux = created.mux;
  auto in = mux->on_frame(make_open(1, TargetId{}));
  ASSERT_TRUE(in);
  bool pump_done = false;
  tcp::socket held(io);  // the target accepts and then stays silent
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { held = co_await acceptor.async_accept(asio::use_awaitable); },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket conn(io);
        co_await conn.async_connect(at, asio::use_awaitable);
        co_await pump(MuxStream::accept(std::move(in->stream)), std::move(conn));
        pump_done = true;
      },
      asio::detached);
  asio::steady_timer later(io, std::chrono::milliseconds(50));
  later.async_wait([&](auto) {
    // Runs the stream's wakers inside on_frame and queues no Reset in reply, as the peer already
    // knows.
    mux->on_frame(make_reset(1, 2));
    held.close();
  });
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(pump_done);
  EXPECT_EQ(mux->open_streams(), 0u);
}

}  // namespace
}  // namespace kestrune::proto::tunnel
