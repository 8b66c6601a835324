#pragma once
// The error of every desktop-helper operation: a kind the caller can act on
// and the text it is worded with. An operating-system error keeps the
// system's code and reads "message (os error N)".

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/os_error.hpp"

namespace kestrune::desktop_helper {

enum class ErrorKind : std::uint8_t {
  PermissionDenied,
  TimedOut,
  InvalidData,
  Interrupted,
  UnexpectedEof,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  int os_code = 0;  // set only for operating-system errors

  static Error os(const platform::OsError& e);
  bool is_os() const { return os_code != 0; }
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

inline Err<Error> fail(ErrorKind kind, std::string_view message) { return err(Error{kind, std::string(message)}); }
inline Err<Error> fail_os(const platform::OsError& e) { return err(Error::os(e)); }

template <class T>
using Result = kestrune::Result<T, Error>;

}  // namespace kestrune::desktop_helper
