#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kestrune-core/forward/pipes.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/service/wire/term_fwd_msgs.hpp"
#include "forward_harness.hpp"

namespace kestrune::core::forward {
namespace {

using boost::asio::ip::tcp;
using service::wire::DataMsg;
using service::wire::kStreamSegmentMaxBytes;
using testing::CountingStream;
using testing::ForwardHarness;
using testing::StreamCounters;
using testing::TargetServer;
using namespace std::chrono_literals;
namespace wire = service::wire;
using Ev = ForwardAccessEvent;

constexpr std::uint64_t kMiB = 1'048'576;

// A channel over a real loopback connection, pumped by the test as the
// forward task would; the peer is the test itself.
struct PipedChannel {
  explicit PipedChannel(bool confirmed) {
    counted = std::make_shared<CountingStream>(pair.forwarded, counters);
    channel.confirmed = confirmed;
    channel.pipes = open_pipes(counted, wake);
    pair.forwarded.reset();
  }
  ~PipedChannel() {
    ::shutdown(pair.app.native_handle(), SHUT_RDWR);
    if (app_thread.joinable()) app_thread.join();
    abort_channel(channel, "test over", now);
  }

  // Pumps as the forward task does, the peer answering nothing; data the
  // stream sends is counted and dropped.
  void pump() {
    pump_channel(channel, now);
    for (auto& out : channel.stream.on_timer(now)) {
      if (const auto* d = std::get_if<output::Data>(&out)) data_sent += d->data.size();
    }
  }
  // Pumps until the bytes read from the local connection stop changing for `still` of real time.
  void pump_until_still(std::chrono::milliseconds still = 300ms) {
    std::uint64_t seen = counters->read;
    auto since = std::chrono::steady_clock::now();
    const auto until = since + 20s;
    while (std::chrono::steady_clock::now() < until) {
      pump();
      std::this_thread::sleep_for(1ms);
      if (counters->read != seen) {
        seen = counters->read;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= still) {
        return;
      }
    }
    ADD_FAILURE() << "the reader never stopped";
  }

  int app() { return pair.app.native_handle(); }

