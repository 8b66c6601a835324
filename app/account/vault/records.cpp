/*
 * Seals and opens the vault's records: a password is stretched into a wrapping key that encrypts
 * the vault key, and the vault key in turn encrypts the saved passwords as JSON text. Reading
 * binds the JSON to a text struct, decodes its base64, checks the values and only then decrypts;
 * writing runs the other way. To get at the passwords a caller first runs unwrap_key and hands the
 * resulting key to open_items. Each seal draws a fresh random nonce and stores it in the record,
 * since opening needs the same one.
 */
#include "app/account/vault/records.hpp"

#include "app/peer_passwords/entries.hpp"
#include "common/base64.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/crypto/wipe_json.hpp"
#include "kestrune-core/crypto/xchacha.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/json/writer.hpp"
#include "platform/random.hpp"

namespace kestrune::app::account::vault {

namespace json = core::json;
namespace crypto = core::crypto;

// The records as JSON holds them, before the base64 is decoded.
struct KeyRecordText {
  std::uint32_t v = 0;
  std::string kdf;
  std::uint32_t iterations = 0;
  std::string salt;
  std::string nonce;
  std::string key;
};
KR_JSON_RECORD(KeyRecordText, "struct KeyRecord", json::field("v", &KeyRecordText::v),
               json::field("kdf", &KeyRecordText::kdf), json::field("iterations", &KeyRecordText::iterations),
               json::field("salt", &KeyRecordText::salt), json::field("nonce", &KeyRecordText::nonce),
               json::field("key", &KeyRecordText::key))

struct ItemsRecordText {
  std::uint32_t v = 0;
  std::string nonce;
  std::string data;
};
KR_JSON_RECORD(ItemsRecordText, "struct ItemsRecord", json::field("v", &ItemsRecordText::v),
               json::field("nonce", &ItemsRecordText::nonce), json::field("data", &ItemsRecordText::data))

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  platform::os_random().fill(out);
  return out;
}

// The text comes straight from the writers below, so a parse failure is a programming error and
// not bad input; that is why it is fatal instead of returned.
json::Value record_value(const std::string& text) {
  auto parsed = json::Value::parse(text);
  if (!parsed.ok()) fatal(kRecordFatal);
  return std::move(parsed).value();
}

// Wiped when it goes out of scope.
struct WrappingKey {
  crypto::AeadKey bytes{};
  // Takes the salt and count as given. The work grows with the count, so unwrap_key checks the
  // record's count before it builds one of these.
  WrappingKey(std::string_view password, ByteView salt, std::uint32_t iterations) {
    crypto::pbkdf2_hmac_sha256(as_bytes(password), salt, iterations, bytes);
  }
  // Copying is deleted below, so this is the one buffer that has to be wiped.
  ~WrappingKey() { crypto::wipe(bytes); }
  WrappingKey(const WrappingKey&) = delete;
  WrappingKey& operator=(const WrappingKey&) = delete;
};

// The input must be exactly kXNonceLen bytes: the copy runs to the end of `b` with no bound of its
// own, so both callers compare the size first.
crypto::XNonce as_nonce(const Bytes& b) {
  crypto::XNonce n{};
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

}  // namespace

std::optional<KeyRecord> read_key_record(const json::Value& value) {
  auto text = json::from_value<KeyRecordText>(value);
  if (!text.ok()) return std::nullopt;
  KeyRecord r;
  r.v = text.value().v;
  r.kdf = text.value().kdf;
  r.iterations = text.value().iterations;
  // Only the encoding is judged here. A nonce of any length passes, and unwrap_key decides on its
  // size.
  if (!from_base64(text.value().salt, r.salt) || !from_base64(text.value().nonce, r.nonce) ||
      !from_base64(text.value().key, r.key))
    return std::nullopt;
  return r;
}

std::optional<ItemsRecord> read_items_record(const json::Value& value) {
  auto text = json::from_value<ItemsRecordText>(value);
  if (!text.ok()) return std::nullopt;
  ItemsRecord r;
  r.v = text.value().v;
  if (!from_base64(text.value().nonce, r.nonce) || !from_base64(text.value().data, r.data)) return std::nullopt;
  return r;
}

// The keys are written in byte order by hand, so a new field must go into its sorted place: "kdf"
// comes before "key" because 'd' is below 'e'.
json::Value write_key_record(const KeyRecord& r) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.plain_key("iterations");
  w.unsigned_integer(r.iterations);
  w.plain_key("kdf");
  w.string(r.kdf);
  w.plain_key("key");
  w.plain_string(to_base64(r.key));
  w.plain_key("nonce");
  w.plain_string(to_base64(r.nonce));
  w.plain_key("salt");
  w.plain_string(to_base64(r.salt));
  w.plain_key("v");
  w.unsigned_integer(r.v);
  w.end_object();
  return record_value(w.take());
}

