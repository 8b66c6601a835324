/*
 * Carries bytes between a local connection and a forwarded channel. Two coroutines per connection
 * run on the stream's strand: the reader fills a bounded queue from the local side, and the writer
 * empties another queue into it. The owning task calls pump_channel, which moves queued chunks
 * into the channel's stream, hands received bytes to the local side and reports as consumed what
 * has gone out. Atomics carry the writer's progress and failure back, and a shared Notify wakes
 * the task. A channel winds down through start_closing, either after an orderly end or through
 * abort_channel.
 */
#include "kestrune-core/forward/pipes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <tuple>
#include <utility>

namespace kestrune::core::forward {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The writer's progress is counted at least this often.
constexpr std::size_t kWriterPieceBytes = 65'536;

class TcpByteStream final : public ByteStream {
 public:
  // The strand is fixed when a socket is built, so the native handle is released from s and
  // assigned to a new socket on the strand. If a step before the assign fails, socket_ simply
  // stays closed.
  TcpByteStream(tcp::socket s, runtime::Executor strand) : strand_(std::move(strand)), socket_(strand_) {
    if (!s.is_open()) return;
    boost::system::error_code ec;
    const auto protocol = s.local_endpoint(ec).protocol();
    if (ec) return;
    const auto handle = s.release(ec);
    if (ec) return;
    socket_.assign(protocol, handle, ec);
    // Asynchronous operations ignore this; the in-line reads and writes need it.
    if (!ec) socket_.non_blocking(true, ec);
  }

  runtime::Executor executor() const override { return strand_; }

  // A result of 0 means the end of the stream, so out must not be empty: a zero-length read also
  // gives 0 and would look like the end.
  runtime::Task<Result<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> out) override {
    // Bytes already there are taken at once: an asynchronous read would hand
    // them over through the pool, a wake-up of another thread per read.
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                         asio::as_tuple(asio::use_awaitable));
    }
    if (n != 0) co_return n;
    if (!ec || ec == asio::error::eof) co_return std::size_t{0};
    co_return err(std::error_code(ec));
  }

  // Three answers: nullopt when nothing can be read now, 0 at the end of the stream, otherwise a
  // count or an error.
  std::optional<Result<std::size_t, std::error_code>> try_read_some(std::span<std::uint8_t> out) override {
    if (!socket_.non_blocking()) return std::nullopt;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(out.data(), out.size()), ec);
    if (n != 0) return Result<std::size_t, std::error_code>(n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (!ec || ec == asio::error::eof) return Result<std::size_t, std::error_code>(std::size_t{0});
    return Result<std::size_t, std::error_code>(err(std::error_code(ec)));
  }

  runtime::Task<Result<Unit, std::error_code>> write_all(ByteView bytes) override {
    while (!bytes.empty()) {
      // As for reads: what the socket takes now needs no round through the pool.
      boost::system::error_code ec;
      std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::tie(ec, n) = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                            asio::as_tuple(asio::use_awaitable));
      }
      if (ec) co_return err(std::error_code(ec));
      // Without progress the loop would spin forever on the same bytes, so a write of 0 counts as
      // an error.
      if (n == 0) co_return err(std::make_error_code(std::errc::io_error));
      bytes = bytes.subspan(n);
    }
    co_return Unit{};
  }

  // May take only part of bytes. Off the strand it answers nullopt, since the writer's coroutine
  // may be using the socket there at the same time.
  std::optional<Result<std::size_t, std::error_code>> try_write_some(ByteView bytes) override {
    if (!on_own_strand() || !socket_.non_blocking() || bytes.empty()) return std::nullopt;
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec) return Result<std::size_t, std::error_code>(err(std::error_code(ec)));
    return Result<std::size_t, std::error_code>(n);
  }

  runtime::Task<Result<Unit, std::error_code>> shutdown_send() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return err(std::error_code(ec));
    co_return Unit{};
  }

  // Operations still pending on the socket complete with an error, which is how a waiting reader
  // or writer gets to end.
  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  // Recognises the two strand types that serial_executor lets through or makes. With any other
  // executor the answer is false, and all writing is left to the writer task.
  bool on_own_strand() const {
    if (const auto* st = strand_.target<asio::strand<runtime::Executor>>()) return st->running_in_this_thread();
    if (const auto* st = strand_.target<asio::strand<asio::io_context::executor_type>>()) return st->running_in_this_thread();
    return false;
  }

  // Must stay declared before socket_, which is constructed from it.
  runtime::Executor strand_;
  tcp::socket socket_;
};

