/*
 * Packets enter through push, which either appends them to the caller's ready list or parks them
 * in a queue sorted by distance from the next expected sequence number. A gap ends when the
 * missing packet arrives, when the packet at the front has waited long enough, or when the queue
 * fills up; release_run then drains the consecutive run. A change of stream empties the queue at
 * once. A parked packet leaves only during a later push or expire, so expire must also be called
 * while nothing arrives. Nothing is locked, so calls on one buffer must not overlap.
 */
#pragma once
// Restores the sender's packet order, holding a packet that arrived early at
// most the maximum delay while its predecessors may still come.
//
// The packet is owned bytes, or a shared datagram for a reader that must not
// copy what the sender still holds (the recorder's writer).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-render/stream/rtp_header.hpp"
#include "platform/clock.hpp"

namespace kestrune::render::stream {

inline ByteView packet_bytes(const Bytes& packet) { return packet; }
inline ByteView packet_bytes(const std::shared_ptr<const Bytes>& packet) {
  return packet ? ByteView(*packet) : ByteView();
}

template <class Packet>
struct BasicPendingPacket {
  Packet data;
  platform::MonoTime arrival;
  std::uint16_t seq = 0;
};

template <class Packet>
class BasicReorderBuffer {
 public:
  using Ready = std::vector<Packet>;
  // Checked right after an insert, so at most 511 packets stay held between calls.
  static constexpr std::size_t kReleaseLimit = 512;

  void push(Packet datagram, platform::MonoTime now, std::chrono::microseconds max_delay, Ready& ready);
  void expire(platform::MonoTime now, std::chrono::microseconds max_delay, Ready& ready);
  void release_run(Ready& ready);

  std::size_t pending() const { return pending_.size(); }
  std::optional<std::uint16_t> expected() const { return expected_; }

 private:
  // Wraps modulo 65536: with 65534 expected, sequence 1 is 3 ahead. expected_ must be set.
  std::uint16_t distance(std::uint16_t seq) const { return static_cast<std::uint16_t>(seq - *expected_); }

  std::deque<BasicPendingPacket<Packet>> pending_;
  std::optional<std::uint16_t> expected_;
  std::optional<std::uint32_t> current_ssrc_;
  std::optional<std::uint32_t> previous_ssrc_;
};

using ReadyList = std::vector<Bytes>;
using PendingPacket = BasicPendingPacket<Bytes>;
using ReorderBuffer = BasicReorderBuffer<Bytes>;
using SharedReadyList = std::vector<std::shared_ptr<const Bytes>>;
using SharedReorderBuffer = BasicReorderBuffer<std::shared_ptr<const Bytes>>;

template <class Packet>
void BasicReorderBuffer<Packet>::push(Packet datagram, platform::MonoTime now, std::chrono::microseconds max_delay,
                                      Ready& ready) {
  const std::optional<RtpHeader> rtp = parse_rtp_header(packet_bytes(datagram));
  // Too short to order, so it passes straight through and leaves the state alone.
  if (!rtp) {
    ready.push_back(std::move(datagram));
    return;
  }
  const std::uint16_t seq = rtp->sequence;
  const std::uint32_t ssrc = rtp->ssrc;

  if (!current_ssrc_) {
    current_ssrc_ = ssrc;
  } else if (ssrc != *current_ssrc_) {
    // A straggler of the stream just replaced must not switch the buffer back.
    if (previous_ssrc_ && ssrc == *previous_ssrc_) {
      ready.push_back(std::move(datagram));
      return;
    }
    previous_ssrc_ = current_ssrc_;
    current_ssrc_ = ssrc;
    // The new stream numbers its packets on its own, so what is held goes out first.
    for (auto& p : pending_) ready.push_back(std::move(p.data));
    pending_.clear();
    expected_.reset();
  }

  if (!expected_) {
    ready.push_back(std::move(datagram));
    expected_ = static_cast<std::uint16_t>(seq + 1);
  } else if (seq == *expected_) {
    ready.push_back(std::move(datagram));
    expected_ = static_cast<std::uint16_t>(seq + 1);
    release_run(ready);
  } else if (distance(seq) >= 32768) {
    ready.push_back(std::move(datagram));  // old: the assembler discards it
  } else {
    const std::uint16_t d = distance(seq);
    auto at = std::lower_bound(pending_.begin(), pending_.end(), d, [&](const auto& p, std::uint16_t dist) {
      return distance(p.seq) < dist;
    });
    // A duplicate of a held packet is dropped here.
    if (at == pending_.end() || at->seq != seq) {
      pending_.insert(at, BasicPendingPacket<Packet>{std::move(datagram), now, seq});
      if (pending_.size() >= kReleaseLimit) {
        // Gives up on the packets missing before the front.
        expected_ = pending_.front().seq;
        release_run(ready);
      }
    }
  }
  expire(now, max_delay, ready);
}

template <class Packet>
void BasicReorderBuffer<Packet>::expire(platform::MonoTime now, std::chrono::microseconds max_delay, Ready& ready) {
  // Several gaps may be overdue: expecting 10 with 12 and 14 held, one pass releases 12, the next
  // 14.
  while (!pending_.empty() && now - pending_.front().arrival >= max_delay) {
    expected_ = pending_.front().seq;
    release_run(ready);
  }
}

template <class Packet>
void BasicReorderBuffer<Packet>::release_run(Ready& ready) {
  while (!pending_.empty() && expected_ && pending_.front().seq == *expected_) {
    ready.push_back(std::move(pending_.front().data));
    pending_.pop_front();
    expected_ = static_cast<std::uint16_t>(*expected_ + 1);
  }
}

extern template class BasicReorderBuffer<Bytes>;
extern template class BasicReorderBuffer<std::shared_ptr<const Bytes>>;

}  // namespace kestrune::render::stream
