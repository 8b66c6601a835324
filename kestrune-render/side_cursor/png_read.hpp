#pragma once
// The cursor's PNG, read with libpng under limits: the header must give
// exactly the expected size, 8 bits per channel and RGBA; the input goes to
// the decoder in pieces of 32 KiB; the decoder's own memory is held to
// 64 MiB in all; ancillary chunks are skipped unread. Errors and warnings
// stay silent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrune::render::side_cursor {

inline constexpr std::size_t kPngInputPiece = 32 * 1024;
inline constexpr std::size_t kPngMemoryLimit = 64u << 20;

struct PngReadStats {
  std::size_t peak_bytes = 0;  // the most the decoder held at once
};

// The rows, width × height × 4 bytes without padding; nothing on any failure.
std::optional<std::vector<std::uint8_t>> read_cursor_png(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                         std::uint32_t height, PngReadStats* stats = nullptr);

}  // namespace kestrune::render::side_cursor