// Marks the task ended once its frame, and the stream it holds, are gone.
runtime::Task<> tracked(runtime::Task<> body, std::shared_ptr<std::atomic<bool>> done) {
  // The store sits in a destructor so that it also happens when body throws or the coroutine is
  // destroyed early.
  struct Mark {
    std::shared_ptr<std::atomic<bool>> done;
    ~Mark() { done->store(true, std::memory_order_release); }
  } mark{std::move(done)};
  co_await std::move(body);
}

// Posted rather than called, so the socket is touched only on its strand; the captured pointer
// keeps the stream alive until then.
void close_on_strand(const std::shared_ptr<ByteStream>& stream) {
  asio::post(stream->executor(), [stream] { stream->close(); });
}

// Repeated calls keep the first time, so later pumps do not push closing_since forward.
void start_closing(ForwardChannel& channel, std::uint64_t now) {
  if (channel.closing) return;
  channel.closing = true;
  channel.closing_since = now;
}

// While the writer holds nothing, the task writes what the local side takes
// now itself (on the stream's strand only; ByteStream::try_write_some says
// no elsewhere). Answers how many bytes went out; a failed write is flagged
// as the writer flags its own.
std::size_t write_directly(ForwardChannel& channel, ByteView bytes) {
  ConnectionPipes& pipes = *channel.pipes;
  // Equal totals mean the writer has nothing queued or in progress. With handed at 5000 and
  // written at 3000, 2000 older bytes are still waiting, and a direct write would overtake them.
  if (!pipes.writer_tx || pipes.written->load(std::memory_order_acquire) != channel.handed) return 0;
  const std::shared_ptr<ByteStream> local = pipes.local.lock();
  if (!local) return 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto wrote = local->try_write_some(bytes.subspan(done));
    if (!wrote) break;
    if (!*wrote || wrote->value() == 0) {
      pipes.write_failed->store(true, std::memory_order_release);
      break;
    }
    done += wrote->value();
  }
  return done;
}

// Without a local writer the bytes go nowhere, yet the peer's window reopens.
void drop_received(ForwardChannel& channel, std::uint64_t now) {
  const Bytes dropped = channel.stream.take_received();
  if (!dropped.empty()) channel.stream.consumed(dropped.size(), now);
}

}  // namespace

// Reusing a strand keeps new work serial with what its owner already runs on it.
runtime::Executor serial_executor(const runtime::Executor& ex) {
  if (ex.target<asio::strand<runtime::Executor>>() != nullptr ||
      ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    return ex;
  }
  return asio::make_strand(ex);
}

void spawn_on_strand(const runtime::Executor& strand, runtime::Task<> task, std::string_view name) {
  asio::co_spawn(strand, std::move(task),
                 [n = std::string(name)](std::exception_ptr e) { runtime::detail::report_task_end(e, n); });
}

std::shared_ptr<ByteStream> tcp_byte_stream(tcp::socket socket) {
  // Taken before the socket is moved from in the next statement.
  runtime::Executor strand = serial_executor(socket.get_executor());
  return std::make_shared<TcpByteStream>(std::move(socket), std::move(strand));
}

std::shared_ptr<ByteStream> tcp_byte_stream(tcp::socket socket, runtime::Executor strand) {
  return std::make_shared<TcpByteStream>(std::move(socket), std::move(strand));
}

