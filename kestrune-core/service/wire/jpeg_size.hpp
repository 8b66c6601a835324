#pragma once
// The pixel size of a JPEG image from its first frame header.

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace kestrune::core::service::wire {

struct JpegSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const JpegSize&, const JpegSize&) = default;
};

// None when the bytes are not a JPEG whose segments lead to a frame header.
std::optional<JpegSize> jpeg_size(ByteView jpeg);

}  // namespace kestrune::core::service::wire
