/*
 * Checks HChaCha20, XChaCha20-Poly1305 and PBKDF2-HMAC-SHA256 against fixed vectors. Hex literals
 * pass through two local helpers into byte vectors or arrays, and results are turned back into hex
 * so that a mismatch prints readably. The sealing test also opens what it sealed, then changes one
 * input at a time and expects each open to fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/bytes.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/crypto/xchacha.hpp"

namespace kestrune::core::crypto {
namespace {

Bytes xchacha_test_hex(std::string_view s) {
  Bytes b;
  // EXPECT, not ASSERT: a fatal gtest assertion returns without a value, so it only compiles in a
  // void function.
  EXPECT_TRUE(from_hex(s, b)) << s;
  return b;
}

template <std::size_t N>
std::array<std::uint8_t, N> xchacha_test_arr(std::string_view s) {
  auto b = xchacha_test_hex(s);
  EXPECT_EQ(b.size(), N);
  std::array<std::uint8_t, N> a{};
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

// draft-irtf-cfrg-xchacha 2.2.1.
TEST(XChaCha, HChaCha20KnownAnswer) {
  const auto key = xchacha_test_arr<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto nonce = xchacha_test_arr<16>("000000090000004a0000000031415927");
  EXPECT_EQ(to_hex(hchacha20(key, nonce)), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// draft-irtf-cfrg-xchacha A.3.1.
TEST(XChaCha, SealAndOpenKnownAnswer) {
  const auto key = xchacha_test_arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = xchacha_test_arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes aad = xchacha_test_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string sealed_hex =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  // The result is the ciphertext, as long as the text, with the 16-byte tag after it: 114 + 16 =
  // 130 bytes.
  const Bytes sealed = xchacha20poly1305_seal(key, nonce, aad, as_bytes(text));
  EXPECT_EQ(to_hex(sealed), sealed_hex);

  auto opened = xchacha20poly1305_open(key, nonce, aad, sealed);
  // Fatal, because the next line dereferences the result.
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);

  // Any changed input fails: a byte of the body, of the tag, of either nonce
  // half, of the associated data; and a short input.
  Bytes body = sealed;
  body[3] ^= 1;
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, body));
  Bytes tag = sealed;
  // The tag comes last, so the final byte belongs to it.
  tag.back() ^= 0x80;
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, tag));
  // 0 and 15 are the ends of the 16 bytes that go into HChaCha20; 16 and 23 are the ends of the 8
  // that remain for the inner cipher.
  for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{23}}) {
    auto n = nonce;
    n[i] ^= 1;
    EXPECT_FALSE(xchacha20poly1305_open(key, n, aad, sealed)) << i;
  }
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, {}, sealed));
  // One byte short of a whole tag, so there is no ciphertext length to work out: 15 - 16 would
  // wrap if unsigned.
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, ByteView(sealed.data(), 15)));
}

TEST(XChaCha, EmptyMessageIsATagOnly) {
  AeadKey key{};
  XNonce nonce{};
  const Bytes sealed = xchacha20poly1305_seal(key, nonce, as_bytes(std::string_view("ad")), {});
  EXPECT_EQ(sealed.size(), kAeadTagLen);
  auto opened = xchacha20poly1305_open(key, nonce, as_bytes(std::string_view("ad")), sealed);
  ASSERT_TRUE(opened);
  // Success with no bytes must stay distinct from failure, hence the separate check on the result
  // itself before this one.
  EXPECT_TRUE(opened->empty());
}

TEST(Pbkdf2, KnownAnswers) {
  struct Case {
    // A std::string keeps its length, which matters for the long password: its first byte is zero
    // and would end a C string.
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    const char* hex;
  };
  std::string long_password;
  for (int i = 0; i < 100; ++i) long_password.push_back(static_cast<char>(i));
  const Case cases[] = {
      // RFC 7914 section 11 (first block).
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
      // Over 64 bytes: HMAC hashes the password first (Python's hashlib agrees).
      {long_password, "salt", 2, "455b0b48d4700db7de10d772e9fcb3b332d27abc30116133a708edc16a4df8a4"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> out{};
    pbkdf2_hmac_sha256(as_bytes(c.password), as_bytes(c.salt), c.iterations, out);
    // Prints the password's length, since the long one holds control characters.
    EXPECT_EQ(to_hex(out), c.hex) << c.password.size() << " bytes, " << c.iterations;
  }
  // A long password and its SHA-256 are the same HMAC key.
  std::array<std::uint8_t, 32> a{}, b{};
  pbkdf2_hmac_sha256(as_bytes(long_password), as_bytes(std::string_view("salt")), 2, a);
  // The digest is 32 bytes, under the 64-byte HMAC block, so it is used as it is and not hashed
  // again.
  const auto digest = sha256(as_bytes(long_password));
  pbkdf2_hmac_sha256(digest, as_bytes(std::string_view("salt")), 2, b);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kestrune::core::crypto
