/*
 * Carries many byte streams over one queue of outgoing frames, with credit in both directions.
 * on_frame routes a received message to its stream's state, where try_read picks the bytes up and
 * grants credit back; the write calls spend the send window and queue Data for
 * FrameQueue::try_pop. One mutex guards the table, the queue and every stream's state. Code
 * holding it only collects wakers, and runs them after unlocking.
 */
#include "kestrune-proto/tunnel/mux.hpp"

#include <algorithm>
#include <cstring>

#include "common/byte_order.hpp"

namespace kestrune::proto::tunnel {

namespace detail {

// Shared by the table and the MuxStream handle, so it outlives removal from the table. Apart from
// the constant id, its fields are used only under Mux::mu_.
struct StreamState {
  explicit StreamState(std::uint32_t stream_id) : id(stream_id) {}
  const std::uint32_t id;
  bool in_table = true;
  std::optional<std::uint8_t> reset;

  // Peer to local side.
  std::deque<Bytes> chunks;
  std::size_t front_offset = 0;  // bytes of chunks.front() already read
  // Covers unread bytes as well as those counted in `consumed`, so it mirrors the credit the peer
  // has used.
  std::uint64_t held = 0;        // received and not yet granted back
  std::uint64_t consumed = 0;    // read and not yet granted back
  bool peer_fin = false;
  // Set when try_read reports the end, which can be long after peer_fin if chunks were still
  // unread.
  bool peer_fin_delivered = false;

  // Local side to peer.
  std::uint32_t send_window = kStreamWindow;
  bool fin_sent = false;
  bool room_waiting = false;  // in the multiplexer's room_waiters_

