#pragma once
// The vault's two sealed records: the vault key under a key derived from the
// account password, and the saved passwords under the vault key. Nothing
// here keeps state or logs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/peer_passwords/store.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::account::vault {

// Associated data of each record kind. Every device must agree on them, so
// they never change: a record sealed under another label does not open.
inline constexpr std::string_view kKeyLabel = "kestrune-vault-key-v1";
inline constexpr std::string_view kItemsLabel = "kestrune-vault-items-v1";

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::string_view kKdf = "pbkdf2-sha256";
inline constexpr std::uint32_t kNewIterations = 600000;
inline constexpr std::uint32_t kMinIterations = 1000;
inline constexpr std::uint32_t kMaxIterations = 10000000;
inline constexpr std::size_t kSaltLen = 16;

inline constexpr std::string_view kRecordFatal = "a record is JSON";
inline constexpr std::string_view kEntriesFatal = "entries are JSON";

using VaultKey = std::array<std::uint8_t, 32>;

struct KeyRecord {
  std::uint32_t v = 0;
  std::string kdf;
  std::uint32_t iterations = 0;
  Bytes salt;
  Bytes nonce;
  Bytes key;
};

struct ItemsRecord {
  std::uint32_t v = 0;
  Bytes nonce;
  Bytes data;
};

// Object or positional array; every key required, unknown keys ignored, the
// byte strings strict base64. The value checks (version, kdf, counts) are
// the callers'.
std::optional<KeyRecord> read_key_record(const core::json::Value& value);
std::optional<ItemsRecord> read_items_record(const core::json::Value& value);
// Objects with their keys in byte order of the names.
core::json::Value write_key_record(const KeyRecord& record);
core::json::Value write_items_record(const ItemsRecord& record);

enum class UnwrapError { Format, Mismatch };

core::json::Value wrap_key(std::string_view password, const VaultKey& key);
// The first failing step decides: an unreadable record, version, kdf, count
// or encoding is Format; a nonce of the wrong size or a tag that does not
// verify is Mismatch; an opened key that is not 32 bytes is Format.
Result<VaultKey, UnwrapError> unwrap_key(std::string_view password, const core::json::Value& record);
// The same key under the new password, fresh salt and nonce; none when the unwrap fails.
std::optional<core::json::Value> rewrap_key(std::string_view current, std::string_view next,
                                            const core::json::Value& record);

core::json::Value seal_items(const VaultKey& key, const peer_passwords::Store& items);
std::optional<peer_passwords::Store> open_items(const VaultKey& key, const core::json::Value& record);

}  // namespace kestrune::app::account::vault
