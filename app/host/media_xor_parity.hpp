#pragma once
// The plain parity of media over the session: after every group of
// consecutive video datagrams one packet, the XOR of the group, that lets a
// viewer which lost exactly one of them rebuild it. The group size follows
// the parity rate the viewer's reports steer; 0 means no parity.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace kestrune::app::host {

// The longest datagram a group takes; longer (and empty) ones are ignored.
inline constexpr std::size_t kXorMaxDatagramBytes = 1500;
// Kind byte, first sequence number, count, length XOR.
inline constexpr std::size_t kXorParityHeaderBytes = 6;

class XorParity {
 public:
  XorParity() = default;
  // The accumulator's place depends on where the encoder lives: it is made
  // in place (emplace) and never copied or moved.
  XorParity(const XorParity&) = delete;
  XorParity& operator=(const XorParity&) = delete;

  // Takes the size and restarts the group (its datagrams get no parity).
  void set_group_size(std::uint8_t size);
  std::uint8_t group_size() const { return group_size_; }

  // Feeds one datagram with its RTP sequence number; the parity packet when
  // this datagram completes the group. The packet is the encoder's own
  // buffer: valid until the next push or size change.
  std::optional<ByteView> push(std::uint16_t seq, ByteView datagram);

  // The parity packet of the current group: kind 3, first (big-endian),
  // count, length XOR (big-endian), then the XOR of the datagrams padded to
  // the longest. Written in place in front of the accumulator.
  ByteView emit();

 private:
  void restart();

  // Where the accumulator starts: the first cache line boundary with room
  // for the header before it.
  std::uint8_t* accumulator();

  // The packet as it grows: the header, then the accumulator, whose first
  // `longest_` bytes are the group's so far. Every datagram is XORed
  // straight into it, so a finished group needs no new buffer; a cache line
  // boundary at its start keeps its stores whole.
  static constexpr std::size_t kLine = 64;
  std::array<std::uint8_t, kXorParityHeaderBytes + kLine - 1 + kXorMaxDatagramBytes> frame_{};
  std::size_t longest_ = 0;
  std::uint16_t length_xor_ = 0;
  std::uint8_t count_ = 0;
  bool expecting_ = false;
  std::uint16_t expected_ = 0;
  std::uint16_t first_ = 0;
  std::uint8_t group_size_ = 0;
};

}  // namespace kestrune::app::host
