#pragma once
// The read of a stored key (identity.key, local_seal.key): the file must be
// this user's own, in a folder that is not a symbolic link; one open to
// other users is made private before it is read, with a warning.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace kestrune::core::crypto {

inline constexpr std::string_view kKeyFileTightenedLog = "key file was open to other users; made it private";
// The `error` texts of a refused key file.
inline constexpr std::string_view kKeyFolderIsLink = "the key's folder is a symbolic link";
inline constexpr std::string_view kKeyOfAnotherUser = "the key file belongs to another user (uid ";

struct KeyFileError {
  std::error_code code;
  std::string text;  // what a log record or an error reply says
  bool not_found() const;
};

// The start of the key file into `out`; its whole length, which may exceed
// what was read. A key file open to group or others is tightened and logged
// at WARN (fields `path`, `mode`: the bits it had, in octal).
Result<std::uint64_t, KeyFileError> read_key_file(const std::filesystem::path& path, std::span<std::uint8_t> out);

}  // namespace kestrune::core::crypto
