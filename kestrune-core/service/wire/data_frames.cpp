#include "kestrune-core/service/wire/data_frames.hpp"

#include "common/byte_order.hpp"

namespace kestrune::core::service::wire {

Bytes encode_data_frame(FrameTag tag, std::uint32_t first, std::uint32_t second, ByteView data) {
  // One allocation of the exact size, no zero fill before the copy.
  Bytes out;
  out.reserve(kFrameHeaderLen + data.size());
  out.push_back(static_cast<std::uint8_t>(tag));
  append_be(out, first);
  append_be(out, second);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace kestrune::core::service::wire
