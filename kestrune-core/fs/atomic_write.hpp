#pragma once
// Whole-file replacement: a reader sees the old file or the new one, never a
// part of the new one. The new contents go to `.<name>.<pid>.<16 hex>.tmp`
// beside the target, created exclusively, flushed to disk, then renamed over it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace kestrune::platform {
class RandomSource;
}

namespace kestrune::core::fs {

inline constexpr std::string_view kTempSuffix = ".tmp";
// Stands in for a target without a final name component ("/", "a/..").
inline constexpr std::string_view kNamelessTarget = "file";

struct WriteOptions {
  // Files holding secrets or tokens: created 0600 inside a 0700 folder, and
  // the folder itself must not be a symbolic link.
  bool secret = false;
  // The random part of the temporary name; the calling thread's generator when null.
  platform::RandomSource* random = nullptr;
};

// ".<name>.<pid>.<16 lowercase hex digits>.tmp"
std::string temp_file_name(std::string_view name, long pid, std::uint64_t random);

// Writes `bytes` to a fresh temporary in the target's folder (creating the
// folder and its ancestors) and returns its path; the caller then owns it.
Result<std::filesystem::path, std::error_code> write_temp_beside(const std::filesystem::path& target, ByteView bytes,
                                                                 const WriteOptions& options = {});

// write_temp_beside, then rename over the target. On failure no temporary is
// left and the target is untouched.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target, ByteView bytes,
                                                const WriteOptions& options = {});

inline Result<void, std::error_code> write_secret_file_atomic(const std::filesystem::path& target, ByteView bytes) {
  return write_file_atomic(target, bytes, WriteOptions{.secret = true});
}

}  // namespace kestrune::core::fs