// Closes the stream instead of cancelling the coroutine. Reader and writer share one stream, so
// aborting either one affects both.
void PipeTask::abort() const {
  if (auto s = stream_.lock()) close_on_strand(s);
}

ConnectionPipes open_pipes(std::shared_ptr<ByteStream> stream, std::shared_ptr<runtime::Notify> wake) {
  // The bounded queue makes the reader stop reading when the channel is slow. The writer's queue
  // needs no bound of its own, because bytes queued there are reported as consumed only once
  // written.
  auto [reader_tx, reader_rx] = runtime::make_channel<Bytes>(kReaderQueueChunks);
  auto [writer_tx, writer_rx] = runtime::make_unbounded_channel<Bytes>();
  ConnectionPipes pipes;
  pipes.reader_rx = std::move(reader_rx);
  pipes.written = std::make_shared<std::atomic<std::uint64_t>>(0);
  pipes.write_failed = std::make_shared<std::atomic<bool>>(false);
  pipes.writer_tx = std::move(writer_tx);

  auto reader_done = std::make_shared<std::atomic<bool>>(false);
  auto writer_done = std::make_shared<std::atomic<bool>>(false);
  pipes.reader = PipeTask(stream, reader_done);
  pipes.writer = PipeTask(stream, writer_done);
  pipes.local = stream;
  // Read here because the stream is moved into the writer task below.
  const runtime::Executor ex = stream->executor();
  spawn_on_strand(ex, tracked(reader_task(stream, std::move(reader_tx), wake), std::move(reader_done)),
                  "forward reader");
  spawn_on_strand(ex,
                 tracked(writer_task(std::move(stream), std::move(writer_rx), pipes.written, pipes.write_failed,
                                     std::move(wake)),
                         std::move(writer_done)),
                 "forward writer");
  return pipes;
}

runtime::Task<> reader_task(std::shared_ptr<ByteStream> stream, runtime::Sender<Bytes> chunks,
                            std::shared_ptr<runtime::Notify> wake) {
  for (;;) {
    Bytes chunk(kReadChunkBytes);
    auto reading = stream->read_some(chunk);
    const auto got = co_await std::move(reading);
    // A read error ends the local stream just as its end does.
    if (!got || got.value() == 0) break;
    chunk.resize(got.value());
    auto sending = chunks.send(std::move(chunk));
    const bool sent = co_await std::move(sending);
    if (!sent) break;
    wake->notify_one();
  }
  // The sender must go before the wake-up. The other way round, the task could wake, find the
  // queue empty but not yet drained, and never be told about the end.
  chunks = runtime::Sender<Bytes>();
  wake->notify_one();
}

runtime::Task<> writer_task(std::shared_ptr<ByteStream> stream, runtime::Receiver<Bytes> chunks,
                            std::shared_ptr<std::atomic<std::uint64_t>> written,
                            std::shared_ptr<std::atomic<bool>> write_failed, std::shared_ptr<runtime::Notify> wake) {
  for (;;) {
    auto receiving = chunks.receive();
    std::optional<Bytes> chunk = co_await std::move(receiving);
    if (!chunk) break;
    // Progress is counted piece by piece: the peer's window reopens while a
    // large hand-over is still on its way out.
    for (ByteView rest(*chunk); !rest.empty();) {
      // A chunk of 150,000 bytes goes out as 65,536, 65,536 and 18,928, with a count and a wake-up
      // after each.
      const ByteView piece = rest.first(std::min(rest.size(), kWriterPieceBytes));
      auto writing = stream->write_all(piece);
      const auto wrote = co_await std::move(writing);
      if (!wrote) {
        // Flag first, then wake, so the woken task finds it set.
        write_failed->store(true, std::memory_order_release);
        wake->notify_one();
        co_return;
      }
      written->fetch_add(piece.size(), std::memory_order_release);
      wake->notify_one();
      rest = rest.subspan(piece.size());
    }
  }
  // Everything queued is out: the local peer may now read the end.
  auto shutting = stream->shutdown_send();
  (void)co_await std::move(shutting);
}

