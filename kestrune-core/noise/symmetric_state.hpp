#pragma once
// The Noise SymmetricState for SHA-256: chaining key, handshake hash and the
// CipherState they key.

#include <string_view>
#include <utility>

#include "kestrune-core/noise/cipher_state.hpp"

namespace kestrune::core::noise {

// The two transport keys of Split(): the first for the initiator's sending
// direction, the second for the responder's.
struct SplitKeys {
  crypto::AeadKey initiator_to_responder{};
  crypto::AeadKey responder_to_initiator{};
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();
  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;

  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  Result<Bytes, NoiseError> encrypt_and_hash(ByteView plaintext);
  Result<Bytes, NoiseError> decrypt_and_hash(ByteView ciphertext);
  SplitKeys split() const;

  bool has_key() const { return cipher_.has_key(); }
  const crypto::Sha256Digest& handshake_hash() const { return h_; }

 private:
  crypto::Sha256Digest ck_{};
  crypto::Sha256Digest h_{};
  CipherState cipher_;
};

}  // namespace kestrune::core::noise
