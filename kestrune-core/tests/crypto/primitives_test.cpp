/*
 * Checks the crypto primitives against published RFC and FIPS vectors, so that a change in the
 * underlying implementation shows up as different bytes. Inputs are mostly written as hex text,
 * turned into byte buffers by the two local helpers, and results are turned back into hex for
 * comparison. Some checks instead compare two routes to the same result, such as piecewise and
 * one-shot hashing.
 */
#include <gtest/gtest.h>

#include "common/bytes.hpp"
#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::core::crypto {
namespace {

// A malformed string fails the test but does not stop it, since EXPECT is not fatal; the caller
// then works on whatever b holds.
Bytes hex(std::string_view s) {
  Bytes b;
  EXPECT_TRUE(from_hex(s, b));
  return b;
}

// The text must decode to at most N bytes, as the copy takes its length from the input; a shorter
// one leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view s) {
  auto b = hex(s);
  std::array<std::uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// RFC 8439 section 2.8.2.
TEST(Primitives, ChaChaPolyMatchesRfc8439) {
  auto key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = arr<12>("070000004041424344454647");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  auto sealed = aead_seal(key, nonce, aad, as_bytes(text));
  EXPECT_EQ(to_hex(ByteView(sealed).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(to_hex(ByteView(sealed).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  auto opened = aead_open(key, nonce, aad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(*opened), text);

  // A flipped bit fails and leaves the buffer as it was.
  Bytes body(sealed.begin(), sealed.end() - 16);
  Bytes before = body;
  AeadTag tag;
  std::copy(sealed.end() - 16, sealed.end(), tag.begin());
  // One wrong tag bit must be enough to refuse; the ciphertext itself is still the good one.
  tag[0] ^= 1;
  EXPECT_FALSE(aead_open_in_place(key, nonce, aad, body, tag));
  EXPECT_EQ(body, before);
}

// RFC 5869 test case 1.
TEST(Primitives, HkdfMatchesRfc5869) {
  auto ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = hex("000102030405060708090a0b0c");
  auto info = hex("f0f1f2f3f4f5f6f7f8f9");
  // The output length is the buffer's size: 42 bytes take two 32-byte HMAC blocks, the second cut
  // to 10.
  Bytes okm(42);
  hkdf_sha256(salt, ikm, info, okm);
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// RFC 7748 section 6.1.
TEST(Primitives, X25519MatchesRfc7748) {
  auto a = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto pa = x25519_public(a);
  auto pb = x25519_public(b);
  EXPECT_EQ(to_hex(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(x25519(a, pb)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(x25519(b, pa), x25519(a, pb));
  X25519Key zero{};
  // x25519 hands back the all-zero secret for such a peer key, so refusing it is left to whoever
  // calls.
  EXPECT_TRUE(is_all_zero(x25519(a, zero)));
}

TEST(Primitives, ShaAndHmac) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha512 h;
  h.update(as_bytes("a"));
  h.update(as_bytes("bc"));
  EXPECT_EQ(h.finish(), sha512(as_bytes("abc")));
  // FIPS 180 examples.
  EXPECT_EQ(to_hex(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(sha1(ByteView())), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(constant_time_equal(as_bytes("ab"), as_bytes("ab")));
  EXPECT_FALSE(constant_time_equal(as_bytes("ab"), as_bytes("abc")));
}

}  // namespace
}  // namespace kestrune::core::crypto
