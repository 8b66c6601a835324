#pragma once
// The pixel conversion of the X11 pointer, kept free of X headers so that
// tests can drive it.

#include <span>

#include "common/bytes.hpp"

namespace kestrune::platform::capture {

// XFixes pointer pixels carry premultiplied ARGB in the low 32 bits of each
// `unsigned long` (64 bits wide on amd64). Answers straight-alpha BGRA
// bytes, four per pixel, in the same order.
Bytes straight_bgra_from_premultiplied(std::span<const unsigned long> pixels);

}  // namespace kestrune::platform::capture
