#include "kestrune-core/crypto/errors.hpp"

namespace kestrune::core::crypto {

std::string_view error_text(CryptoError e) {
  switch (e) {
    case CryptoError::Decrypt:
      return kDecryptText;
    case CryptoError::Replay:
      return kReplayText;
    case CryptoError::LowOrder:
      return kLowOrderText;
  }
  return kDecryptText;
}

std::string_view error_text(NoiseError e) {
  switch (e) {
    case NoiseError::UnknownPattern:
      return kUnknownPatternText;
    case NoiseError::InvalidMessage:
      return kInvalidMessageText;
    case NoiseError::LowOrderKey:
      return kLowOrderKeyText;
    case NoiseError::StaticKeyMismatch:
      return kStaticKeyMismatchText;
  }
  return kInvalidMessageText;
}

}  // namespace kestrune::core::crypto
