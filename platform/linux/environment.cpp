/*
 * Sets a process environment variable from two string views, replacing a value already there;
 * failures come back as error codes.
 */
#include <errno.h>
#include <stdlib.h>

#include <string>

#include "platform/environment.hpp"

namespace kestrune::platform {

Result<void, std::error_code> set_env(std::string_view name, std::string_view value) {
  // setenv needs a terminating NUL, which a string_view need not have.
  const std::string n(name);
  const std::string v(value);
  // A NUL inside would silently cut the value.
  if (n.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
    return err(std::make_error_code(std::errc::invalid_argument));
  }
  if (::setenv(n.c_str(), v.c_str(), 1) != 0) return err(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace kestrune::platform