void pump_channel(ForwardChannel& channel, std::uint64_t now) {
  if (!channel.pipes) {
    drop_received(channel, now);
    return;
  }
  ConnectionPipes& pipes = *channel.pipes;

  // Until the channel is confirmed, local bytes stay in the reader's queue, and the reader waits
  // once it is full.
  if (channel.confirmed) {
    bool reader_ended = false;
    for (;;) {
      if (channel.pending_chunk.empty()) {
        auto next = pipes.reader_rx.try_receive();
        if (!next) {
          // An empty queue and a finished one both give nothing above; drained tells them apart.
          reader_ended = pipes.reader_rx.drained();
          break;
        }
        channel.pending_chunk = std::move(*next);
      }
      // May take only a prefix. If 4,000 of 10,000 bytes are taken, the other 6,000 stay in
      // pending_chunk and go first at the next pump, which keeps the order.
      const std::size_t taken = channel.stream.offer(channel.pending_chunk);
      channel.pending_chunk.erase(channel.pending_chunk.begin(),
                                  channel.pending_chunk.begin() + static_cast<std::ptrdiff_t>(taken));
      // The send queue is full, or closed: the rest waits, and so does the reader.
      if (!channel.pending_chunk.empty()) break;
    }
    // Set only when pending_chunk is empty, so the close is queued behind all the local data.
    if (reader_ended) {
      channel.stream.queue_close(std::string(kReasonClosed));
      start_closing(channel, now);
    }
  }

  Bytes received = channel.stream.take_received();
  if (!received.empty()) {
    const std::size_t direct = write_directly(channel, received);
    // Direct bytes are reported here and left out of handed and written, which count the writer's
    // bytes alone.
    if (direct != 0) channel.stream.consumed(direct, now);
    if (direct < received.size() && !pipes.write_failed->load(std::memory_order_acquire)) {
      if (direct != 0) received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(direct));
      // Saved because the move below empties received.
      const std::size_t n = received.size();
      const bool queued = pipes.writer_tx && pipes.writer_tx.try_send(std::move(received)) == runtime::TrySend::Sent;
      if (queued) {
        channel.handed += n;
      } else {
        // Bytes no writer will take count as consumed, so the window never sticks.
        channel.stream.consumed(n, now);
      }
    }
  }

  const std::uint64_t written = pipes.written->load(std::memory_order_acquire);
  // Both are running totals, so the difference is what is new: 131,072 written with 65,536 seen
  // reports 65,536.
  if (written > channel.written_seen) {
    channel.stream.consumed(written - channel.written_seen, now);
    channel.written_seen = written;
  }

  // Comes after the hand-over above, so the last received bytes are queued before the writer sees
  // its end. Clearing writer_tx also makes this step run once.
  if (channel.stream.close_received() && pipes.writer_tx) {
    // The writer writes what it holds, then shuts the local write side.
    pipes.writer_tx = runtime::Sender<Bytes>();
    start_closing(channel, now);
  }

  // Must stay last: abort_channel resets channel.pipes, and the pipes reference dangles
  // afterwards.
  if (pipes.write_failed->load(std::memory_order_acquire)) abort_channel(channel, std::string(kReasonClosed), now);
}

void abort_channel(ForwardChannel& channel, std::string reason, std::uint64_t now) {
  channel.stream.queue_close(reason);
  if (channel.pipes) {
    // The handles live in pipes, so both aborts come before the reset. The reset then drops the
    // queue ends, which releases a task waiting on a queue rather than on the socket.
    channel.pipes->reader.abort();
    channel.pipes->writer.abort();
    channel.pipes.reset();
  }
  channel.pending_chunk = Bytes();
  // The first reason is kept, so a later abort does not replace it.
  if (!channel.local_reason) channel.local_reason = std::move(reason);
  start_closing(channel, now);
}

}  // namespace kestrune::core::forward
