#pragma once
// One forwarded connection: the channel record of the forward task and the
// two small tasks that move bytes between its local connection and the task.
// The reader and the writer touch only the local connection, their queues,
// two atomics and the task's wake-up; the channel and its stream belong to
// the forward task alone.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/forward/reliable_stream.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/notify.hpp"

namespace kestrune::core::forward {

inline constexpr std::size_t kReadChunkBytes = 32'768;
inline constexpr std::size_t kReaderQueueChunks = 4;
inline constexpr std::string_view kReasonClosed = "closed";

// A local full-duplex byte stream (a TCP connection, or a TLS one to a
// host's target). Every call is made on executor(), a strand: one read and
// one write may be outstanding at once, and close() is posted there too.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual runtime::Executor executor() const = 0;
  // Some bytes into `out`; 0 at end of stream.
  virtual runtime::Task<Result<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> out) = 0;
  // Bytes that are already there, without waiting: nothing when none are (or
  // the stream cannot tell), 0 at end of stream. A copy loop saves a hand-off
  // through the executor per read while the peer keeps up.
  virtual std::optional<Result<std::size_t, std::error_code>> try_read_some(std::span<std::uint8_t> out) {
    (void)out;
    return std::nullopt;
  }
  // Every byte, or an error; a write that takes nothing is an error.
  virtual runtime::Task<Result<Unit, std::error_code>> write_all(ByteView bytes) = 0;
  // What the stream takes now, without waiting: nothing when it takes none
  // (or cannot tell, or the caller is not on executor()'s thread of control).
  // Only while no write_all is under way. Lets the forward task write at once
  // what its writer would write only after the task's next suspension, so the
  // acknowledgement it builds next already counts those bytes as consumed.
  virtual std::optional<Result<std::size_t, std::error_code>> try_write_some(ByteView bytes) {
    (void)bytes;
    return std::nullopt;
  }
  // The peer reads end of stream; reading goes on.
  virtual runtime::Task<Result<Unit, std::error_code>> shutdown_send() = 0;
  // At once, without flushing; pending reads and writes fail.
  virtual void close() = 0;
};

// `ex` itself when it already is a strand, else a new strand over it. One
// forward's tasks share one strand; each strand nested in another would add
// one more hand-over through the pool to every wake-up.
runtime::Executor serial_executor(const runtime::Executor& ex);
// Runs a task detached on `strand` as it is (runtime::spawn would nest a new
// strand in it); how it ended is reported as runtime::spawn reports it.
void spawn_on_strand(const runtime::Executor& strand, runtime::Task<> task, std::string_view name);

// A connected TCP socket as a byte stream, on serial_executor() of its executor.
std::shared_ptr<ByteStream> tcp_byte_stream(boost::asio::ip::tcp::socket socket);
// The same on `strand`, one the caller shares with the work the stream feeds.
std::shared_ptr<ByteStream> tcp_byte_stream(boost::asio::ip::tcp::socket socket, runtime::Executor strand);

// The handle of a reader or writer task. Aborting closes the local
// connection under it, which ends whatever it waits for.
class PipeTask {
 public:
  PipeTask() = default;
  PipeTask(std::weak_ptr<ByteStream> stream, std::shared_ptr<const std::atomic<bool>> done)
      : stream_(std::move(stream)), done_(std::move(done)) {}
  void abort() const;
  bool finished() const { return !done_ || done_->load(std::memory_order_acquire); }

 private:
  std::weak_ptr<ByteStream> stream_;
  std::shared_ptr<const std::atomic<bool>> done_;
};

// The handles of one local connection.
struct ConnectionPipes {
  runtime::Receiver<Bytes> reader_rx;  // at most kReaderQueueChunks chunks
  std::shared_ptr<std::atomic<std::uint64_t>> written;
  std::shared_ptr<std::atomic<bool>> write_failed;
  PipeTask reader;
  PipeTask writer;
  runtime::Sender<Bytes> writer_tx;  // unbounded; empty once dropped
  // For the task's own writes while the writer holds nothing (try_write_some).
  std::weak_ptr<ByteStream> local;
};

struct ForwardChannel {
  ReliableStream stream;
  bool closing = false;
  std::uint64_t closing_since = 0;
  Bytes pending_chunk;
  std::string service;
  std::optional<std::string> local_reason;
  std::optional<ConnectionPipes> pipes;
  std::uint64_t written_seen = 0;
  // Bytes given to the writer; once its written counter reaches this, it holds none.
  std::uint64_t handed = 0;
  std::uint64_t opened_at = 0;
  std::uint64_t last_open_sent = 0;
  bool confirmed = false;
};

// Starts the reader and the writer on the stream's strand.
ConnectionPipes open_pipes(std::shared_ptr<ByteStream> stream, std::shared_ptr<runtime::Notify> wake);

runtime::Task<> reader_task(std::shared_ptr<ByteStream> stream, runtime::Sender<Bytes> chunks,
                            std::shared_ptr<runtime::Notify> wake);
runtime::Task<> writer_task(std::shared_ptr<ByteStream> stream, runtime::Receiver<Bytes> chunks,
                            std::shared_ptr<std::atomic<std::uint64_t>> written,
                            std::shared_ptr<std::atomic<bool>> write_failed, std::shared_ptr<runtime::Notify> wake);

// One step of moving bytes both ways; run for every channel on every loop.
void pump_channel(ForwardChannel& channel, std::uint64_t now);
// Ends the local side: the close with `reason` is queued (an earlier one
// wins) after what the stream already holds.
void abort_channel(ForwardChannel& channel, std::string reason, std::uint64_t now);

}  // namespace kestrune::core::forward
