#pragma once
// Binary PPM (P6, RGB, maxval 255) from BGRA rows.

#include <cstdint>
#include <span>

#include "common/bytes.hpp"

namespace kestrune::tools::capture_tool {

Bytes ppm_from_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);

}  // namespace kestrune::tools::capture_tool
