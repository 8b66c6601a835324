#pragma once

#include <cstdint>

namespace kestrune::core::pipeline {

// The video codec of a stream, stored as one byte wherever it travels and
// passed on as the number 0, 1 or 2.
enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

}  // namespace kestrune::core::pipeline
