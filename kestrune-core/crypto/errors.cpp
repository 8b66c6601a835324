/*
 * Maps each CryptoError to its fixed text; a value outside the enumerators falls through to the
 * decryption text.
 */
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

}  // namespace kestrune::core::crypto
