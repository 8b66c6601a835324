#pragma once

#include <cstdint>

namespace kestrune::capture::rtp {

// Stored as one byte wherever a stream's codec travels.
enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

}  // namespace kestrune::capture::rtp
