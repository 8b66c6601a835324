/*
 * Mixes the two directional keys and an extra secret into one HKDF-SHA256 input, salted by the
 * caller, and cuts the 64-byte output into a new key for each direction. Intermediate buffers are
 * wiped before returning.
 */
#include "kestrune-core/v6/key_schedule.hpp"

#include <algorithm>

#include "common/fatal.hpp"

namespace kestrune::core::v6 {
namespace {

constexpr std::size_t kOutputLen = 64;
constexpr std::size_t kHkdfMaxLen = 255 * crypto::kSha256Len;
constexpr std::string_view kLengthInvariant = "64 bytes is a valid HKDF-SHA256 length";

}  // namespace

// Copying is allowed, so each copy wipes its own keys.
SessionKeys::~SessionKeys() {
  crypto::wipe(initiator_to_responder);
  crypto::wipe(responder_to_initiator);
}

SessionKeys derive_session_keys(const std::array<std::uint8_t, 32>& salt,
                                const crypto::AeadKey& initiator_to_responder,
                                const crypto::AeadKey& responder_to_initiator, ByteView extra) {
  Bytes ikm;
  // Reserving the full size keeps the inserts from reallocating, which would leave key bytes in
  // freed memory that the wipe below cannot reach.
  ikm.reserve(2 * crypto::kAeadKeyLen + extra.size());
  ikm.insert(ikm.end(), initiator_to_responder.begin(), initiator_to_responder.end());
  ikm.insert(ikm.end(), responder_to_initiator.begin(), responder_to_initiator.end());
  ikm.insert(ikm.end(), extra.begin(), extra.end());

  std::array<std::uint8_t, kOutputLen> okm{};
  if (okm.size() > kHkdfMaxLen) fatal(kLengthInvariant);
  auto prk = crypto::hkdf_sha256_extract(salt, ikm);
  crypto::hkdf_sha256_expand(prk, as_bytes(kSessionLabel), okm);

  SessionKeys keys;
  std::copy_n(okm.begin(), crypto::kAeadKeyLen, keys.initiator_to_responder.begin());
  // The second key starts where the first ends, so the two never share output bytes.
  std::copy_n(okm.begin() + crypto::kAeadKeyLen, crypto::kAeadKeyLen,
              keys.responder_to_initiator.begin());
  crypto::wipe(okm);
  crypto::wipe(prk);
  crypto::wipe(ikm);
  return keys;
}

}  // namespace kestrune::core::v6
