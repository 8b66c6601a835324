#pragma once
// The tunnel stream multiplexer, device end. The account server opens
// numbered streams over one tunnel socket; each stream has a receive buffer of
// at most 262144 unread bytes and a send window of the same size, refilled by
// the peer's Window grants.
//
// This core has no runtime of its own: every operation is non-blocking and
// thread-safe (one lock over the stream table, never held while a waker runs).
// A caller that must wait registers a one-shot waker (on_readable,
// on_writable, FrameQueue::on_ready); tunnel/pump.hpp turns these into Asio
// awaitables. Outgoing frames go to one queue, read by the tunnel socket's
// writer, so they reach the socket whole and in order.
//
// Handles: a MuxStream owns its stream. Releasing it while the stream is
// still open resets the stream (code 5, or the refusal code), or, with the
// linger mark, 30 s later.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-proto/tunnel/frame.hpp"

namespace kestrune::proto::tunnel {

inline constexpr std::uint32_t kStreamWindow = 262144;
// Consumed bytes are granted back once more than this many have accumulated.
inline constexpr std::uint32_t kGrantThreshold = 65535;
inline constexpr std::chrono::seconds kLinger{30};
// Data frames waiting for the tunnel socket at most; writers wait beyond that,
// so a slow socket slows the streams instead of filling memory.
inline constexpr std::size_t kMaxQueuedData = 64;

// Starts one-shot timers for lingering handles. start() answers false when no
// timer can be started; the stream is then reset at once.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual bool start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
};

class Mux;
namespace detail {
struct StreamState;
}

class MuxStream {
 public:
  MuxStream() = default;
  MuxStream(MuxStream&&) noexcept;
  MuxStream& operator=(MuxStream&&) noexcept;
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;
  ~MuxStream();

  // Sends OpenAck (while the stream is still open) and hands the stream over for use.
  static MuxStream accept(MuxStream incoming);
  // Releases the stream with `code` (1 or 2 in the carrier): a Reset follows.
  static void refuse(MuxStream incoming, std::uint8_t code);

  std::uint32_t id() const;
  explicit operator bool() const { return st_ != nullptr; }

  struct ReadResult {
    std::size_t n = 0;  // bytes copied
    bool end = false;   // the peer's Fin was reached, or the stream is gone
  };
  // Copies buffered stream bytes; {0, false} means nothing yet (wait with on_readable).
  ReadResult try_read(std::span<std::uint8_t> out);
  // Queues one Data frame of up to 16384 bytes within the send window and
  // answers how many bytes it took; 0 means the window is empty or the
  // outgoing queue is full (wait with on_writable). Nothing once the stream is gone or this end sent its Fin.
  std::optional<std::size_t> try_write(ByteView data);
  // As try_write for a frame the caller filled in place: its first 5 bytes
  // are room for the header, up to 16384 payload bytes follow. Taken whole
  // (frame left empty) when the window holds them, so the bytes are not
  // copied again; otherwise as much as the window holds goes out and the
  // rest stays in `frame` behind its header room.
  std::optional<std::size_t> try_write_frame(Bytes& frame);
  // This end sends no more bytes (Fin, once).
  void finish();
  // Resets the stream now and tells the peer.
  void reset(std::uint8_t code);
  // On release, keep the stream 30 s before resetting it.
  void set_linger() { linger_ = true; }

  // The code the stream was reset with, once it has been.
  std::optional<std::uint8_t> reset_code() const;
  // Whether the stream is still in the multiplexer's table.
  bool is_open() const;

  // One-shot wakers, run without the lock; at once when progress is already possible.
  void on_readable(std::function<void()> waker);
  void on_writable(std::function<void()> waker);

 private:
  friend class Mux;
  MuxStream(std::shared_ptr<Mux> mux, std::shared_ptr<detail::StreamState> st);
  void release();

  std::shared_ptr<Mux> mux_;
  std::shared_ptr<detail::StreamState> st_;
  std::uint8_t code_ = kResetLocal;
  bool linger_ = false;
};

struct IncomingStream {
  MuxStream stream;
  TargetId target{};
};

// The receiving end of the outgoing frame queue.
class FrameQueue {
 public:
  FrameQueue() = default;
  // The next frame to send, or nothing when the queue is empty for now.
  std::optional<Bytes> try_pop();
  // True once the multiplexer shut down: no frame will come any more.
  bool ended() const;
  // One-shot waker for a frame or the end.
  void on_ready(std::function<void()> waker);

 private:
  friend class Mux;
  explicit FrameQueue(std::shared_ptr<Mux> mux) : mux_(std::move(mux)) {}
  std::shared_ptr<Mux> mux_;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  struct Created {
    std::shared_ptr<Mux> mux;
    FrameQueue frames;
  };
  // The carrier creates it accepting opens, with a limit of 256 streams.
  static Created create(bool accept_opens, std::size_t stream_limit, std::shared_ptr<Timers> timers = nullptr);

  // Applies one received message; answers the new stream and its target
  // identifier when it was an accepted Open. Malformed frames and frames for
  // unknown streams are ignored.
  std::optional<IncomingStream> on_frame(ByteView message);
  // The tunnel socket closed: further Opens are ignored and every stream ends
  // with code 0, nothing sent.
  void shutdown();

  std::size_t open_streams() const;

  struct Private;  // construction key
  Mux(Private, bool accept_opens, std::size_t stream_limit, std::shared_ptr<Timers> timers);

 private:
  friend class MuxStream;
  friend class FrameQueue;
  using Wakers = std::vector<std::function<void()>>;
  using StatePtr = std::shared_ptr<detail::StreamState>;

  void push_locked(Bytes frame, Wakers& wake);
  void reset_locked(const StatePtr& st, std::uint8_t code, bool tell, Wakers& wake);
  void remove_if_done_locked(const StatePtr& st);
  void release(const StatePtr& st, std::uint8_t code, bool linger);
  static void run(Wakers& wake);

  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, StatePtr> table_;
  const bool accept_opens_;
  const std::size_t limit_;
  bool closing_ = false;
  std::deque<Bytes> out_;
  std::size_t queued_data_ = 0;
  // Writers waiting for room in the queue, first come first woken; each stream once.
  std::deque<std::weak_ptr<detail::StreamState>> room_waiters_;
  std::function<void()> out_waker_;
  std::shared_ptr<Timers> timers_;
};

}  // namespace kestrune::proto::tunnel
