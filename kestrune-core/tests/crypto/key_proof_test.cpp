#include <gtest/gtest.h>

#include "crypto/test_hex.hpp"
#include "kestrune-core/crypto/key_proof.hpp"

namespace kestrune::core::crypto {
namespace {

using test::filled;
using test::hex_array;

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kZero = {0};

TEST(KeyProof, SeparatorsAroundEveryText) {
  const auto key = filled<32>(9);
  const auto pub = filled<32>(0xA5);
  EXPECT_EQ(key_proof(key, "ctx", "nonce", pub),
            hmac_sha256(key, concat({as_bytes(kKeyProofLabel), kZero, as_bytes("ctx"), kZero,
                                     as_bytes("nonce"), kZero, pub})));
  // An empty context still has a separator on each side.
  EXPECT_EQ(key_proof(key, "", "nonce", pub),
            hmac_sha256(key, concat({as_bytes(kKeyProofLabel), kZero, kZero, as_bytes("nonce"),
                                     kZero, pub})));
  // Moving a byte between context and nonce changes the proof.
  EXPECT_NE(key_proof(key, "ab", "c", pub), key_proof(key, "a", "bc", pub));
}

// RFC 7748 key pairs: the node is Alice, the relay Bob.
const X25519Key kNodeSecret =
    hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const X25519Key kNodePublic =
    hex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const X25519Key kRelaySecret =
    hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const X25519Key kRelayPublic =
    hex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const RelayNonce kNonce = hex_array<16>("00112233445566778899AABBCCDDEEFF");

TEST(RegisterProof, PasswordDigestWinsOverKeyProof) {
  auto proof = register_proof(kNonce, "hunter2", kNodeSecret, kNodePublic, kRelayPublic);
  ASSERT_TRUE(proof);
  EXPECT_EQ(*proof, sha256(concat({kNonce, as_bytes("hunter2")})));
}

TEST(RegisterProof, KeyProofTheRelayCanCheck) {
  auto proof = register_proof(kNonce, std::nullopt, kNodeSecret, kNodePublic, kRelayPublic);
  ASSERT_TRUE(proof);
  // The relay computes the same secret from its side and the lower-case hex nonce.
  EXPECT_EQ(*proof, key_proof(x25519(kRelaySecret, kNodePublic), kRelayRegisterContext,
                              "00112233445566778899aabbccddeeff", kNodePublic));
}

TEST(RegisterProof, AbsentWithoutCredentialsOrWithLowOrderRelayKey) {
  EXPECT_FALSE(register_proof(kNonce, std::nullopt, kNodeSecret, kNodePublic, std::nullopt));
  EXPECT_FALSE(register_proof(kNonce, std::nullopt, kNodeSecret, kNodePublic, filled<32>(0)));
}

}  // namespace
}  // namespace kestrune::core::crypto
