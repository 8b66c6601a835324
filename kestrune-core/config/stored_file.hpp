#pragma once
// What every stored record shares: reading a file whole (a missing file told
// apart from other failures), object-only record reads, and the written forms.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::config {

// A record that is read from a JSON object only (the binding's array form is
// refused); written like any described record.
template <class T>
struct ObjectRecord : json::RecordCodec<T> {
  static bool read(json::Reader& r, T& out) {
    json::Kind k;
    if (!r.peek(k)) return false;
    if (k != json::Kind::Object) return r.invalid_type(json::RecordCodec<T>::desc.description);
    return json::RecordCodec<T>::read_object(r, out);
  }
};

inline constexpr std::size_t kStoredFileLimit = std::size_t{16} << 20;

// Why a stored file was not read although it is there (stored_file_category).
enum class StoredFileError { NotRegularFile = 1, TooLarge = 2, LockHeld = 3 };
inline constexpr std::string_view kNotRegularFileText = "not a regular file";
inline constexpr std::string_view kTooLargeText = "larger than the size limit of its kind";
inline constexpr std::string_view kLockHeldText = "its lock file stayed held by another process";
const std::error_category& stored_file_category();
std::error_code make_error_code(StoredFileError e);

// The whole file as bytes. It is opened without blocking (a FIFO at its name
// cannot stall the reader) and read only when it is a regular file (through
// a link or not) of at most `limit` bytes; anything else is a
// StoredFileError and the file is left as it is. A missing file is
// std::errc::no_such_file_or_directory.
Result<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                      std::size_t limit = kStoredFileLimit);
bool is_missing_file(const std::error_code& ec);

// A stored file's path in the per-user settings folder (D14), "./<name>" when
// that folder cannot be found.
std::filesystem::path stored_file_path(std::string_view name, const fs::EnvLookup& env = fs::process_env);

// Writes the text whole through the atomic replacement; `secret` files are 0600 in a 0700 folder.
Result<void, std::error_code> write_text_file(const std::filesystem::path& path, std::string_view text,
                                              bool secret = false);

}  // namespace kestrune::core::config
