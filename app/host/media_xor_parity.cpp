#include "app/host/media_xor_parity.hpp"

#include <cstring>

#include "common/byte_order.hpp"
#include "kestrune-core/service/media/frames.hpp"

namespace kestrune::app::host {

namespace media = core::service::media;

namespace {

// 16 bytes at a time (32 where the processor has AVX2): the forwarder runs
// this for every video datagram it sends with parity on.
using Block = std::uint8_t __attribute__((vector_size(16)));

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
  for (; i < n; ++i) acc[i] ^= in[i];
}

}  // namespace

void XorParity::set_group_size(std::uint8_t size) {
  group_size_ = size;
  restart();
  expecting_ = false;
}

void XorParity::restart() {
  accumulator_.clear();
  length_xor_ = 0;
  count_ = 0;
}

std::optional<Bytes> XorParity::push(std::uint16_t seq, ByteView datagram) {
  const std::size_t length = datagram.size();
  if (length == 0 || length > kXorMaxDatagramBytes || group_size_ == 0) return std::nullopt;
  if (!expecting_ || seq != expected_) {
    restart();
    first_ = seq;
  } else if (count_ == 0) {
    first_ = seq;
  }
  expecting_ = true;
  expected_ = static_cast<std::uint16_t>(seq + 1);

  if (count_ == 0) {
    // The group's first datagram is the accumulator as it stands.
    accumulator_.assign(datagram.begin(), datagram.end());
  } else {
    if (accumulator_.size() < length) accumulator_.resize(length, 0);
    xor_into(accumulator_.data(), datagram.data(), length);
  }
  length_xor_ = static_cast<std::uint16_t>(length_xor_ ^ static_cast<std::uint16_t>(length));
  ++count_;

  if (count_ < group_size_) return std::nullopt;
  Bytes packet = emit();
  restart();
  return packet;
}

Bytes XorParity::emit() const {
  Bytes packet(kXorParityHeaderBytes + accumulator_.size());
  packet[0] = static_cast<std::uint8_t>(media::MediaFrameType::XorParity);
  store_be<std::uint16_t>(packet.data() + 1, first_);
  packet[3] = count_;
  store_be<std::uint16_t>(packet.data() + 4, length_xor_);
  if (!accumulator_.empty()) std::memcpy(packet.data() + kXorParityHeaderBytes, accumulator_.data(), accumulator_.size());
  return packet;
}

}  // namespace kestrune::app::host
