#pragma once
// The host's last sent video packets by RTP sequence number, for answering
// the viewer's reports of missing ones.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.hpp"

namespace kestrune::core::service::media {

// What the forwarder keeps.
inline constexpr std::size_t kRetransmitLimit = 1024;

class RetransmitBuffer {
 public:
  // At least one entry is kept, whatever the limit asked. `lent_limit`
  // packets that others still held when their place was reused are kept
  // too, so their buffers serve again once the holders let go (a recording
  // keeps up to its queue's worth): no allocation or free per packet then.
  explicit RetransmitBuffer(std::size_t limit, std::size_t lent_limit = 0);

  // Stores the packet as the newest (the oldest goes at the limit) and
  // answers the stored copy, which the forwarder then sends. When the
  // oldest goes and nothing else holds it, its buffer is handed to `spare`
  // (when given) for the caller to fill again.
  std::shared_ptr<const Bytes> insert(std::uint16_t seq, Bytes packet, Bytes* spare = nullptr);

  // The requested numbers in order until `limit` distinct ones are taken;
  // every stored packet among them, oldest first.
  std::vector<std::shared_ptr<const Bytes>> lookup(std::span<const std::uint16_t> requested);

  std::size_t size() const { return entries_.size(); }
  std::size_t limit() const { return limit_; }
  // Packets kept while others held them, free or not.
  std::size_t lent() const { return lent_count_; }

 private:
  struct Entry {
    std::uint16_t seq = 0;
    std::shared_ptr<Bytes> packet;
  };
  // A ring, oldest at `oldest_` once it holds `limit_`: an insert at the
  // limit reuses the oldest entry's place (and its buffer when it can).
  std::vector<Entry> entries_;
  std::size_t oldest_ = 0;
  std::size_t limit_;
  // A packet for a place whose packet is still held elsewhere.
  std::shared_ptr<Bytes> free_packet(std::shared_ptr<Bytes> held);
  // A ring of packets others held when they left the store, oldest first:
  // holders let go in about that order, so the oldest is looked at.
  std::vector<std::shared_ptr<Bytes>> lent_;
  std::size_t lent_oldest_ = 0;
  std::size_t lent_count_ = 0;
  // Lookup scratch: the numbers asked for, cleared after each lookup.
  std::bitset<65536> wanted_;
  std::vector<std::uint16_t> taken_;
};

}  // namespace kestrune::core::service::media
