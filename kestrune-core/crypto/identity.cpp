#include "kestrune-core/crypto/identity.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "common/os_error.hpp"
#include "kestrune-core/crypto/key_file.hpp"
#include "kestrune-core/fs/atomic_write.hpp"
#include "kestrune-core/ids/random_values.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/files.hpp"

namespace kestrune::core::crypto {
namespace {

namespace stdfs = std::filesystem;

// What one read of the key file found: its first bytes and its length.
struct KeyFileRead {
  X25519Key head{};
  std::uint64_t length = 0;

  KeyFileRead() = default;
  KeyFileRead(const KeyFileRead&) = delete;
  KeyFileRead& operator=(const KeyFileRead&) = delete;
  ~KeyFileRead() { wipe(head); }

  bool is_key() const { return length == kX25519Len; }
};

Result<void, KeyFileError> read_identity_file(const stdfs::path& path, KeyFileRead& out) {
  auto length = read_key_file(path, out.head);
  if (!length) return err(length.error());
  out.length = *length;
  return {};
}

// The "." of data_file_path: the folder is unknown, and a secret must not
// land in whatever the working folder happens to be.
bool no_data_folder(const stdfs::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() || parent == ".";
}

// link(2) answers these where the file system has no hard links.
bool no_hard_links(const std::error_code& ec) { return is_errno(ec, EPERM) || is_errno(ec, EOPNOTSUPP); }

void warn_unsaved(const stdfs::path& path, std::string_view error) {
  log::warn(kIdentityLogTarget, kIdentityUnsavedLog, {{"path", path}, {"error", error}});
}

}  // namespace

Identity Identity::from_secret(const X25519Key& secret) {
  Identity id;
  id.secret = secret;
  id.public_key = x25519_public(id.secret);
  return id;
}

Identity Identity::generate(platform::RandomSource& source) {
  X25519Key drawn = ids::random32(source);
  Identity id = from_secret(drawn);
  wipe(drawn);
  return id;
}

Identity load_identity_key(const stdfs::path& path) {
  if (no_data_folder(path)) {
    warn_unsaved(path, kNoDataFolderError);
    return Identity::generate();
  }
  {
    KeyFileRead first;
    auto read = read_identity_file(path, first);
    if (read && first.is_key()) return Identity::from_secret(first.head);
    if (read) {
      stdfs::path backup = path;
      backup += kIdentityBackupSuffix;
      if (auto moved = platform::rename_replace(path, backup); !moved) {
        log::warn(kIdentityLogTarget, kIdentityStuckLog, {{"path", path}, {"error", os_error_text(moved.error())}});
        return Identity::generate();
      }
      log::warn(kIdentityLogTarget, kIdentityDamagedLog,
                {{"path", path}, {"backup", backup}, {"len", first.length}});
    } else if (!read.error().not_found()) {
      log::warn(kIdentityLogTarget, kIdentityUnreadableLog, {{"path", path}, {"error", read.error().text}});
      return Identity::generate();
    }
  }

  Identity fresh = Identity::generate();
  auto saved = save_identity_key(path, fresh.secret);
  if (saved) return fresh;
  if (is_errno(saved.error(), EEXIST)) {
    // Another loader saved first: its key is the device's.
    KeyFileRead again;
    if (read_identity_file(path, again) && again.is_key()) return Identity::from_secret(again.head);
    return fresh;
  }
  warn_unsaved(path, os_error_text(saved.error()));
  return fresh;
}

Result<void, std::error_code> save_identity_key(const stdfs::path& path, ByteView bytes) {
  return detail::save_identity_key(path, bytes, &platform::hard_link);
}

namespace detail {

Result<void, std::error_code> save_identity_key(const stdfs::path& path, ByteView bytes, HardLink link) {
  KR_TRY(auto temp, fs::write_temp_beside(path, bytes, fs::WriteOptions{.secret = true}));
  Result<void, std::error_code> result = link(temp, path);
  if (!result && no_hard_links(result.error())) {
    // Only while the key file is still absent; the rename itself refuses to replace.
    auto exists = platform::name_exists(path);
    if (!exists) {
      result = err(exists.error());
    } else if (*exists) {
      result = err(std::error_code(EEXIST, std::system_category()));
    } else {
      result = platform::rename_no_replace(temp, path);
    }
  }
  platform::remove_quietly(temp);
  return result;
}

}  // namespace detail

}  // namespace kestrune::core::crypto
