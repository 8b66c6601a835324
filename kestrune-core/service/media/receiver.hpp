#pragma once
// The viewer's repair state for media inside the session: recent video
// packets by sequence number, and the parity that rebuilds lost ones before
// the viewer has to ask the host again. Every parity payload comes from the
// peer: malformed or inconsistent ones are ignored, and memory stays within
// the stores' limits and the open groups.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/service/media/frames.hpp"
#include "kestrune-core/service/media/packet_store.hpp"
#include "kestrune-core/service/media/rs_coder.hpp"

namespace kestrune::core::service::media {

inline constexpr std::size_t kXorStoreLimit = 512;
inline constexpr std::size_t kRsStoreLimit = 1024;
inline constexpr std::size_t kMaxOpenGroups = 32;
inline constexpr std::size_t kMinShardBytes = 2;
inline constexpr std::size_t kMaxShardBytes = 1502;
inline constexpr std::size_t kMinXorPayloadBytes = 6;
inline constexpr std::size_t kMaxXorPayloadBytes = 1505;
// The parity share reported from Reed-Solomon groups is capped here.
inline constexpr float kMaxReportedShare = 0.3f;
// Only groups of more shards than this report their share.
inline constexpr std::size_t kShareFromShardsAbove = 9;
// Coders kept for rebuilding: the group sizes of the last few frames.
inline constexpr std::size_t kRebuildCoders = 8;

struct RebuiltPacket {
  std::uint16_t seq = 0;
  std::shared_ptr<const Bytes> packet;
};

struct ParityOutcome {
  std::vector<RebuiltPacket> packets;
  float share = 0.0f;
};

class MediaReceiver {
 public:
  MediaReceiver();

  // A received video packet: one shared copy in both stores.
  void store(std::uint16_t seq, ByteView packet);

  // A parity frame without its type byte (kind 3 XOR, 4 Reed-Solomon; any
  // other kind rebuilds nothing).
  ParityOutcome on_parity(MediaFrameType kind, ByteView payload);
  // One Reed-Solomon parity payload; the rebuilt packets in shard order.
  std::vector<RebuiltPacket> on_packet(ByteView payload);
  // After a packet that was missing arrived late (resent on request) and was
  // stored: when its open group now holds as much parity as it still misses
  // data, the rest is rebuilt at once, in shard order, instead of waiting
  // for parity that has all come already.
  std::vector<RebuiltPacket> on_arrival(std::uint16_t seq);
  // One XOR parity payload; the rebuilt packet, if any.
  std::optional<RebuiltPacket> on_xor_parity(ByteView payload);
  // Drops every stored packet and open parity group (a jump in the stream);
  // the last group size, the parity share and the coders stay.
  void reset();

  // Whether a packet of this number is stored, received or rebuilt.
  bool holds(std::uint16_t seq) const { return rs_store_.get(seq) != nullptr || xor_store_.get(seq) != nullptr; }

  float rs_share() const { return rs_share_; }
  std::uint8_t xor_group_size() const { return xor_group_size_; }
  std::size_t open_groups() const { return rs_groups_.size(); }
  const PacketStore& rs_store() const { return rs_store_; }
  const PacketStore& xor_store() const { return xor_store_; }

 private:
  struct Group {
    std::uint16_t first_seq = 0;
    std::uint8_t k = 0;
    std::uint8_t m = 0;
    std::size_t shard_len = 0;
    std::vector<Bytes> slots;  // m parity shards; empty until received
  };

  const Bytes* data_packet(const Group& g, std::size_t i) const;
  std::size_t missing_shards(const Group& g) const;
  static std::size_t filled_slots(const Group& g);
  // Rebuilds a closed group's missing data shards and stores them.
  std::vector<RebuiltPacket> rebuild(Group g);

  PacketStore xor_store_{kXorStoreLimit};
  std::uint8_t xor_group_size_ = 0;
  std::bitset<256> xor_marked_;

  PacketStore rs_store_{kRsStoreLimit};
  std::deque<Group> rs_groups_;  // oldest first
  float rs_share_ = 0.0f;
  // Kept across a reset: they depend on (k, m) alone.
  RsCoderCache coders_{kRebuildCoders};
};

}  // namespace kestrune::core::service::media
