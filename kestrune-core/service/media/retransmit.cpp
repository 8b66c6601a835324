#include "kestrune-core/service/media/retransmit.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace kestrune::core::service::media {

RetransmitBuffer::RetransmitBuffer(std::size_t limit, std::size_t lent_limit)
    : limit_(std::max<std::size_t>(limit, 1)) {
  lent_.resize(lent_limit);
}

std::shared_ptr<Bytes> RetransmitBuffer::free_packet(std::shared_ptr<Bytes> held) {
  if (lent_.empty()) return std::make_shared<Bytes>();
  const std::size_t cap = lent_.size();
  if (lent_count_ != 0) {
    std::shared_ptr<Bytes>& oldest = lent_[lent_oldest_];
    if (oldest.use_count() == 1) {
      // Its holders are through: it takes the held one's turn in the ring.
      std::shared_ptr<Bytes> free = std::exchange(oldest, std::move(held));
      lent_oldest_ = lent_oldest_ + 1 == cap ? 0 : lent_oldest_ + 1;
      return free;
    }
  }
  if (lent_count_ < cap) {
    lent_[(lent_oldest_ + lent_count_) % cap] = std::move(held);
    ++lent_count_;
  } else {
    // Every kept one still held: the oldest is let go to its holders.
    lent_[lent_oldest_] = std::move(held);
    lent_oldest_ = lent_oldest_ + 1 == cap ? 0 : lent_oldest_ + 1;
  }
  return std::make_shared<Bytes>();
}

std::shared_ptr<const Bytes> RetransmitBuffer::insert(std::uint16_t seq, Bytes packet, Bytes* spare) {
  if (entries_.size() < limit_) {
    entries_.push_back(Entry{seq, std::make_shared<Bytes>(std::move(packet))});
    return entries_.back().packet;
  }
  Entry& e = entries_[oldest_];
  oldest_ = oldest_ + 1 == limit_ ? 0 : oldest_ + 1;
  e.seq = seq;
  if (e.packet.use_count() != 1) e.packet = free_packet(std::move(e.packet));
  // The last holder may have let go on another thread: its reads come before our writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  // The place keeps its allocation, the old bytes' buffer goes back.
  std::swap(*e.packet, packet);
  if (spare && packet.capacity() != 0) *spare = std::move(packet);
  return e.packet;
}

std::vector<std::shared_ptr<const Bytes>> RetransmitBuffer::lookup(std::span<const std::uint16_t> requested) {
  taken_.clear();
  for (std::uint16_t seq : requested) {
    if (taken_.size() >= limit_) break;
    if (wanted_.test(seq)) continue;
    wanted_.set(seq);
    taken_.push_back(seq);
  }
  std::vector<std::shared_ptr<const Bytes>> found;
  const std::size_t n = entries_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Entry& e = entries_[(oldest_ + k) % n];
    if (wanted_.test(e.seq)) found.push_back(e.packet);
  }
  for (std::uint16_t seq : taken_) wanted_.reset(seq);
  return found;
}

}  // namespace kestrune::core::service::media
