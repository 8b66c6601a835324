#include "kestrune-core/crypto/key_file.hpp"

#include <cerrno>
#include <cstdio>

#include "common/os_error.hpp"
#include "kestrune-core/crypto/identity.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/files.hpp"

namespace kestrune::core::crypto {
namespace {

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

std::string refusal_text(const platform::OwnFileError& e) {
  if (e.other_owner) return std::string(kKeyOfAnotherUser) + std::to_string(*e.other_owner) + ")";
  if (e.where == platform::OwnFileError::Where::Folder && e.code == std::errc::too_many_symbolic_link_levels) {
    return std::string(kKeyFolderIsLink);
  }
  return os_error_text(e.code);
}

}  // namespace

bool KeyFileError::not_found() const { return code == std::errc::no_such_file_or_directory; }

Result<std::uint64_t, KeyFileError> read_key_file(const std::filesystem::path& path, std::span<std::uint8_t> out) {
  auto read = platform::read_own_file_into(path, out);
  if (!read) return err(KeyFileError{read.error().code, refusal_text(read.error())});
  if (read->mode != read->mode_found) {
    log::warn(kIdentityLogTarget, kKeyFileTightenedLog, {{"path", path}, {"mode", octal(read->mode_found)}});
  }
  return read->length;
}

}  // namespace kestrune::core::crypto
