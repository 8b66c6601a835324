#pragma once
// Errors of a v6 handshake. Every failure the Noise state machine reports
// itself is folded into InvalidMessage; the other kinds come from the checks
// made around it. The numeric values travel in logs as the error field.

#include <cstdint>
#include <string_view>

namespace kestrune::core::noise {

enum class NoiseError : std::uint8_t {
  UnknownPattern = 0,
  InvalidMessage = 1,
  LowOrderKey = 2,
  StaticKeyMismatch = 3,
};

inline constexpr std::string_view kUnknownPatternText = "unknown Noise pattern";
inline constexpr std::string_view kInvalidMessageText = "the Noise message is not valid";
inline constexpr std::string_view kLowOrderKeyText = "a Noise peer key is a low-order point";
inline constexpr std::string_view kStaticKeyMismatchText =
    "the Noise static key is not the clear key of the blob";

constexpr std::string_view error_text(NoiseError e) {
  switch (e) {
    case NoiseError::UnknownPattern: return kUnknownPatternText;
    case NoiseError::InvalidMessage: return kInvalidMessageText;
    case NoiseError::LowOrderKey: return kLowOrderKeyText;
    case NoiseError::StaticKeyMismatch: return kStaticKeyMismatchText;
  }
  return kInvalidMessageText;
}

}  // namespace kestrune::core::noise