  std::function<void()> read_waker;
  std::function<void()> write_waker;
};

}  // namespace detail

namespace {

// The slot is cleared explicitly because a moved-from std::function is left in an unspecified
// state, and a waker must run only once.
void take_waker(std::function<void()>& slot, std::vector<std::function<void()>>& wake) {
  if (slot) {
    wake.push_back(std::move(slot));
    slot = nullptr;
  }
}

}  // namespace

struct Mux::Private {};

Mux::Mux(Private, bool accept_opens, std::size_t stream_limit, std::shared_ptr<Timers> timers)
    : accept_opens_(accept_opens), limit_(stream_limit), timers_(std::move(timers)) {}

Mux::Created Mux::create(bool accept_opens, std::size_t stream_limit, std::shared_ptr<Timers> timers) {
  auto mux = std::make_shared<Mux>(Private{}, accept_opens, stream_limit, std::move(timers));
  return {mux, FrameQueue(mux)};
}

// Call it without mu_ held: a waker may call straight back into the multiplexer, and std::mutex
// cannot be locked twice by one thread.
void Mux::run(Wakers& wake) {
  for (auto& w : wake) w();
  wake.clear();
}

void Mux::push_locked(Bytes frame, Wakers& wake) {
  if (closing_) return;
  // Only Data counts towards kMaxQueuedData, so OpenAck, Window, Fin and Reset are queued even
  // when writers have to wait. try_pop lowers the count by the same test.
  if (frame[0] == static_cast<std::uint8_t>(FrameType::Data)) ++queued_data_;
  out_.push_back(std::move(frame));
  take_waker(out_waker_, wake);
}

// Does nothing once the stream has left the table, so the first reset code stands. `st` must be
// the caller's own pointer, not a reference into table_, because the erase would destroy it while
// it is still in use.
void Mux::reset_locked(const StatePtr& st, std::uint8_t code, bool tell, Wakers& wake) {
  if (!st->in_table) return;
  table_.erase(st->id);
  st->in_table = false;
  st->reset = code;
  st->chunks.clear();
  st->front_offset = 0;
  take_waker(st->read_waker, wake);
  take_waker(st->write_waker, wake);
  if (tell) push_locked(make_reset(st->id, code), wake);
}

// Both halves closed: the stream leaves the table without a Reset.
void Mux::remove_if_done_locked(const StatePtr& st) {
  // Called from both try_read and finish, since either half may be the last to close.
  if (st->in_table && st->fin_sent && st->peer_fin_delivered) {
    table_.erase(st->id);
    st->in_table = false;
  }
}

std::optional<IncomingStream> Mux::on_frame(ByteView message) {
  const auto frame = read_frame(message);
  if (!frame) return std::nullopt;
  Wakers wake;
  std::optional<IncomingStream> incoming;
  {
    std::scoped_lock lock(mu_);
    const auto it = table_.find(frame->id);
    const StatePtr st = it == table_.end() ? nullptr : it->second;
    switch (frame->type) {
      case FrameType::Open: {
        if (!accept_opens_ || closing_) break;
        // A number already in use or a full table is refused, and the streams already there stay
        // as they are.
        if (st || table_.size() >= limit_) {
          push_locked(make_reset(frame->id, kResetOpenRefused), wake);
          break;
        }
        auto fresh = std::make_shared<detail::StreamState>(frame->id);
        table_.emplace(frame->id, fresh);
        incoming.emplace();
        // The handle owns the stream from here on: a caller that drops the result resets it.
        incoming->stream = MuxStream(shared_from_this(), fresh);
        std::memcpy(incoming->target.data(), frame->payload.data(), kTargetIdSize);
        break;
      }
      case FrameType::OpenAck:
        // This end opens no streams, so there is no waiter to complete.
        break;
      case FrameType::Data: {
        if (!st) break;
        // With 250000 bytes held, a payload of 16384 makes 266384, over the 262144 allowed, and
        // the stream is reset. Data after the peer's Fin ends the same way.
        if (st->peer_fin || st->held + frame->payload.size() > kStreamWindow) {
          reset_locked(st, kResetFlowControl, true, wake);
          break;
        }
        st->chunks.emplace_back(frame->payload.begin(), frame->payload.end());
        st->held += frame->payload.size();
        take_waker(st->read_waker, wake);
        break;
      }
      case FrameType::Window: {
        if (!st) break;
        const std::uint32_t grant = load_be<std::uint32_t>(frame->payload, 0);
        // The sum is taken in 64 bits so that it cannot wrap. A window of 200000 plus a grant of
        // 65536 gives 265536, which is too much and resets the stream.
        if (grant > kStreamWindow || std::uint64_t{st->send_window} + grant > kStreamWindow) {
          reset_locked(st, kResetFlowControl, true, wake);
          break;
        }
        st->send_window += grant;
        if (grant == 0 || !st->write_waker) break;
        if (queued_data_ < kMaxQueuedData) {
          take_waker(st->write_waker, wake);
        } else if (!st->room_waiting) {
          // The queue is full: woken now it would only wait again; it is woken with the next room.
          st->room_waiting = true;
          room_waiters_.push_back(st);
        }
        break;
      }
      case FrameType::Fin:
        if (!st || st->peer_fin) break;
        // The stream stays in the table, since buffered chunks must still be read and this end may
        // still be sending.
        st->peer_fin = true;
        take_waker(st->read_waker, wake);
        break;
      case FrameType::Reset:
        if (st) reset_locked(st, frame->payload[0], false, wake);
        break;
    }
  }
  run(wake);
  return incoming;
}

void Mux::shutdown() {
  Wakers wake;
  {
    std::scoped_lock lock(mu_);
    closing_ = true;
    // Iterates over a copy because reset_locked erases from table_.
    const auto streams = table_;
    for (const auto& [id, st] : streams) reset_locked(st, kResetShutdown, false, wake);
    out_.clear();
    queued_data_ = 0;
    room_waiters_.clear();
    take_waker(out_waker_, wake);
  }
  run(wake);
}

std::size_t Mux::open_streams() const {
  std::scoped_lock lock(mu_);
  return table_.size();
}

void Mux::release(const StatePtr& st, std::uint8_t code, bool linger) {
  Wakers wake;
  bool start_timer = false;
  {
    std::scoped_lock lock(mu_);
    if (!st->in_table) return;
    if (linger && timers_) {
      start_timer = true;
    } else {
      reset_locked(st, code, true, wake);
    }
  }
  if (start_timer) {
    // The timer holds the multiplexer weakly, so a pending linger does not keep it alive. If a
    // peer Reset or a shutdown ends the stream first, reset_locked finds it out of the table and
    // does nothing.
    std::weak_ptr<Mux> weak = weak_from_this();
    const bool started = timers_->start(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger), [weak, st] {
      auto mux = weak.lock();
      if (!mux) return;
      Wakers w;
      {
        std::scoped_lock lock(mux->mu_);
        mux->reset_locked(st, kResetLocal, true, w);
      }
      run(w);
    });
    if (!started) {
      std::scoped_lock lock(mu_);
      reset_locked(st, kResetLocal, true, wake);
    }
  }
  run(wake);
}

// ---- MuxStream ---------------------------------------------------------------

MuxStream::MuxStream(std::shared_ptr<Mux> mux, std::shared_ptr<detail::StreamState> st)
    : mux_(std::move(mux)), st_(std::move(st)) {}

// The source is left with a null st_, so its destructor releases nothing.
MuxStream::MuxStream(MuxStream&& o) noexcept
    : mux_(std::move(o.mux_)), st_(std::move(o.st_)), code_(o.code_), linger_(o.linger_) {}

MuxStream& MuxStream::operator=(MuxStream&& o) noexcept {
  if (this != &o) {
    release();
    mux_ = std::move(o.mux_);
    st_ = std::move(o.st_);
    code_ = o.code_;
    linger_ = o.linger_;
  }
  return *this;
}

