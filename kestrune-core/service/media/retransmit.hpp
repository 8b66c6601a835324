#pragma once
// The host's last sent video packets by RTP sequence number, for answering
// the viewer's reports of missing ones.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.hpp"

namespace kestrune::core::service::media {

// What the forwarder keeps.
inline constexpr std::size_t kRetransmitLimit = 1024;

class RetransmitBuffer {
 public:
  // At least one entry is kept, whatever the limit asked.
  explicit RetransmitBuffer(std::size_t limit);

  // Stores the packet as the newest (the oldest goes at the limit) and
  // answers the stored copy, which the forwarder then sends.
  std::shared_ptr<const Bytes> insert(std::uint16_t seq, Bytes packet);

  // The requested numbers in order until `limit` distinct ones are taken;
  // every stored packet among them, oldest first.
  std::vector<std::shared_ptr<const Bytes>> lookup(std::span<const std::uint16_t> requested);

  std::size_t size() const { return entries_.size(); }
  std::size_t limit() const { return limit_; }

 private:
  struct Entry {
    std::uint16_t seq = 0;
    std::shared_ptr<const Bytes> packet;
  };
  std::deque<Entry> entries_;  // oldest first
  std::size_t limit_;
  // Lookup scratch: the numbers asked for, cleared after each lookup.
  std::bitset<65536> wanted_;
  std::vector<std::uint16_t> taken_;
};

}  // namespace kestrune::core::service::media
