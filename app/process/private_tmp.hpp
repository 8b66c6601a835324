#pragma once
// The private temporary folder, chosen once per process: "tmp" in the
// runtime folder when it is a real folder of this user that nobody else may
// enter, else a fresh "kestrune-<16 hex>" folder beside it. The first choice
// of a process deletes files older than a day; new files are created
// exclusively, never through a link, readable by the owner only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::private_tmp {

inline constexpr std::string_view kLogTarget = "kestrune_app::private_tmp";
inline constexpr std::string_view kNotPrivate = "temp dir is not private, using a new one";
inline constexpr std::string_view kBaseName = "tmp";
inline constexpr std::string_view kFreshPrefix = "kestrune";
inline constexpr std::chrono::seconds kMaxFileAge{86400};

// Real, ours, and closed to group and others; a link is never followed.
bool is_private_dir(const std::filesystem::path& dir);
using PrivacyCheck = std::function<bool(const std::filesystem::path& dir)>;

// What went wrong: the system's code, and the folder's own text where it
// has one ("new temp dir <path> is not private"), which `message` prefers.
struct TmpError {
  std::error_code code;
  std::string text;

  std::string message() const { return text.empty() ? code.message() : text; }
  friend bool operator==(const TmpError& e, std::errc c) { return e.code == c; }
};

// Where a folder is made: its parent (made when missing) and its own name.
struct Place {
  std::function<Result<std::filesystem::path, std::error_code>(const core::fs::EnvLookup& env)> parent;
  std::string base_name;
};
// "tmp" in the runtime folder.
Place runtime_place();

// The folder cache and the whole choice behind one lock.
class Folder {
 public:
  explicit Folder(core::fs::EnvLookup env = core::fs::process_env, PrivacyCheck is_private = is_private_dir);
  Folder(Place place, core::fs::EnvLookup env, PrivacyCheck is_private = is_private_dir);

  // The same folder for every caller until it disappears or stops being
  // private; then chosen again, without the clean-up.
  Result<std::filesystem::path, TmpError> dir();

 private:
  Place place_;
  core::fs::EnvLookup env_;
  PrivacyCheck is_private_;
  std::mutex mu_;
  std::optional<std::filesystem::path> chosen_;  // guarded by mu_
};

// The process's.
Folder& process_folder();

// A new file "<prefix>-<16 hex>.<extension>" holding exactly `bytes`; another
// name while one exists; a partial file is removed on a failed write.
// `durable` false: not flushed to the disk, for a file that is useless after a crash.
Result<std::filesystem::path, TmpError> write(std::string_view prefix, std::string_view extension, ByteView bytes,
                                              Folder& folder = process_folder(), bool durable = true);

}  // namespace kestrune::app::private_tmp

namespace kestrune::app::files {

// "<prefix>-<16 hex>.<extension>", the digits a random 64-bit value.
std::string unique_temp_name(std::string_view prefix, std::string_view extension);

// A new empty file "<prefix>-<16 hex>.<extension>" in the private folder (or
// the one given, such as the transfer folder).
inline Result<std::filesystem::path, private_tmp::TmpError> create_temp_file(
    std::string_view prefix, std::string_view extension, private_tmp::Folder& folder = private_tmp::process_folder()) {
  return private_tmp::write(prefix, extension, {}, folder);
}

}  // namespace kestrune::app::files
