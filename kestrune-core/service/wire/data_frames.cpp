#include "kestrune-core/service/wire/data_frames.hpp"

namespace kestrune::core::service::wire {

Bytes encode_data_frame(FrameTag tag, std::uint32_t first, std::uint32_t second, ByteView data) {
  const std::uint8_t header[kFrameHeaderLen] = {
      static_cast<std::uint8_t>(tag),
      static_cast<std::uint8_t>(first >> 24),  static_cast<std::uint8_t>(first >> 16),
      static_cast<std::uint8_t>(first >> 8),   static_cast<std::uint8_t>(first),
      static_cast<std::uint8_t>(second >> 24), static_cast<std::uint8_t>(second >> 16),
      static_cast<std::uint8_t>(second >> 8),  static_cast<std::uint8_t>(second)};
  // One allocation of the exact size, no zero fill before the copy.
  Bytes out;
  out.reserve(kFrameHeaderLen + data.size());
  out.insert(out.end(), header, header + kFrameHeaderLen);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace kestrune::core::service::wire
