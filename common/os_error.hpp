#pragma once
// How a system error reads in a message: "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace kestrune {

inline std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Whether `ec` is the errno `code`, whichever category carried it.
inline bool is_errno(const std::error_code& ec, int code) {
  return ec == std::error_code(code, std::system_category()) || ec == std::error_code(code, std::generic_category());
}

}  // namespace kestrune
