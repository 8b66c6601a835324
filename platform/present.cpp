/*
 * Formats GPU errors as text and gives the bytes per texel.
 */
#include "platform/present.hpp"

#include <fmt/format.h>

namespace kestrune::platform {

// Pads the code to eight digits: 0x57 prints as 0x00000057.
std::string GpuError::to_string() const { return fmt::format("{} (0x{:08X})", message, code); }

int texel_bytes(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8: return 4;
    case TextureFormat::R8: return 1;
    case TextureFormat::Rg8: return 2;
    case TextureFormat::R16: return 2;
    case TextureFormat::Rg16: return 4;
  }
  return 4;
}

}  // namespace kestrune::platform
