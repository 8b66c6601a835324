#include "kestrune-core/crypto/primitives.hpp"

#include "kestrune-core/crypto/aead_key_pool.hpp"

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

// One fetched cipher and one context per direction per thread: fetching and
// allocating per packet would cost more than sealing a small datagram.
struct AeadThreadState {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  bool enc_bound = false;
  bool dec_bound = false;
  // Plaintext lands here until the tag has verified.
  Bytes scratch;

  AeadThreadState() {
    if (!cipher || !enc || !dec) fatal("ChaCha20-Poly1305 is not available");
  }
  ~AeadThreadState() {
    wipe(scratch.data(), scratch.size());
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cipher);
  }
  AeadThreadState(const AeadThreadState&) = delete;
  AeadThreadState& operator=(const AeadThreadState&) = delete;
};

AeadThreadState& aead_state() {
  thread_local AeadThreadState state;
  return state;
}

// Leaves no session key behind in the cached context.
void forget_key(EVP_CIPHER_CTX* ctx, int enc) {
  static const std::uint8_t kZeroKey[kAeadKeyLen] = {};
  EVP_CipherInit_ex2(ctx, nullptr, kZeroKey, nullptr, enc, nullptr);
}

int as_len(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) fatal("crypto input too large");
  return static_cast<int>(n);
}

}  // namespace

void wipe(void* data, std::size_t len) { OPENSSL_cleanse(data, len); }

void wipe_text(std::string& text) {
  // Bytes past the size (a short string's buffer, an earlier longer value) count too.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool aead_try_seal_in_place(const AeadKey& key, const AeadNonce& nonce, ByteView aad,
                            std::span<std::uint8_t> data, AeadTag& tag) {
  if (data.size() > static_cast<std::size_t>(INT32_MAX) ||
      aad.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  auto& st = aead_state();
  EVP_CIPHER_CTX* c = st.enc;
  if (EVP_EncryptInit_ex2(c, st.enc_bound ? nullptr : st.cipher, key.data(), nonce.data(),
                          nullptr) != 1)
    return false;
  st.enc_bound = true;
  int len = 0;
  bool ok = true;
  if (!aad.empty())
    ok = EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !data.empty())
    ok = EVP_EncryptUpdate(c, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(c, nullptr, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, tag.data()) == 1;
  forget_key(c, 1);
  return ok;
}

void aead_seal_in_place(const AeadKey& key, const AeadNonce& nonce, ByteView aad,
                        std::span<std::uint8_t> data, AeadTag& tag) {
  if (!aead_try_seal_in_place(key, nonce, aad, data, tag)) fatal("aead seal");
}

bool aead_open_in_place(const AeadKey& key, const AeadNonce& nonce, ByteView aad,
                        std::span<std::uint8_t> data, const AeadTag& tag) {
  // Opened into a scratch copy first, so a failed open leaves `data` untouched.
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  auto& st = aead_state();
  if (st.scratch.size() < data.size()) {
    wipe(st.scratch.data(), st.scratch.size());
    st.scratch = Bytes(data.size());
  }
  const auto plain = std::span(st.scratch.data(), data.size());
  const bool ok = aead_open_to(key, nonce, aad, data, tag, plain);
  if (ok && !data.empty()) std::memcpy(data.data(), plain.data(), data.size());
  wipe(plain.data(), plain.size());
  return ok;
}

bool aead_open_to(const AeadKey& key, const AeadNonce& nonce, ByteView aad, ByteView body,
                  const AeadTag& tag, std::span<std::uint8_t> out) {
  if (out.size() != body.size() || body.size() > static_cast<std::size_t>(INT32_MAX) ||
      aad.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  auto& st = aead_state();
  EVP_CIPHER_CTX* c = st.dec;
  check(EVP_DecryptInit_ex2(c, st.dec_bound ? nullptr : st.cipher, key.data(), nonce.data(),
                            nullptr),
        "aead init");
  st.dec_bound = true;
  int len = 0;
  bool ok = true;
  if (!aad.empty())
    ok = EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !body.empty())
    ok = EVP_DecryptUpdate(c, out.data(), &len, body.data(), static_cast<int>(body.size())) == 1;
  AeadTag t = tag;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, t.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(c, nullptr, &len) == 1;
  if (!ok) wipe(out.data(), out.size());
  forget_key(c, 0);
  return ok;
}

AeadKeyPool::~AeadKeyPool() {
  if (void* c = hot_.load()) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(c));
  for (void* c : idle_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(c));
}