  std::shared_ptr<StreamCounters> counters = std::make_shared<StreamCounters>();
  std::shared_ptr<runtime::Notify> wake = std::make_shared<runtime::Notify>();
  testing::LocalPair pair = testing::make_local_pair();
  std::shared_ptr<CountingStream> counted;
  ForwardChannel channel{.stream = ReliableStream::make(0, kForwardStream, true)};
  std::uint64_t now = 0;
  std::uint64_t data_sent = 0;
  std::thread app_thread;
};

TEST(ForwardPipes, AFullSendQueueStopsTheReaderAfterFourWaitingChunks) {
  // Outlives the channel, whose end joins the application still sending it.
  const Bytes big = testing::random_bytes(5 * kMiB, 1);
  PipedChannel p(true);
  p.app_thread = std::thread([&] { (void)testing::write_all(p.app(), big); });
  p.pump_until_still();

  const std::uint64_t read = p.counters->read;
  const ReliableStream& s = p.channel.stream;
  EXPECT_EQ(s.send_queue_bytes(), kMiB);
  EXPECT_EQ(p.channel.pipes->reader_rx.size(), kReaderQueueChunks);
  EXPECT_FALSE(p.channel.pending_chunk.empty());
  EXPECT_LE(p.data_sent, s.in_flight_count() * kStreamSegmentMaxBytes);
  // Besides the stream and the pending rest: the four queued chunks and the
  // one the reader holds while it waits for room.
  const std::uint64_t accounted = s.send_queue_bytes() + p.data_sent + p.channel.pending_chunk.size();
  ASSERT_GT(read, accounted);
  EXPECT_LE(read - accounted, (kReaderQueueChunks + 1) * kReadChunkBytes);
  EXPECT_GE(read - accounted, kReaderQueueChunks + 1);
  EXPECT_LT(read, big.size());

  // It stays at that mark while nothing is acknowledged.
  for (int i = 0; i < 200; ++i) {
    p.pump();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(p.counters->read, read);
}

TEST(ForwardPipes, ThePeersCloseStopsForwardingAndShutsTheLocalWriteSideAfterTheQueuedOutput) {
  // Outlives the channel, whose end joins the application still sending it.
  const Bytes big = testing::random_bytes(4 * kMiB, 2);
  PipedChannel p(true);
  p.app_thread = std::thread([&] { (void)testing::write_all(p.app(), big); });
  ASSERT_TRUE(testing::eventually([&] {
    p.pump();
    return p.channel.stream.send_queue_bytes() > 0;
  }));

  const std::string last_words = "hello";
  p.channel.stream.on_data(0, segment::Data{Bytes(last_words.begin(), last_words.end())}, p.now);
  p.channel.stream.on_data(1, segment::Close{"bye"}, p.now);
  p.pump();
  EXPECT_TRUE(p.channel.closing);
  EXPECT_FALSE(p.channel.pipes->writer_tx);
  // The stream answers with its own close; nothing more is taken from the local side.
  EXPECT_TRUE(p.channel.stream.close_to_send().has_value());
  const std::uint64_t held = p.channel.stream.send_queue_bytes() + p.data_sent;
  const testing::ReadEnd got = testing::read_to_end(p.app());
  for (int i = 0; i < 100; ++i) p.pump();
  EXPECT_EQ(p.channel.stream.send_queue_bytes() + p.data_sent, held);
  EXPECT_EQ(as_text(got.bytes), last_words);
  EXPECT_TRUE(got.clean_end);
}

TEST(ForwardPipes, BeforeThePeerConfirmsLocalBytesStayInTheReaderQueue) {
  PipedChannel p(false);
  const std::string early = "early bytes";
  ASSERT_TRUE(testing::write_all(p.app(), as_bytes(early)));
  ASSERT_TRUE(testing::eventually([&] {
    p.pump();
    return p.channel.pipes->reader_rx.size() == 1;
  }));
  for (int i = 0; i < 20; ++i) p.pump();
  EXPECT_EQ(p.channel.stream.send_queue_bytes(), 0u);
  EXPECT_EQ(p.data_sent, 0u);

  p.channel.confirmed = true;
  p.pump();
  EXPECT_EQ(p.data_sent, early.size());
  EXPECT_EQ(p.channel.pipes->reader_rx.size(), 0u);
}

TEST(ForwardPipes, AfterAnAbortReceivedBytesAreDroppedAndCountedConsumed) {
  PipedChannel p(true);
  abort_channel(p.channel, "gone", p.now);
  EXPECT_FALSE(p.channel.pipes);
  EXPECT_EQ(p.channel.local_reason, "gone");
  p.channel.stream.on_data(0, segment::Data{Bytes(500, 7)}, p.now);
  p.pump();
  EXPECT_EQ(p.channel.stream.recv_buffer_bytes(), 0u);
  EXPECT_EQ(p.channel.stream.consumer_pending(), 0u);
  // Aborted: the local application's connection is closed.
  EXPECT_TRUE(testing::read_to_end(p.app()).bytes.empty());
}

TEST(ForwardPipes, ALocalWriteErrorEndsTheChannelClosedBothWays) {
  TargetServer echo(TargetServer::echo);
  auto counters = std::make_shared<StreamCounters>();
  ForwardHarness h({}, [&, target = echo.endpoint()](std::string) -> runtime::Task<ConnectOutcome> {
    auto connecting = testing::connect_to(target);
    auto outcome = co_await std::move(connecting);
    if (!outcome) co_return outcome;
    co_return std::make_shared<CountingStream>(std::move(outcome).value(), counters, true);
  });
  h.start_ticking();
  auto app = h.open_local("echo");
  const std::string word = "ping";
  ASSERT_TRUE(testing::write_all(app.native_handle(), as_bytes(word)));
  ASSERT_TRUE(testing::eventually([&] { return h.host_events().size() == 2 && h.client_events().size() == 2; }));
  const Ev closed{Ev::Close{std::string(kReasonClosed), 1}};
  EXPECT_EQ(h.host_events().back(), closed);
  EXPECT_EQ(h.client_events().back(), closed);
  bool close_sent = false;
  for (const auto& c : testing::only<wire::FwdClose>(h.sent_by_host())) {
    close_sent = close_sent || (c.id == 1 && c.seq != wire::kCloseImmediately && c.reason == kReasonClosed);
  }
  EXPECT_TRUE(close_sent);
  EXPECT_TRUE(testing::read_to_end(app.native_handle()).clean_end);
}


// Ready bytes are taken without a wait; where the socket would block, the
// stream waits. A single-threaded context shows both waits: a read before
// any byte came, and a write far beyond the socket buffers to a peer that
// has not read yet; then everything arrives in order.
TEST(ForwardPipes, TheTcpStreamWaitsWhereTheSocketWouldBlockAndLosesNothing) {
  boost::asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket app(ctx);
  app.connect(acceptor.local_endpoint());
  testing::limit_io_time(app.native_handle());
  tcp::socket accepted(ctx);
  acceptor.accept(accepted);
  // Small buffers, so that the write below must wait whatever the system's defaults.
  app.set_option(boost::asio::socket_base::receive_buffer_size(65'536));
  accepted.set_option(boost::asio::socket_base::send_buffer_size(65'536));
  auto stream = tcp_byte_stream(std::move(accepted));
  // The context must not stop between the steps for want of work.
  auto busy = boost::asio::make_work_guard(ctx);
  const auto run_until = [&](const auto& done) {
    while (!done() && ctx.run_one_for(30s) != 0) {
    }
  };

  std::array<std::uint8_t, 64> got{};
  std::optional<Result<std::size_t, std::error_code>> read;
  boost::asio::co_spawn(
      stream->executor(), [&]() -> runtime::Task<> { read = co_await stream->read_some(got); }, boost::asio::detached);
  ctx.poll();
  EXPECT_FALSE(read.has_value());
  const std::string word = "ping";
  ASSERT_TRUE(testing::write_all(app.native_handle(), as_bytes(word)));
  run_until([&] { return read.has_value(); });
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(read->value())), word);

  Bytes big(8 * kMiB);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + i / 4093);
  std::optional<Result<Unit, std::error_code>> wrote;
  boost::asio::co_spawn(
      stream->executor(), [&]() -> runtime::Task<> { wrote = co_await stream->write_all(big); }, boost::asio::detached);
  ctx.poll();
  EXPECT_FALSE(wrote.has_value());
  Bytes arrived(big.size());
  std::thread peer([&] {
    boost::system::error_code ec;
    boost::asio::read(app, boost::asio::buffer(arrived), ec);
  });
  run_until([&] { return wrote.has_value(); });
  peer.join();
  ASSERT_TRUE(wrote && *wrote);
  EXPECT_TRUE(arrived == big);
}

// The task's own writes: nothing off the stream's strand, what the socket
// takes on it, nothing once the peer's buffers are full, and every byte in
// order with the waiting write that follows.
TEST(ForwardPipes, TheTcpStreamWritesInLineOnlyOnItsStrandAndOnlyWhatTheSocketTakes) {
  boost::asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket app(ctx);
  app.connect(acceptor.local_endpoint());
  testing::limit_io_time(app.native_handle());
  tcp::socket accepted(ctx);
  acceptor.accept(accepted);
  app.set_option(boost::asio::socket_base::receive_buffer_size(65'536));
  accepted.set_option(boost::asio::socket_base::send_buffer_size(65'536));
  auto stream = tcp_byte_stream(std::move(accepted));
  auto busy = boost::asio::make_work_guard(ctx);

  Bytes big(8 * kMiB);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 29 + i / 3001);
  EXPECT_FALSE(stream->try_write_some(big).has_value());

  std::size_t taken = 0;
  bool refused_when_full = false;
  boost::asio::post(stream->executor(), [&] {
    while (taken < big.size()) {
      const auto wrote = stream->try_write_some(ByteView(big).subspan(taken));
      if (!wrote) {
        refused_when_full = true;
        return;
      }
      ASSERT_TRUE(*wrote);
      ASSERT_GT(wrote->value(), 0u);
      taken += wrote->value();
    }
  });
  while (ctx.poll_one() != 0) {
  }
  EXPECT_TRUE(refused_when_full);
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, big.size());

  std::optional<Result<Unit, std::error_code>> wrote;
  boost::asio::co_spawn(
      stream->executor(),
      [&]() -> runtime::Task<> { wrote = co_await stream->write_all(ByteView(big).subspan(taken)); },
      boost::asio::detached);
  Bytes arrived(big.size());
  std::thread peer([&] {
    boost::system::error_code ec;
    boost::asio::read(app, boost::asio::buffer(arrived), ec);
  });
  while (!wrote && ctx.run_one_for(30s) != 0) {
  }
  peer.join();
  ASSERT_TRUE(wrote && *wrote);
  EXPECT_TRUE(arrived == big);

  // A peer that is gone fails the write, without waiting.
  app.close();
  std::optional<Result<std::size_t, std::error_code>> failed;
  boost::asio::post(stream->executor(), [&] {
    for (int i = 0; i < 1000 && !(failed && !*failed); ++i) failed = stream->try_write_some(big);
  });
  while (ctx.poll_one() != 0) {
  }
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);
}

}  // namespace
}  // namespace kestrune::core::forward
