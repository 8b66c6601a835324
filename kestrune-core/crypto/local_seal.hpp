#pragma once
// Secrets kept in this user's files: ChaCha20-Poly1305 under a 32-byte key
// of the user's own (local_seal.key in the config folder, 0600, made on first
// need and never replaced). A sealed text is the standard base64 of a version
// byte, the nonce and the ciphertext with its tag.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/random.hpp"

namespace kestrune::core::crypto {

inline constexpr std::string_view kLocalSealFileName = "local_seal.key";
inline constexpr std::uint8_t kLocalSealVersion = 1;

inline std::filesystem::path local_seal_key_path(const fs::EnvLookup& env = fs::process_env) {
  return fs::data_file_path(fs::config_dir(env), kLocalSealFileName);
}

class LocalSeal {
 public:
  // The key from its file, made when the file is absent (racing makers agree
  // on the first one saved). A key file that is damaged, unreadable or cannot
  // be made is an error text: nothing may then be sealed, and a damaged key is
  // left as it is, since what it sealed is lost with it.
  static Result<LocalSeal, std::string> load(const std::filesystem::path& key_path,
                                             platform::RandomSource& random = platform::os_random());
  static LocalSeal from_key(const AeadKey& key) { return LocalSeal(key); }

  LocalSeal(const LocalSeal&) = default;
  LocalSeal& operator=(const LocalSeal&) = default;
  ~LocalSeal() { wipe(key_); }

  // `name` is the value's name, bound in as associated data.
  std::string seal(std::string_view name, std::string_view plain,
                   platform::RandomSource& random = platform::os_random()) const;
  // None for a text this key did not seal under `name`.
  std::optional<std::string> open(std::string_view name, std::string_view sealed) const;

  // Whether a text has the form of a sealed one (whatever key sealed it).
  static bool looks_sealed(std::string_view text);

 private:
  explicit LocalSeal(const AeadKey& key) : key_(key) {}
  AeadKey key_{};
};

}  // namespace kestrune::core::crypto
