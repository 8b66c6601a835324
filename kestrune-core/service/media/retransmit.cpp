#include "kestrune-core/service/media/retransmit.hpp"

#include <algorithm>

namespace kestrune::core::service::media {

RetransmitBuffer::RetransmitBuffer(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::shared_ptr<const Bytes> RetransmitBuffer::insert(std::uint16_t seq, Bytes packet, Bytes* spare) {
  if (entries_.size() < limit_) {
    entries_.push_back(Entry{seq, std::make_shared<Bytes>(std::move(packet))});
    return entries_.back().packet;
  }
  Entry& e = entries_[oldest_];
  oldest_ = oldest_ + 1 == limit_ ? 0 : oldest_ + 1;
  e.seq = seq;
  if (e.packet.use_count() == 1) {
    // Held by no one else: the place keeps its allocation, the old bytes' buffer goes back.
    std::swap(*e.packet, packet);
    if (spare) *spare = std::move(packet);
  } else {
    e.packet = std::make_shared<Bytes>(std::move(packet));
  }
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
