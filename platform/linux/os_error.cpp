/*
 * Turns errno values into the program's own error type. The named constants let other code compare
 * codes without including the system header, while from_code sorts a code into a coarse kind and
 * keeps the number and the system's text beside it.
 */
#include <errno.h>
#include <string.h>

#include "platform/os_error.hpp"

namespace kestrune::platform {

namespace os_code {
const int kNotFound = ENOENT;
const int kPermissionDenied = EACCES;
const int kAddressInUse = EADDRINUSE;
const int kConnectionRefused = ECONNREFUSED;
const int kWouldBlock = EAGAIN;
const int kBusy = EBUSY;
const int kBrokenPipe = EPIPE;
const int kInvalidArgument = EINVAL;
const int kNameTooLong = ENAMETOOLONG;
const int kNoSuchProcess = ESRCH;
const int kNotConnected = ENOTCONN;
const int kInterrupted = EINTR;
const int kNotDirectory = ENOTDIR;
const int kTooManyLinks = ELOOP;
}  // namespace os_code

namespace {

// Several codes share a kind, so the kind alone cannot give the code back: EAGAIN and EBUSY are
// both Busy. A code not listed becomes Other, with its number still kept in the OsError.
OsErrorKind kind_of(int code) {
  switch (code) {
    case ENOENT: return OsErrorKind::NotFound;
    case EACCES:
    case EPERM: return OsErrorKind::PermissionDenied;
    case EADDRINUSE: return OsErrorKind::AddressInUse;
    case ECONNREFUSED: return OsErrorKind::ConnectionRefused;
    case EAGAIN:
    case EBUSY: return OsErrorKind::Busy;
    case EPIPE:
    case ECONNRESET: return OsErrorKind::BrokenPipe;
    case ETIMEDOUT: return OsErrorKind::TimedOut;
    case EINTR: return OsErrorKind::Interrupted;
    case ESRCH: return OsErrorKind::NoSuchProcess;
    default: return OsErrorKind::Other;
  }
}

}  // namespace

OsError OsError::from_code(int code) {
  char buf[256];
  // The GNU strerror_r answers a pointer that may or may not be buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return OsError{kind_of(code), code, text};
}

std::string OsError::to_string() const { return message + " (os error " + std::to_string(code) + ")"; }

}  // namespace kestrune::platform
