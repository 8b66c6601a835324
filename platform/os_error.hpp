#pragma once
// An error the operating system reported: its code, its text, and a kind that
// callers act on without knowing the system's numbers.

#include <cstdint>
#include <string>

namespace kestrune::platform {

enum class OsErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AddressInUse,
  ConnectionRefused,
  Busy,        // all instances taken, or the listener's queue full: try again
  BrokenPipe,  // the other end of a connection has gone
  TimedOut,
  Interrupted,
  NoSuchProcess,
  Other,
};

struct OsError {
  OsErrorKind kind = OsErrorKind::Other;
  int code = 0;
  std::string message;

  // The system's text and kind for one of its error numbers.
  static OsError from_code(int code);
  // "message (os error N)".
  std::string to_string() const;
  friend bool operator==(const OsError&, const OsError&) = default;
};

// Error numbers of the running system that simulations and callers name.
namespace os_code {
extern const int kNotFound;
extern const int kPermissionDenied;
extern const int kAddressInUse;
extern const int kConnectionRefused;
extern const int kWouldBlock;
extern const int kBusy;
extern const int kBrokenPipe;
extern const int kInvalidArgument;
extern const int kNameTooLong;
extern const int kNoSuchProcess;
extern const int kNotConnected;
extern const int kInterrupted;
extern const int kNotDirectory;
extern const int kTooManyLinks;
}  // namespace os_code

}  // namespace kestrune::platform
