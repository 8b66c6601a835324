/*
 * Formats a window error as text; code 5 gives "(0x00000005)".
 */
#include "platform/window.hpp"

#include <fmt/format.h>

namespace kestrune::platform {

std::string WindowError::to_string() const { return fmt::format("{} (0x{:08X})", message, code); }

}  // namespace kestrune::platform