json::Value write_items_record(const ItemsRecord& r) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.plain_key("data");
  w.plain_string(to_base64(r.data));
  w.plain_key("nonce");
  w.plain_string(to_base64(r.nonce));
  w.plain_key("v");
  w.unsigned_integer(r.v);
  w.end_object();
  return record_value(w.take());
}

// Salt and nonce are new on each call, so wrapping the same key twice under one password gives two
// different records. Both are stored with the count, because unwrap_key has to derive the same
// wrapping key again.
json::Value wrap_key(std::string_view password, const VaultKey& key) {
  const auto salt = random_bytes<kSaltLen>();
  const auto nonce = random_bytes<crypto::kXNonceLen>();
  const WrappingKey wrapping(password, salt, kNewIterations);
  KeyRecord r;
  r.v = kVersion;
  r.kdf = std::string(kKdf);
  r.iterations = kNewIterations;
  r.salt.assign(salt.begin(), salt.end());
  r.nonce.assign(nonce.begin(), nonce.end());
  // The record has no separate field for the tag, so it travels in `key`: 32 key bytes and a
  // 16-byte tag make 48 bytes.
  r.key = crypto::xchacha20poly1305_seal(wrapping.bytes, nonce, as_bytes(kKeyLabel), key);
  return write_key_record(r);
}

Result<VaultKey, UnwrapError> unwrap_key(std::string_view password, const json::Value& value) {
  // Steps 1 and 3: the shape and the base64 (both Format).
  auto record = read_key_record(value);
  if (!record) return err(UnwrapError::Format);
  // Checked before the derivation, because the count comes from the record and a huge one would
  // keep the device busy for a long time. Both bounds are inclusive: 1000 passes, 999 is Format.
  if (record->v != kVersion || record->kdf != kKdf || record->iterations < kMinIterations ||
      record->iterations > kMaxIterations)
    return err(UnwrapError::Format);
  // The record's own count, not the one new records use.
  const WrappingKey wrapping(password, record->salt, record->iterations);
  if (record->nonce.size() != crypto::kXNonceLen) return err(UnwrapError::Mismatch);
  auto opened =
      crypto::xchacha20poly1305_open(wrapping.bytes, as_nonce(record->nonce), as_bytes(kKeyLabel), record->key);
  // A wrong password gives a different wrapping key, and the tag then fails just as it does for an
  // altered record; the two cannot be told apart, so both are Mismatch.
  if (!opened) return err(UnwrapError::Mismatch);
  // The tag was right but the content is no vault key. The copy below relies on exactly 32 bytes,
  // and the plaintext is wiped on this path too.
  if (opened->size() != VaultKey{}.size()) {
    crypto::wipe(*opened);
    return err(UnwrapError::Format);
  }
  VaultKey key{};
  std::copy(opened->begin(), opened->end(), key.begin());
  crypto::wipe(*opened);
  return key;
}

// The vault key itself stays the same, so an items record sealed under it still opens after a
// password change and need not be sealed again.
std::optional<json::Value> rewrap_key(std::string_view current, std::string_view next, const json::Value& record) {
  auto key = unwrap_key(current, record);
  if (!key.ok()) return std::nullopt;
  VaultKey bytes = key.value();
  crypto::wipe(key.value());
  json::Value out = wrap_key(next, bytes);
  crypto::wipe(bytes);
  return out;
}

json::Value seal_items(const VaultKey& key, const peer_passwords::Store& items) {
  const auto nonce = random_bytes<crypto::kXNonceLen>();
  std::string text = peer_passwords::vault_map_text(items);
  ItemsRecord r;
  r.v = kVersion;
  r.nonce.assign(nonce.begin(), nonce.end());
  r.data = crypto::xchacha20poly1305_seal(key, nonce, as_bytes(kItemsLabel), as_bytes(text));
  crypto::wipe_text(text);
  return write_items_record(r);
}

std::optional<peer_passwords::Store> open_items(const VaultKey& key, const json::Value& value) {
  auto record = read_items_record(value);
  // The size test has to come before as_nonce, which does not check it.
  if (!record || record->v != kVersion || record->nonce.size() != crypto::kXNonceLen) return std::nullopt;
  auto opened = crypto::xchacha20poly1305_open(key, as_nonce(record->nonce), as_bytes(kItemsLabel), record->data);
  if (!opened) return std::nullopt;
  auto parsed = json::Value::parse(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  // Wiped before the parse result is looked at, so a failed parse leaves no plaintext in this
  // buffer either.
  crypto::wipe(*opened);
  if (!parsed.ok()) return std::nullopt;
  auto map = peer_passwords::map_from_json(parsed.value());
  // Only after the map is built, since map_from_json reads the texts that are wiped here.
  crypto::wipe_texts(parsed.value());
  return map;
}

}  // namespace kestrune::app::account::vault
