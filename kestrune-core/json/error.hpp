#pragma once
// The error of every JSON read: a message, and where reading stopped.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrune::core::json {

struct Error {
  std::string message;
  // 1-based; 0 when the error has no place in a text (read from a Value).
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C", or the message alone without a place.
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = kestrune::Result<T, Error>;

// Reader messages that callers and tests compare against.
namespace msg {
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidLiteral = "expected ident";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8";
inline constexpr std::string_view kLoneSurrogate = "lone surrogate in hex escape";
inline constexpr std::string_view kInvalidHexEscape = "invalid hex escape";
// Prefixes of the binding errors; the rest names the field, the value or the expectation.
inline constexpr std::string_view kDuplicateField = "duplicate field ";
inline constexpr std::string_view kMissingField = "missing field ";
inline constexpr std::string_view kInvalidType = "invalid type: ";
inline constexpr std::string_view kInvalidValue = "invalid value: ";
inline constexpr std::string_view kInvalidLength = "invalid length ";
inline constexpr std::string_view kUnknownVariant = "unknown variant ";
inline constexpr std::string_view kExpectedOneKey = "expected a map with a single key";
inline constexpr std::string_view kUnitVariant = "unit variant";
inline constexpr std::string_view kStringOrMap = "string or map";
}  // namespace msg

}  // namespace kestrune::core::json
