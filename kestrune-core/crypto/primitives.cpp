#include "kestrune-core/crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

#include "common/fatal.hpp"

namespace kestrune::core::crypto {
namespace {

void check(int ok, const char* what) {
  if (ok != 1) fatal(what);
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* chacha() {
  static const EVP_CIPHER* c = EVP_chacha20_poly1305();
  return c;
}

int as_len(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) fatal("crypto input too large");
  return static_cast<int>(n);
}

}  // namespace

void wipe(void* data, std::size_t len) { OPENSSL_cleanse(data, len); }

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void aead_seal_in_place(const AeadKey& key, const AeadNonce& nonce, ByteView aad,
                        std::span<std::uint8_t> data, AeadTag& tag) {
  CipherCtx c;
  check(EVP_EncryptInit_ex(c.ctx, chacha(), nullptr, key.data(), nonce.data()), "aead init");
  int len = 0;
  if (!aad.empty()) check(EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), as_len(aad.size())), "aead aad");
  if (!data.empty())
    check(EVP_EncryptUpdate(c.ctx, data.data(), &len, data.data(), as_len(data.size())), "aead seal");
  check(EVP_EncryptFinal_ex(c.ctx, nullptr, &len), "aead final");
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, tag.data()), "aead tag");
}

bool aead_open_in_place(const AeadKey& key, const AeadNonce& nonce, ByteView aad,
                        std::span<std::uint8_t> data, const AeadTag& tag) {
  CipherCtx c;
  check(EVP_DecryptInit_ex(c.ctx, chacha(), nullptr, key.data(), nonce.data()), "aead init");
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), as_len(aad.size())) != 1)
    return false;
  Bytes scratch(data.begin(), data.end());
  if (!scratch.empty() &&
      EVP_DecryptUpdate(c.ctx, scratch.data(), &len, scratch.data(), as_len(scratch.size())) != 1) {
    wipe(scratch);
    return false;
  }
  AeadTag t = tag;
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, t.data()), "aead set tag");
  bool ok = EVP_DecryptFinal_ex(c.ctx, nullptr, &len) == 1;
  if (ok) std::memcpy(data.data(), scratch.data(), scratch.size());
  wipe(scratch);
  return ok;
}

Bytes aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteView aad, ByteView plain) {
  Bytes out(plain.size() + kAeadTagLen);
  std::memcpy(out.data(), plain.data(), plain.size());
  AeadTag tag;
  aead_seal_in_place(key, nonce, aad, std::span(out.data(), plain.size()), tag);
  std::memcpy(out.data() + plain.size(), tag.data(), kAeadTagLen);
  return out;
}

std::optional<Bytes> aead_open(const AeadKey& key, const AeadNonce& nonce, ByteView aad,
                               ByteView sealed) {
  if (sealed.size() < kAeadTagLen) return std::nullopt;
  std::size_t n = sealed.size() - kAeadTagLen;
  Bytes out(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
  AeadTag tag;
  std::memcpy(tag.data(), sealed.data() + n, kAeadTagLen);
  if (!aead_open_in_place(key, nonce, aad, out, tag)) return std::nullopt;
  return out;
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), "digest");
  return out;
}
}  // namespace

Sha256Digest sha256(ByteView data) { return digest<kSha256Len>(EVP_sha256(), data); }
Sha512Digest sha512(ByteView data) { return digest<kSha512Len>(EVP_sha512(), data); }

#define KR_HASHER(Cls, md, Digest)                                                       \
  Cls::Cls() : ctx_(EVP_MD_CTX_new()) {                                                  \
    check(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md, nullptr), "digest init"); \
  }                                                                                      \
  Cls::~Cls() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }                        \
  void Cls::update(ByteView data) {                                                      \
    check(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()),    \
          "digest update");                                                              \
  }                                                                                      \
  Digest Cls::finish() {                                                                 \
    Digest out{};                                                                        \
    unsigned len = 0;                                                                    \
    check(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len),          \
          "digest final");                                                               \
    return out;                                                                          \
  }
KR_HASHER(Sha256, EVP_sha256(), Sha256Digest)
KR_HASHER(Sha512, EVP_sha512(), Sha512Digest)
#undef KR_HASHER

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest out{};
  unsigned len = 0;
  static const std::uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), as_len(key.size()), data.data(),
            data.size(), out.data(), &len))
    fatal("hmac");
  return out;
}

Sha512Digest hmac_sha512(ByteView key, ByteView data) {
  Sha512Digest out{};
  unsigned len = 0;
  static const std::uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha512(), key.empty() ? &kEmpty : key.data(), as_len(key.size()), data.data(),
            data.size(), out.data(), &len))
    fatal("hmac");
  return out;
}

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  // RFC 5869: an absent salt is HashLen zero bytes, which HMAC treats like an empty key.
  return hmac_sha256(salt, ikm);
}

void hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * kSha256Len) fatal("hkdf output too long");
  Bytes block;
  Sha256Digest t{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    block.clear();
    if (counter > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    t = hmac_sha256(prk, block);
    std::size_t take = std::min(out.size() - done, kSha256Len);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
  wipe(t);
  wipe(block);
}

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  auto prk = hkdf_sha256_extract(salt, ikm);
  hkdf_sha256_expand(prk, info, out);
  wipe(prk);
}

X25519Key x25519_public(const X25519Key& private_key) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                               private_key.size());
  if (!key) fatal("x25519 private key");
  X25519Key out{};
  std::size_t len = out.size();
  check(EVP_PKEY_get_raw_public_key(key, out.data(), &len), "x25519 public key");
  EVP_PKEY_free(key);
  return out;
}

X25519Key x25519(const X25519Key& private_key, const X25519Key& peer_public) {
  X25519Key out{};
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                                private_key.size());
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                              peer_public.size());
  if (!priv || !pub) fatal("x25519 key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  check(EVP_PKEY_derive_init(ctx), "x25519 derive init");
  check(EVP_PKEY_derive_set_peer(ctx, pub), "x25519 set peer");
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result; callers check for it themselves.
  if (EVP_PKEY_derive(ctx, out.data(), &len) != 1) out.fill(0);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  return out;
}

bool is_all_zero(ByteView data) {
  std::uint8_t acc = 0;
  for (auto b : data) acc |= b;
  return acc == 0;
}

}  // namespace kestrune::core::crypto
