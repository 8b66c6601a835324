#pragma once
// The device's long-term identity: an X25519 key pair whose secret half is
// the whole of identity.key (32 raw bytes) in the config folder. Loading
// never fails: a damaged, unreadable or unsavable file still gives a usable
// key pair, and what went wrong is logged with its consequence for the user.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/random.hpp"

namespace kestrune::core::crypto {

inline constexpr std::string_view kIdentityLogTarget = "kestrune_core::crypto";
inline constexpr std::string_view kIdentityFileName = "identity.key";
inline constexpr std::string_view kIdentityBackupSuffix = ".bad";

inline constexpr std::string_view kIdentityDamagedLog =
    "identity key file is damaged; kept a backup and made a new identity (the device ID can change)";
inline constexpr std::string_view kIdentityStuckLog =
    "identity key file is damaged and cannot be moved; using a temporary identity";
inline constexpr std::string_view kIdentityUnreadableLog = "cannot read the identity key file; using a temporary identity";
inline constexpr std::string_view kIdentityUnsavedLog =
    "cannot save the identity key; the device ID can change at the next start";
// The `error` of the unsaved record when no data folder is known.
inline constexpr std::string_view kNoDataFolderError = "no data folder is known";

// A plain value: copy the secret out to build another key pair. Every copy
// overwrites its secret with zeros when it goes.
struct Identity {
  // Kept as stored or drawn; the clamping happens inside X25519.
  X25519Key secret{};
  X25519Key public_key{};

  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity() { wipe(secret); }

  static Identity from_secret(const X25519Key& secret);
  // A fresh secret from the operating system's generator; its failure is fatal.
  static Identity generate(platform::RandomSource& source = platform::os_random());
};

// identity.key in the config folder; "./identity.key" when no folder is known,
// which load_identity_key never writes.
inline std::filesystem::path identity_key_path(const fs::EnvLookup& env = fs::process_env) {
  return fs::data_file_path(fs::config_dir(env), kIdentityFileName);
}

// The stored key pair, or a new one saved in its place. A damaged file (any
// length but 32) moves to <name>.bad; racing loaders agree on the first save.
Identity load_identity_key(const std::filesystem::path& path);

// Creates the key file with `bytes` when nothing has its name (complete or
// not at all, 0600 in a 0700 folder, never through a symbolic link); an
// existing one is never replaced and answers "file exists".
Result<void, std::error_code> save_identity_key(const std::filesystem::path& path, ByteView bytes);

namespace detail {
// The create-if-absent step, replaceable so a file system without hard links can be played.
using HardLink = Result<void, std::error_code> (*)(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void, std::error_code> save_identity_key(const std::filesystem::path& path, ByteView bytes, HardLink link);
}  // namespace detail

}  // namespace kestrune::core::crypto
