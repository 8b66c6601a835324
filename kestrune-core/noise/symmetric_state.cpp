/*
 * Keeps the running secrets of a handshake: a chaining key that absorbs DH results and a hash that
 * absorbs everything sent. Each mix_key() derives the next chaining key and a fresh cipher key,
 * while the hash serves as associated data for each encryption. A message therefore opens only if
 * both sides agree on all that came before it. split() finally turns the chaining key into the two
 * transport keys.
 */
#include "kestrune-core/noise/symmetric_state.hpp"

#include <algorithm>

namespace kestrune::core::noise {
namespace {

// Noise's HKDF with two outputs is RFC 5869 HKDF with the chaining key as
// salt, an empty info and 64 bytes of output.
void noise_hkdf2(const crypto::Sha256Digest& ck, ByteView ikm, crypto::Sha256Digest& out1,
                 crypto::Sha256Digest& out2) {
  std::array<std::uint8_t, 64> okm{};
  crypto::hkdf_sha256(ck, ikm, {}, okm);
  std::copy(okm.begin(), okm.begin() + 32, out1.begin());
  std::copy(okm.begin() + 32, okm.end(), out2.begin());
  crypto::wipe(okm);
}

}  // namespace

SymmetricState::SymmetricState(std::string_view protocol_name) {
  auto name = as_bytes(protocol_name);
  // Both supported protocol names are exactly 32 characters, so they are copied as they are; a
  // shorter name would be padded with zeros.
  if (name.size() <= h_.size()) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = crypto::sha256(name);
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { crypto::wipe(ck_); }

void SymmetricState::mix_key(ByteView input_key_material) {
  crypto::Sha256Digest next_ck{}, temp_k{};
  noise_hkdf2(ck_, input_key_material, next_ck, temp_k);
  ck_ = next_ck;
  cipher_.initialize_key(temp_k);
  crypto::wipe(next_ck);
  crypto::wipe(temp_k);
}

void SymmetricState::mix_hash(ByteView data) {
  crypto::Sha256 hash;
  hash.update(h_);
  hash.update(data);
  h_ = hash.finish();
}

Result<Bytes, NoiseError> SymmetricState::encrypt_and_hash(ByteView plaintext) {
  // The hash must be the associated data before the ciphertext is mixed in, as the reader has only
  // the earlier hash when it decrypts.
  KR_TRY(Bytes ciphertext, cipher_.encrypt_with_ad(h_, plaintext));
  mix_hash(ciphertext);
  return ciphertext;
}

Result<Bytes, NoiseError> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  KR_TRY(Bytes plaintext, cipher_.decrypt_with_ad(h_, ciphertext));
  // Mixes the ciphertext, not the plaintext, to match the writer's hash. A failed decryption
  // returns above and leaves h_ unchanged.
  mix_hash(ciphertext);
  return plaintext;
}

SplitKeys SymmetricState::split() const {
  SplitKeys keys;
  noise_hkdf2(ck_, {}, keys.initiator_to_responder, keys.responder_to_initiator);
  return keys;
}

}  // namespace kestrune::core::noise