MuxStream::~MuxStream() { release(); }

void MuxStream::release() {
  if (!st_) return;
  auto mux = std::move(mux_);
  auto st = std::move(st_);
  mux->release(st, code_, linger_);
}

MuxStream MuxStream::accept(MuxStream incoming) {
  if (incoming.st_) {
    Mux::Wakers wake;
    {
      std::scoped_lock lock(incoming.mux_->mu_);
      if (incoming.st_->in_table) incoming.mux_->push_locked(make_frame(FrameType::OpenAck, incoming.st_->id), wake);
    }
    Mux::run(wake);
  }
  return incoming;
}

void MuxStream::refuse(MuxStream incoming, std::uint8_t code) {
  incoming.code_ = code;
  // Clears the linger mark, which would otherwise delay the Reset and replace `code` with
  // kResetLocal.
  incoming.linger_ = false;
  incoming.release();
}

std::uint32_t MuxStream::id() const { return st_ ? st_->id : 0; }

MuxStream::ReadResult MuxStream::try_read(std::span<std::uint8_t> out) {
  if (!st_) return {0, true};
  Mux::Wakers wake;
  ReadResult res;
  {
    std::scoped_lock lock(mux_->mu_);
    auto& s = *st_;
    if (s.reset) return {0, true};
    // One call may join several chunks or take part of one; front_offset remembers where the next
    // read goes on.
    while (res.n < out.size() && !s.chunks.empty()) {
      const Bytes& front = s.chunks.front();
      const std::size_t k = std::min(out.size() - res.n, front.size() - s.front_offset);
      std::memcpy(out.data() + res.n, front.data() + s.front_offset, k);
      res.n += k;
      s.front_offset += k;
      if (s.front_offset == front.size()) {
        s.chunks.pop_front();
        s.front_offset = 0;
      }
    }
    s.consumed += res.n;
    // Three reads of 16384 bytes make 49152 and send nothing; the fourth makes 65536, which goes
    // out as one Window and is taken off `held`.
    if (s.consumed > kGrantThreshold) {
      s.held -= s.consumed;
      if (s.in_table) mux_->push_locked(make_window(s.id, static_cast<std::uint32_t>(s.consumed)), wake);
      s.consumed = 0;
    }
    // The end is reported only by a call that copied nothing, so the last bytes arrive with `end`
    // false and the next call returns it.
    if (res.n == 0 && s.chunks.empty() && s.peer_fin) {
      res.end = true;
      s.peer_fin_delivered = true;
      mux_->remove_if_done_locked(st_);
    }
  }
  Mux::run(wake);
  return res;
}

std::optional<std::size_t> MuxStream::try_write(ByteView data) {
  if (!st_) return std::nullopt;
  Mux::Wakers wake;
  std::size_t n = 0;
  {
    std::scoped_lock lock(mux_->mu_);
    auto& s = *st_;
    if (s.reset || !s.in_table || s.fin_sent) return std::nullopt;
    if (mux_->queued_data_ >= kMaxQueuedData) return 0;
    // Given 20000 bytes, a full window takes 16384 and a window of 5000 takes 5000. The caller has
    // to offer the rest again.
    n = std::min<std::size_t>({data.size(), kMaxPayload, s.send_window});
    if (n == 0) return 0;
    s.send_window -= static_cast<std::uint32_t>(n);
    mux_->push_locked(make_frame(FrameType::Data, s.id, data.first(n)), wake);
  }
  Mux::run(wake);
  return n;
}

std::optional<std::size_t> MuxStream::try_write_frame(Bytes& frame) {
  if (!st_) return std::nullopt;
  if (frame.size() <= kFrameHeader) return 0;
  const std::size_t payload = frame.size() - kFrameHeader;
  Mux::Wakers wake;
  std::size_t n = 0;
  {
    std::scoped_lock lock(mux_->mu_);
    auto& s = *st_;
    if (s.reset || !s.in_table || s.fin_sent) return std::nullopt;
    if (mux_->queued_data_ >= kMaxQueuedData) return 0;
    n = std::min<std::size_t>({payload, kMaxPayload, s.send_window});
    if (n == 0) return 0;
    s.send_window -= static_cast<std::uint32_t>(n);
    // The header is written into the room the caller left, and the buffer itself moves into the
    // queue. Clearing `frame` afterwards gives the emptiness test below a definite answer.
    if (n == payload) {
      frame[0] = static_cast<std::uint8_t>(FrameType::Data);
      store_be(frame.data() + 1, s.id);
      mux_->push_locked(std::move(frame), wake);
      frame.clear();
    } else {
      mux_->push_locked(make_frame(FrameType::Data, s.id, ByteView(frame).subspan(kFrameHeader, n)), wake);
    }
  }
  // Closes the gap behind the header room. With 10000 payload bytes and a window of 4000, bytes 5
  // to 4004 are removed and 6005 remain: 5 of room and 6000 unsent.
  if (!frame.empty()) frame.erase(frame.begin() + kFrameHeader, frame.begin() + static_cast<std::ptrdiff_t>(kFrameHeader + n));
  Mux::run(wake);
  return n;
}

