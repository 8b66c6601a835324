/*
 * Pairs a numeric graphics code with a fixed text and renders the pair as one line.
 */
#include <fmt/format.h>

#include "platform/encoder.hpp"
#include "platform/encoder_devices.hpp"

namespace kestrune::platform::encoder {

// Zero-padded to eight digits: kGraphicsFail gives "unspecified error (0x80004005)".
std::string GraphicsError::to_string() const { return fmt::format("{} (0x{:08X})", message, code); }

GraphicsError graphics_error(std::uint32_t code) {
  switch (code) {
    case kGraphicsNotFound: return {code, "the object was not found"};
    case kGraphicsNoInterface: return {code, "no such interface supported"};
    case kGraphicsPointer: return {code, "invalid pointer"};
    case kGraphicsFail: return {code, "unspecified error"};
    case kGraphicsInvalidArg: return {code, "the parameter is incorrect"};
    case kGraphicsOutOfMemory: return {code, "not enough memory resources are available"};
    // An unlisted code is kept, so it still shows when printed: 0x1 reads "error (0x00000001)".
    default: return {code, "error"};
  }
}

}  // namespace kestrune::platform::encoder
