#pragma once
// A simulated channel for reliable streams, in milliseconds that the caller
// moves: each message may be lost, repeated or delayed (and so overtaken),
// drawn from a seeded generator. And a pair of streams that push bytes both
// ways through two such channels, driven the way every owner drives one:
// arrivals first, then the consumer and the producer, then on_timer, then
// next_deadline.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/forward/reliable_stream.hpp"
#include "kestrune-core/service/wire/term_fwd_msgs.hpp"

namespace kestrune::core::forward::testing {

struct LinkShape {
  double loss = 0;       // chance that a message never arrives
  double duplicate = 0;  // chance that it arrives twice
  std::uint64_t min_delay_ms = 0;
  std::uint64_t max_delay_ms = 0;
};

template <class Message>
class LossyLink {
 public:
  LossyLink(LinkShape shape, std::uint64_t seed) : shape_(shape), rng_(seed) {}

  void send(std::uint64_t now, Message message) {
    ++sent;
    if (chance(shape_.loss)) {
      ++dropped;
      return;
    }
    if (chance(shape_.duplicate)) {
      ++duplicated;
      push(now, message);
    }
    push(now, std::move(message));
  }

  std::optional<std::uint64_t> next_arrival() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().at;
  }
  std::size_t in_transit() const { return heap_.size(); }

  // Hands over every message due by `now`, in arrival order (equal times in
  // the order they were sent).
  template <class Fn>
  void deliver_due(std::uint64_t now, Fn&& fn) {
    while (!heap_.empty() && heap_.front().at <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      Message m = std::move(heap_.back().message);
      heap_.pop_back();
      fn(std::move(m));
    }
  }

  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;

 private:
  struct InTransit {
    std::uint64_t at;
    std::uint64_t order;
    Message message;
  };
  struct Later {
    bool operator()(const InTransit& a, const InTransit& b) const {
      return a.at != b.at ? a.at > b.at : a.order > b.order;
    }
  };

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  void push(std::uint64_t now, Message message) {
    std::uint64_t delay = shape_.min_delay_ms;
    if (shape_.max_delay_ms > shape_.min_delay_ms) {
      delay = std::uniform_int_distribution<std::uint64_t>(shape_.min_delay_ms, shape_.max_delay_ms)(rng_);
    }
    heap_.push_back(InTransit{now + delay, order_++, std::move(message)});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
  }

  LinkShape shape_;
  std::mt19937_64 rng_;
  std::vector<InTransit> heap_;
  std::uint64_t order_ = 0;
};

struct PairOptions {
  StreamParams params = kForwardStream;
  LinkShape link;
  std::uint64_t seed = 1;
  std::size_t max_chunk = 16384;  // offers come in random sizes from 1 to this
  bool slow_consumer = false;     // reports what it took in random portions, later
  std::uint64_t time_limit_ms = 3'600'000;
};

// One end: what it sends, what it has received of the other end's bytes.
struct PairEnd {
  explicit PairEnd(ReliableStream s) : stream(std::move(s)) {}
  ReliableStream stream;
  ByteView source;
  std::size_t offered = 0;
  std::size_t received = 0;
  std::optional<std::uint64_t> all_received_at;
  bool corrupt = false;  // a received byte differs from the one sent
  std::uint64_t unreported = 0;
  std::uint64_t max_buffered = 0;  // consumer's and receive buffer's bytes, at most
  std::size_t max_reorder = 0;     // segments held out of order, at most
  std::uint64_t segments_sent = 0;
  std::uint64_t retransmissions = 0;
  std::uint32_t next_new_seq = 0;
};

// End `a` opens (no acknowledgement owed) and closes with "done" once it has
// sent and received everything; end `b` accepts (acknowledges at once) and
// answers the close.
class StreamPair {
 public:
  StreamPair(ByteView a_sends, ByteView b_sends, const PairOptions& options)
      : options_(options),
        a_(ReliableStream::make(0, options.params, false)),
        b_(ReliableStream::make(0, options.params, true)),
        to_b_(options.link, options.seed * 2 + 1),
        to_a_(options.link, options.seed * 2 + 2),
        rng_(options.seed) {
    a_.source = a_sends;
    b_.source = b_sends;
  }

