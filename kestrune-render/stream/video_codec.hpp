#pragma once

#include <cstdint>

namespace kestrune::render::stream {

// The stream's codec as the SDP file names it; as a number 0, 1, 2.
enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

}  // namespace kestrune::render::stream