void* AeadKeyPool::take() const {
  if (void* c = hot_.exchange(nullptr, std::memory_order_acquire)) return c;
  {
    std::scoped_lock lock(mu_);
    if (!idle_.empty()) {
      void* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) fatal("ChaCha20-Poly1305 is not available");
  check(EVP_CipherInit_ex2(c, aead_state().cipher, key_->data(), nullptr, encrypt_ ? 1 : 0, nullptr), "aead init");
  return c;
}

void AeadKeyPool::give_back(void* ctx) const {
  void* empty = nullptr;
  if (hot_.compare_exchange_strong(empty, ctx, std::memory_order_release, std::memory_order_relaxed)) return;
  std::scoped_lock lock(mu_);
  idle_.push_back(ctx);
}

bool AeadKeyPool::seal_in_place(const AeadNonce& nonce, ByteView aad, std::span<std::uint8_t> data,
                                AeadTag& tag) const {
  // The cipher reads and writes the same bytes.
  return seal_to(nonce, aad, {}, ByteView(data.data(), data.size()), data, tag);
}

bool AeadKeyPool::seal_to(const AeadNonce& nonce, ByteView aad, ByteView head, ByteView body,
                          std::span<std::uint8_t> out, AeadTag& tag) const {
  if (!encrypt_ || out.size() != head.size() + body.size() || out.size() > static_cast<std::size_t>(INT32_MAX) ||
      aad.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  // The pieces are joined in `out` and sealed there in one update: an
  // update that starts inside ChaCha20's 64-byte block (a body behind a
  // kind byte) takes the cipher's and Poly1305's byte-wise paths, which cost
  // far more than copying the body (about an eighth more per 1200-byte
  // datagram than one update over the join).
  if (!head.empty()) std::memmove(out.data(), head.data(), head.size());
  if (!body.empty() && body.data() != out.data() + head.size())
    std::memmove(out.data() + head.size(), body.data(), body.size());
  auto* c = static_cast<EVP_CIPHER_CTX*>(take());
  int len = 0;
  bool ok = EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) == 1;
  if (ok && !aad.empty())
    ok = EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !out.empty())
    ok = EVP_EncryptUpdate(c, out.data(), &len, out.data(), static_cast<int>(out.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(c, nullptr, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, tag.data()) == 1;
  give_back(c);
  return ok;
}

bool AeadKeyPool::open_to(const AeadNonce& nonce, ByteView aad, ByteView body, const AeadTag& tag,
                          std::span<std::uint8_t> out) const {
  if (encrypt_ || out.size() != body.size() || body.size() > static_cast<std::size_t>(INT32_MAX) ||
      aad.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  auto* c = static_cast<EVP_CIPHER_CTX*>(take());
  int len = 0;
  bool ok = EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) == 1;
  if (ok && !aad.empty())
    ok = EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !body.empty())
    ok = EVP_DecryptUpdate(c, out.data(), &len, body.data(), static_cast<int>(body.size())) == 1;
  AeadTag t = tag;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, t.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(c, nullptr, &len) == 1;
  if (!ok) wipe(out.data(), out.size());
  give_back(c);
  return ok;
}

Bytes aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteView aad, ByteView plain) {
  Bytes out(plain.size() + kAeadTagLen);
  if (!plain.empty()) std::memcpy(out.data(), plain.data(), plain.size());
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

void pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                        std::array<std::uint8_t, kSha256Len>& out) {
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT32_MAX)) fatal("pbkdf2 iterations");
  static const char kEmpty = 0;
  const char* pw = password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data());
  const unsigned char* sl = salt.empty() ? reinterpret_cast<const unsigned char*>(&kEmpty) : salt.data();
  check(PKCS5_PBKDF2_HMAC(pw, as_len(password.size()), sl, as_len(salt.size()), static_cast<int>(iterations),
                          EVP_sha256(), static_cast<int>(out.size()), out.data()),
        "pbkdf2");
}

Sha256Digest sha256(ByteView data) { return digest<kSha256Len>(EVP_sha256(), data); }
Sha512Digest sha512(ByteView data) { return digest<kSha512Len>(EVP_sha512(), data); }
Sha1Digest sha1(ByteView data) { return digest<kSha1Len>(EVP_sha1(), data); }

Sha256Digest sha256(std::initializer_list<ByteView> pieces) {
  Sha256 h;
  for (auto p : pieces) h.update(p);
  return h.finish();
}

Sha512Digest sha512(std::initializer_list<ByteView> pieces) {
  Sha512 h;
  for (auto p : pieces) h.update(p);
  return h.finish();
}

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
