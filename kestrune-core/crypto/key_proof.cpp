#include "kestrune-core/crypto/key_proof.hpp"

#include "common/bytes.hpp"

namespace kestrune::core::crypto {

Sha256Digest key_proof(const std::array<std::uint8_t, 32>& key, std::string_view context,
                       std::string_view nonce, const X25519Key& public_key) {
  static constexpr std::uint8_t kSeparator = 0;
  Bytes msg;
  msg.reserve(kKeyProofLabel.size() + context.size() + nonce.size() + 3 + public_key.size());
  auto put = [&msg](ByteView b) { msg.insert(msg.end(), b.begin(), b.end()); };
  put(as_bytes(kKeyProofLabel));
  msg.push_back(kSeparator);
  put(as_bytes(context));
  msg.push_back(kSeparator);
  put(as_bytes(nonce));
  msg.push_back(kSeparator);
  put(public_key);
  return hmac_sha256(key, msg);
}

std::optional<Sha256Digest> register_proof(const RelayNonce& nonce,
                                           std::optional<std::string_view> relay_password,
                                           const X25519Key& identity_secret,
                                           const X25519Key& identity_public,
                                           const std::optional<X25519Key>& relay_public_key) {
  if (relay_password) return sha256({nonce, as_bytes(*relay_password)});
  if (!relay_public_key) return std::nullopt;
  X25519Key shared = x25519(identity_secret, *relay_public_key);
  std::optional<Sha256Digest> proof;
  if (!is_all_zero(shared)) proof = key_proof(shared, kRelayRegisterContext, to_hex(nonce), identity_public);
  wipe(shared);
  return proof;
}

}  // namespace kestrune::core::crypto
