/*
 * Builds XChaCha20-Poly1305 from a hand-written HChaCha20 step and the existing 12-byte-nonce
 * cipher. Seal and open both derive an Inner from the key and the 24-byte nonce, then hand its
 * subkey and short nonce to the shared AEAD calls. The two directions must split the nonce alike,
 * or nothing opens.
 */
#include "kestrune-core/crypto/xchacha.hpp"

#include <cstring>

#include "common/fatal.hpp"

namespace kestrune::core::crypto {

namespace {

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter_round(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// The subkey and the 12-byte nonce of the inner ChaCha20-Poly1305.
struct Inner {
  AeadKey key;
  AeadNonce nonce{};
  Inner(const AeadKey& k, const XNonce& n) {
    HChaChaNonce head;
    std::memcpy(head.data(), n.data(), head.size());
    key = hchacha20(k, head);
    // Nonce bytes 0..15 went into the subkey; bytes 16..23 land at 4..11 here, and the first four
    // stay zero.
    std::memcpy(nonce.data() + 4, n.data() + 16, 8);
  }
  // Runs on each normal return; with copying deleted, no second Inner holds the subkey.
  ~Inner() { wipe(key); }
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
};

}  // namespace

AeadKey hchacha20(const AeadKey& key, const HChaChaNonce& nonce) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load_le32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load_le32(nonce.data() + 4 * i);
  // Each pass is four column rounds' worth of mixing, then four diagonals: two rounds, so ten
  // passes make 20.
  for (int i = 0; i < 10; ++i) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  AeadKey out;
  for (int i = 0; i < 4; ++i) store_le32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store_le32(out.data() + 16 + 4 * i, x[12 + i]);
  // The rounds can be run backwards, so the full final state would give the key away.
  wipe(x, sizeof x);
  return out;
}

Bytes xchacha20poly1305_seal(const AeadKey& key, const XNonce& nonce, ByteView aad, ByteView plain) {
  Inner inner(key, nonce);
  // A 5-byte message gives 21 bytes: ciphertext at 0..4, tag at 5..20.
  Bytes out(plain.size() + kAeadTagLen);
  if (!plain.empty()) std::memcpy(out.data(), plain.data(), plain.size());
  AeadTag tag;
  if (!aead_try_seal_in_place(inner.key, inner.nonce, aad, std::span(out.data(), plain.size()), tag)) {
    wipe(out);
    fatal(std::string(kXChaChaSealFatal));
  }
  std::memcpy(out.data() + plain.size(), tag.data(), kAeadTagLen);
  return out;
}

std::optional<Bytes> xchacha20poly1305_open(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                            ByteView sealed) {
  // Exactly 16 bytes passes on: that is a sealed empty message.
  if (sealed.size() < kAeadTagLen) return std::nullopt;
  Inner inner(key, nonce);
  return aead_open(inner.key, inner.nonce, aad, sealed);
}

}  // namespace kestrune::core::crypto
