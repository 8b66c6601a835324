/*
 * Formats decoder errors as text and matches a candidate's kind against enumeration flags.
 */
#include "platform/decoder.hpp"

#include <fmt/format.h>

namespace kestrune::platform {

std::string DecoderError::to_string() const { return fmt::format("{} (0x{:08X})", message, code); }

bool decoder_admitted(std::uint32_t flags, bool async, bool hardware) {
  // Flags 0x05 admit synchronous hardware but not asynchronous.
  if (hardware && (flags & kEnumHardware) == 0) return false;
  return (flags & (async ? kEnumAsync : kEnumSync)) != 0;
}

}  // namespace kestrune::platform
