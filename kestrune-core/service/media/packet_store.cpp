/*
 * Pairs a ring of packets with an index from sequence number to absolute position; insert evicts
 * the oldest entry once full.
 */
#include "kestrune-core/service/media/packet_store.hpp"

#include <algorithm>

#include "kestrune-core/ids/random_values.hpp"

namespace kestrune::core::service::media {
namespace {
constexpr std::size_t kReserveAtMost = 4096;
}

PacketStore::PacketStore(std::size_t limit)
    : limit_(std::max<std::size_t>(limit, 1)), index_(0, ids::random_keyed_hash()) {
  const std::size_t reserve = std::min(limit_, kReserveAtMost);
  ring_.reserve(reserve);
  index_.reserve(reserve);
}

void PacketStore::insert(std::uint16_t seq, Packet packet) {
  if (count_ == limit_) {
    const Entry& oldest = slot(base_);
    auto it = index_.find(oldest.seq);
    // With number 7 at positions 0 and 2, evicting position 0 must leave the index at 2.
    if (it != index_.end() && it->second == base_) index_.erase(it);
    ++base_;
    --count_;
  }
  const std::uint64_t position = base_ + count_;
  index_[seq] = position;
  // Nothing is evicted before the ring is full, so until then position equals ring_.size().
  if (ring_.size() < limit_) {
    ring_.push_back(Entry{seq, std::move(packet)});
  } else {
    slot(position) = Entry{seq, std::move(packet)};
  }
  ++count_;
}

// The pointer is good only until the next insert, which may move or overwrite the entry.
const PacketStore::Packet* PacketStore::get(std::uint16_t seq) const {
  auto it = index_.find(seq);
  if (it == index_.end() || it->second - base_ >= count_) return nullptr;
  return &slot(it->second).packet;
}

}  // namespace kestrune::core::service::media
