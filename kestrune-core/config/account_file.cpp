/*
 * Turns the account record into JSON text and back, and converts its secrets between plain and
 * sealed form. Loading and saving never touch a seal: after load_account_file the secrets still
 * need open_account_secrets, and before save_account_file they need protect_account_secrets, or
 * they reach the disk as given. Each secret is sealed under its own name constant, so sealing and
 * opening have to pass the same one.
 */
#include "kestrune-core/config/account_file.hpp"

namespace kestrune::core::config {

json::Result<AccountFile> AccountFile::read(std::string_view bytes) { return json::from_text<AccountFile>(bytes); }

std::string AccountFile::to_text() const { return json::to_text(*this, json::Style::Pretty); }

AccountFile load_account_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return {};
  auto parsed = AccountFile::read(*bytes);
  if (!parsed.ok()) return {};
  return std::move(parsed).value();
}

Result<void, std::error_code> save_account_file(const std::filesystem::path& path, const AccountFile& account) {
  return write_text_file(path, account.to_text(), /*secret=*/true);
}

}  // namespace kestrune::core::config

namespace kestrune::core::config {

namespace {

std::optional<std::string> sealed(const std::optional<std::string>& plain, std::string_view name,
                                  const crypto::LocalSeal* seal) {
  // Without a seal the result is none, not the plain text, so a caller cannot write the secret in
  // the clear by mistake.
  if (!plain || !seal) return std::nullopt;
  return std::string(kProtectedPrefix) + seal->seal(name, *plain);
}

bool is_protected(std::string_view value) { return value.starts_with(kProtectedPrefix); }

// A protected value opened, a plain one as it is; none when it does not open.
std::optional<std::string> opened(std::string_view value, std::string_view name, const crypto::LocalSeal* seal,
                                  std::vector<std::string>* unopened) {
  if (!is_protected(value)) return std::string(value);
  std::optional<std::string> out;
  if (seal) out = seal->open(name, value.substr(kProtectedPrefix.size()));
  // A null seal ends here as well, since out is then still empty.
  if (!out && unopened) unopened->emplace_back(name);
  return out;
}

}  // namespace

// Expects plain values: the prefix is not checked for, so protecting a record twice seals the
// sealed text again, and one opening gives back only the inner "enc:" text.
AccountFile protect_account_secrets(const AccountFile& plain, const crypto::LocalSeal* seal) {
  AccountFile out = plain;
  out.token = sealed(plain.token, kTokenSecret, seal);
  out.vault_key = sealed(plain.vault_key, kVaultKeySecret, seal);
  if (plain.relay) {
    if (seal) {
      // The dereference is sound because sealed gives none only for a missing value or a null
      // seal, and neither can happen here.
      out.relay->key = *sealed(plain.relay->key, kRelayKeySecret, seal);
    } else {
      out.relay.reset();
    }
  }
  return out;
}

bool has_protected_secrets(const AccountFile& stored) {
  return (stored.token && is_protected(*stored.token)) || (stored.vault_key && is_protected(*stored.vault_key)) ||
         (stored.relay && is_protected(stored.relay->key));
}

AccountFile open_account_secrets(const AccountFile& stored, const crypto::LocalSeal* seal,
                                 std::vector<std::string>* unopened) {
  AccountFile out = stored;
  if (stored.token) out.token = opened(*stored.token, kTokenSecret, seal, unopened);
  if (stored.vault_key) out.vault_key = opened(*stored.vault_key, kVaultKeySecret, seal, unopened);
  if (stored.relay) {
    auto key = opened(stored.relay->key, kRelayKeySecret, seal, unopened);
    if (key) {
      out.relay->key = std::move(*key);
    } else {
      out.relay.reset();
    }
  }
  return out;
}

}  // namespace kestrune::core::config
