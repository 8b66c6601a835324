#pragma once
// A bounded store of recent packets by RTP sequence number. Entries keep
// absolute positions (`base` counts the ones ever removed), so the index of a
// number can point at its newest copy and an evicted older copy never takes
// the index with it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "common/keyed_hash.hpp"

namespace kestrune::core::service::media {

// Keyed per store: sequence numbers come from the peer and must not be able
// to pile into one bucket.
using SeqHash = KeyedHash;

class PacketStore {
 public:
  using Packet = std::shared_ptr<const Bytes>;

  explicit PacketStore(std::size_t limit);

  void insert(std::uint16_t seq, Packet packet);
  // The newest packet stored under the number; null when there is none.
  const Packet* get(std::uint16_t seq) const;

  std::size_t size() const { return count_; }
  std::size_t limit() const { return limit_; }
  std::uint64_t base() const { return base_; }

  // Oldest to newest.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t j = 0; j < count_; ++j) {
      const Entry& e = slot(base_ + j);
      f(e.seq, *e.packet);
    }
  }

 private:
  struct Entry {
    std::uint16_t seq = 0;
    Packet packet;
  };
  const Entry& slot(std::uint64_t position) const { return ring_[position % limit_]; }
  Entry& slot(std::uint64_t position) { return ring_[position % limit_]; }

  // A ring: absolute position p lives at p % limit (it grows up to the limit).
  std::vector<Entry> ring_;
  std::size_t limit_;
  std::size_t count_ = 0;
  std::uint64_t base_ = 0;
  std::unordered_map<std::uint16_t, std::uint64_t, SeqHash> index_;
};

}  // namespace kestrune::core::service::media
