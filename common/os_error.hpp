#pragma once
// How a system error reads in a message: "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace kestrune {

inline std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace kestrune
