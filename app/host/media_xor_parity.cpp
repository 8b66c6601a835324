#include "app/host/media_xor_parity.hpp"

#include <cstring>

#include "common/byte_order.hpp"
#include "kestrune-core/service/media/frames.hpp"

namespace kestrune::app::host {

namespace media = core::service::media;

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

  if (accumulator_.size() < length) accumulator_.resize(length, 0);
  std::uint8_t* acc = accumulator_.data();
  const std::uint8_t* in = datagram.data();
  for (std::size_t i = 0; i < length; ++i) acc[i] ^= in[i];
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
