/*
 * Walks the JPEG segments from the start marker to the first frame header and reads the size
 * there, without decoding any picture data.
 */
#include "kestrune-core/service/wire/jpeg_size.hpp"

#include "common/byte_order.hpp"

namespace kestrune::core::service::wire {

namespace {

constexpr std::size_t kMinJpegBytes = 6;
constexpr std::size_t kMinRemaining = 4;

// 0xC4 holds Huffman tables, 0xC8 is reserved and 0xCC sets arithmetic coding, so none of them
// starts a frame.
bool is_start_of_frame(std::uint8_t code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

}  // namespace

std::optional<JpegSize> jpeg_size(ByteView b) {
  if (b.size() < kMinJpegBytes || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t pos = 2;
  // Each step needs a marker and its length: at least 4 bytes from `pos`.
  while (pos + kMinRemaining <= b.size()) {
    if (b[pos] != 0xFF) return std::nullopt;
    const std::uint8_t code = b[pos + 1];
    if (code == 0xFF) {
      ++pos;  // fill byte
      continue;
    }
    if (is_start_of_frame(code)) {
      if (pos + 9 > b.size()) return std::nullopt;
      return JpegSize{load_be<std::uint16_t>(b, pos + 7), load_be<std::uint16_t>(b, pos + 5)};
    }
    // The length counts its own two bytes but not the marker: a length of 16 moves on by 18.
    pos += 2 + load_be<std::uint16_t>(b, pos + 2);
  }
  return std::nullopt;
}

}  // namespace kestrune::core::service::wire
