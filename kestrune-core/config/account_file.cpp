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
