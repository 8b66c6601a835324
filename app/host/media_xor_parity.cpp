/*
 * Builds one parity packet per group of consecutive datagrams inside a single fixed buffer. Each
 * push folds a datagram into the accumulator and its length into a running XOR; the push that
 * fills the group writes the header in front and hands out a view. A jump in the sequence abandons
 * the group, since the header names its members only by first number and count.
 */
#include "app/host/media_xor_parity.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/byte_order.hpp"
#include "kestrune-core/service/media/frames.hpp"

namespace kestrune::app::host {

namespace media = core::service::media;

namespace {

// 32 bytes at a time: one AVX2 operation where the processor has it, two
// 16-byte ones elsewhere. The forwarder runs this for every video datagram
// it sends with parity on.
using Block = std::uint8_t __attribute__((vector_size(32)));
using Half = std::uint8_t __attribute__((vector_size(16)));

// Works in steps of 64, 32 and 16 bytes, then single bytes: 1210 bytes take 18 large steps (1152),
// one of 32, one of 16 and 10 single bytes. The memcpy loads and stores allow any alignment, which
// the incoming datagram needs. The two ranges must not overlap.
__attribute__((target_clones("avx2", "default"))) void xor_into(std::uint8_t* __restrict acc,
                                                                 const std::uint8_t* __restrict in, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 * sizeof(Block) <= n; i += 2 * sizeof(Block)) {
    Block a0;
    Block a1;
    Block b0;
    Block b1;
    std::memcpy(&a0, acc + i, sizeof a0);
    std::memcpy(&a1, acc + i + sizeof(Block), sizeof a1);
    std::memcpy(&b0, in + i, sizeof b0);
    std::memcpy(&b1, in + i + sizeof(Block), sizeof b1);
    a0 ^= b0;
    a1 ^= b1;
    std::memcpy(acc + i, &a0, sizeof a0);
    std::memcpy(acc + i + sizeof(Block), &a1, sizeof a1);
  }
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    Block a;
    Block b;
    std::memcpy(&a, acc + i, sizeof a);
    std::memcpy(&b, in + i, sizeof b);
    a ^= b;
    std::memcpy(acc + i, &a, sizeof a);
  }
  for (; i + sizeof(Half) <= n; i += sizeof(Half)) {
    Half a;
    Half b;
    std::memcpy(&a, acc + i, sizeof a);
    std::memcpy(&b, in + i, sizeof b);
    a ^= b;
    std::memcpy(acc + i, &a, sizeof a);
  }
  for (; i < n; ++i) acc[i] ^= in[i];
}

}  // namespace

std::uint8_t* XorParity::accumulator() {
  const auto past_header = reinterpret_cast<std::uintptr_t>(frame_.data() + kXorParityHeaderBytes);
  // Rounds up to a multiple of 64. If the frame starts 16 bytes into a line, the header would end
  // at 22, so the accumulator goes to 64, 48 bytes into the frame.
  const std::uintptr_t line = (past_header + kLine - 1) & ~static_cast<std::uintptr_t>(kLine - 1);
  return frame_.data() + (line - reinterpret_cast<std::uintptr_t>(frame_.data()));
}

void XorParity::set_group_size(std::uint8_t size) {
  group_size_ = size;
  restart();
  expecting_ = false;
}

// The old bytes need no clearing: with `longest_` at 0 the next datagram is copied over them.
void XorParity::restart() {
  longest_ = 0;
  length_xor_ = 0;
  count_ = 0;
}

std::optional<ByteView> XorParity::push(std::uint16_t seq, ByteView datagram) {
  const std::size_t length = datagram.size();
  // An ignored datagram leaves `expected_` unchanged, so the next number no longer matches and
  // opens a new group. No parity packet then spans the one left out.
  if (length == 0 || length > kXorMaxDatagramBytes || group_size_ == 0) return std::nullopt;
  if (!expecting_ || seq != expected_) {
    restart();
    first_ = seq;
  } else if (count_ == 0) {
    first_ = seq;
  }
  expecting_ = true;
  // The cast wraps 65535 to 0, so a group may run across the wrap.
  expected_ = static_cast<std::uint16_t>(seq + 1);

  std::uint8_t* acc = accumulator();
  // The accumulator's bytes beyond `longest_` count as zero: XORing a
  // datagram into them is copying it.
  const std::size_t common = std::min(longest_, length);
  if (common != 0) xor_into(acc, datagram.data(), common);
  if (length > longest_) {
    std::memcpy(acc + longest_, datagram.data() + longest_, length - longest_);
    longest_ = length;
  }
  // Lets the viewer find the lost datagram's length: 5 and 3 give 6, and 6 XOR 5 is 3 again.
  length_xor_ = static_cast<std::uint16_t>(length_xor_ ^ static_cast<std::uint16_t>(length));
  ++count_;

  if (count_ < group_size_) return std::nullopt;
  const ByteView packet = emit();
  // Must follow emit(), which reads the counters this clears. The packet's bytes stay in place, so
  // the view remains good.
  restart();
  return packet;
}

ByteView XorParity::emit() {
  std::uint8_t* packet = accumulator() - kXorParityHeaderBytes;
  packet[0] = static_cast<std::uint8_t>(media::MediaFrameType::XorParity);
  store_be<std::uint16_t>(packet + 1, first_);
  packet[3] = count_;
  store_be<std::uint16_t>(packet + 4, length_xor_);
  return ByteView(packet, kXorParityHeaderBytes + longest_);
}

}  // namespace kestrune::app::host
