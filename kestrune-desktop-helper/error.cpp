/*
 * Turns a platform error into the helper's own and words it as text: three kinds carry over and
 * the rest become Other, with message and code kept. A code of 0 counts as no system error, so
 * to_string then gives the bare message.
 */
#include "kestrune-desktop-helper/error.hpp"

namespace kestrune::desktop_helper {

Error Error::os(const platform::OsError& e) {
  ErrorKind kind = ErrorKind::Other;
  switch (e.kind) {
    case platform::OsErrorKind::PermissionDenied: kind = ErrorKind::PermissionDenied; break;
    case platform::OsErrorKind::TimedOut: kind = ErrorKind::TimedOut; break;
    case platform::OsErrorKind::Interrupted: kind = ErrorKind::Interrupted; break;
    default: break;
  }
  return Error{kind, e.message, e.code};
}

std::string Error::to_string() const {
  if (!is_os()) return message;
  return message + " (os error " + std::to_string(os_code) + ")";
}

}  // namespace kestrune::desktop_helper