  // Runs until both ends are finished (true), or an end is lost, nothing is
  // left to wake for, the time limit passes or time stops moving (false).
  bool run() {
    std::uint32_t same_time = 0;
    for (;;) {
      to_b_.deliver_due(now_, [&](StreamOutput m) { hand(b_, std::move(m)); });
      to_a_.deliver_due(now_, [&](StreamOutput m) { hand(a_, std::move(m)); });
      note_buffered(a_);
      note_buffered(b_);
      consume(a_, b_.source);
      consume(b_, a_.source);
      produce(a_);
      produce(b_);
      if (a_.offered == a_.source.size() && a_.received == b_.source.size()) a_.stream.queue_close(kDone);
      send(a_, to_b_);
      send(b_, to_a_);
      if (a_.stream.lost() || b_.stream.lost() || a_.corrupt || b_.corrupt) return false;
      if (a_.stream.finished() && b_.stream.finished()) return true;

      std::optional<std::uint64_t> next;
      const auto consider = [&](std::optional<std::uint64_t> t) {
        if (t) next = std::min(next.value_or(*t), *t);
      };
      consider(a_.stream.next_deadline(now_));
      consider(b_.stream.next_deadline(now_));
      consider(to_b_.next_arrival());
      consider(to_a_.next_arrival());
      if (a_.unreported > 0 || b_.unreported > 0) consider(now_ + 1);
      if (!next || *next > options_.time_limit_ms) return false;
      same_time = *next == now_ ? same_time + 1 : 0;
      if (same_time > 64) return false;
      now_ = std::max(now_, *next);
    }
  }

  std::uint64_t now() const { return now_; }
  const PairEnd& a() const { return a_; }
  const PairEnd& b() const { return b_; }
  const LossyLink<StreamOutput>& to_b() const { return to_b_; }
  const LossyLink<StreamOutput>& to_a() const { return to_a_; }

  static constexpr const char* kDone = "done";

 private:
  void hand(PairEnd& end, StreamOutput m) {
    std::visit(overloaded{[&](output::Data& d) { end.stream.on_data(d.seq, segment::Data{std::move(d.data)}, now_); },
                          [&](output::Close& c) { end.stream.on_data(c.seq, segment::Close{c.reason}, now_); },
                          [&](output::Ack& k) { end.stream.on_ack(k.ack, k.sack, k.wnd, now_); }},
               m);
  }

  static void note_buffered(PairEnd& end) {
    const std::uint64_t held = end.stream.consumer_pending() + end.stream.recv_buffer_bytes();
    end.max_buffered = std::max(end.max_buffered, held);
    end.max_reorder = std::max(end.max_reorder, end.stream.reorder_count());
  }

  void consume(PairEnd& end, ByteView peer_source) {
    const Bytes got = end.stream.take_received();
    if (!got.empty()) {
      if (end.received + got.size() > peer_source.size() ||
          std::memcmp(got.data(), peer_source.data() + end.received, got.size()) != 0) {
        end.corrupt = true;
      }
      end.received += got.size();
      if (end.received == peer_source.size()) end.all_received_at = now_;
    }
    end.unreported += got.size();
    std::uint64_t report = end.unreported;
    if (options_.slow_consumer && report > 0) {
      // Sometimes nothing, else up to half a window's worth.
      const std::uint64_t most = std::uint64_t{options_.params.window} * service::wire::kStreamSegmentMaxBytes / 2;
      report = std::uniform_int_distribution<std::uint64_t>(0, std::min(report, most))(rng_);
      if (std::uniform_int_distribution<int>(0, 3)(rng_) == 0) report = 0;
    }
    if (report > 0) {
      end.unreported -= report;
      end.stream.consumed(report, now_);
    }
  }

  void produce(PairEnd& end) {
    while (end.offered < end.source.size()) {
      const std::size_t left = end.source.size() - end.offered;
      const std::size_t chunk =
          std::min(left, std::uniform_int_distribution<std::size_t>(1, options_.max_chunk)(rng_));
      const std::size_t taken = end.stream.offer(end.source.subspan(end.offered, chunk));
      end.offered += taken;
      if (taken < chunk) break;
    }
  }

  void send(PairEnd& end, LossyLink<StreamOutput>& link) {
    for (StreamOutput& out : end.stream.on_timer(now_)) {
      const std::uint32_t* seq = nullptr;
      if (auto* d = std::get_if<output::Data>(&out)) seq = &d->seq;
      if (auto* c = std::get_if<output::Close>(&out)) seq = &c->seq;
      if (seq != nullptr) {
        ++end.segments_sent;
        if (*seq < end.next_new_seq) {
          ++end.retransmissions;
        } else {
          end.next_new_seq = *seq + 1;
        }
      }
      link.send(now_, std::move(out));
    }
  }

  PairOptions options_;
  PairEnd a_;
  PairEnd b_;
  LossyLink<StreamOutput> to_b_;
  LossyLink<StreamOutput> to_a_;
  std::mt19937_64 rng_;
  std::uint64_t now_ = 0;
};

// Random bytes, reproducible from the seed.
inline Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::mt19937_64 rng(seed);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace kestrune::core::forward::testing