void MuxStream::finish() {
  if (!st_) return;
  Mux::Wakers wake;
  {
    std::scoped_lock lock(mux_->mu_);
    auto& s = *st_;
    if (s.reset || !s.in_table || s.fin_sent) return;
    s.fin_sent = true;
    // Goes behind the Data already queued, so the peer sees those bytes before the Fin.
    mux_->push_locked(make_frame(FrameType::Fin, s.id), wake);
    mux_->remove_if_done_locked(st_);
  }
  Mux::run(wake);
}

void MuxStream::reset(std::uint8_t code) {
  if (!st_) return;
  Mux::Wakers wake;
  {
    std::scoped_lock lock(mux_->mu_);
    mux_->reset_locked(st_, code, true, wake);
  }
  Mux::run(wake);
}

std::optional<std::uint8_t> MuxStream::reset_code() const {
  if (!st_) return std::nullopt;
  std::scoped_lock lock(mux_->mu_);
  return st_->reset;
}

bool MuxStream::is_open() const {
  if (!st_) return false;
  std::scoped_lock lock(mux_->mu_);
  return st_->in_table;
}

void MuxStream::on_readable(std::function<void()> waker) {
  if (st_) {
    std::unique_lock lock(mux_->mu_);
    const auto& s = *st_;
    // Tested under the same lock that stores the waker, so a frame arriving after the caller's
    // last try_read cannot slip by unnoticed. A new waker replaces an earlier one, which is then
    // not run.
    if (!s.reset && s.chunks.empty() && !s.peer_fin) {
      std::swap(st_->read_waker, waker);  // a stale waker is destroyed outside the lock
      lock.unlock();
      return;
    }
  }
  // The lock went out of scope above. The waker runs on the caller's stack, before on_readable
  // returns.
  waker();
}

void MuxStream::on_writable(std::function<void()> waker) {
  if (st_) {
    std::unique_lock lock(mux_->mu_);
    const auto& s = *st_;
    const bool queue_full = mux_->queued_data_ >= kMaxQueuedData;
    if (!s.reset && s.in_table && !s.fin_sent && (s.send_window == 0 || queue_full)) {
      // With an empty window and room in the queue, a Window frame does the waking. A full queue
      // needs a place in room_waiters_ too, and the flag keeps a stream from being listed twice.
      if (queue_full && !st_->room_waiting) {
        st_->room_waiting = true;
        mux_->room_waiters_.push_back(st_);
      }
      std::swap(st_->write_waker, waker);  // a stale waker is destroyed outside the lock
      lock.unlock();
      return;
    }
  }
  waker();
}

// ---- FrameQueue -----------------------------------------------------------------

std::optional<Bytes> FrameQueue::try_pop() {
  if (!mux_) return std::nullopt;
  Mux::Wakers wake;
  Bytes f;
  {
    std::scoped_lock lock(mux_->mu_);
    if (mux_->out_.empty()) return std::nullopt;
    f = std::move(mux_->out_.front());
    mux_->out_.pop_front();
    if (f[0] == static_cast<std::uint8_t>(FrameType::Data)) {
      --mux_->queued_data_;
      // Room for one more: one writer that waited on the full queue tries
      // again (waking them all for one slot made hundreds of streams spin).
      // A drained queue wakes every one left, so a woken writer that did not
      // take its slot strands nobody.
      auto& waiters = mux_->room_waiters_;
      const bool drained = mux_->out_.empty();
      while (!waiters.empty()) {
        auto st = waiters.front().lock();
        waiters.pop_front();
        // Streams that are gone or have no waker are passed over, so the free slot goes to a
        // writer that is really waiting.
        if (!st) continue;
        st->room_waiting = false;
        if (!st->write_waker) continue;
        take_waker(st->write_waker, wake);
        if (!drained) break;
      }
    }
  }
  Mux::run(wake);
  return f;
}

bool FrameQueue::ended() const {
  if (!mux_) return true;
  std::scoped_lock lock(mux_->mu_);
  // Stays true once reached, as shutdown empties the queue and push_locked drops frames from then
  // on.
  return mux_->closing_ && mux_->out_.empty();
}

void FrameQueue::on_ready(std::function<void()> waker) {
  if (mux_) {
    std::unique_lock lock(mux_->mu_);
    if (mux_->out_.empty() && !mux_->closing_) {
      std::swap(mux_->out_waker_, waker);  // a stale waker is destroyed outside the lock
      lock.unlock();
      return;
    }
  }
  waker();
}

}  // namespace kestrune::proto::tunnel
