#include "platform/capture.hpp"

#include <cstdio>

namespace kestrune::platform::capture {

std::string Error::to_string() const {
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "0x%08X", static_cast<unsigned>(code));
  return call + ": " + message + " (" + code_text + ")";
}

}  // namespace kestrune::platform::capture
