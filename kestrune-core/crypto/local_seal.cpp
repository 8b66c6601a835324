#include "kestrune-core/crypto/local_seal.hpp"

#include <cerrno>
#include <system_error>

#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "common/os_error.hpp"
#include "kestrune-core/crypto/identity.hpp"
#include "kestrune-core/crypto/key_file.hpp"
#include "platform/files.hpp"

namespace kestrune::core::crypto {

namespace {

constexpr std::size_t kHeader = 1 + kAeadNonceLen;

struct KeyRead {
  AeadKey key{};
  std::uint64_t length = 0;
  ~KeyRead() { wipe(key); }
};

Result<void, KeyFileError> read_key(const std::filesystem::path& path, KeyRead& out) {
  auto length = read_key_file(path, out.key);
  if (!length) return err(length.error());
  out.length = *length;
  return {};
}

std::string damaged_text(const std::filesystem::path& path) {
  return "the key file " + path.string() + " is damaged";
}

}  // namespace

Result<LocalSeal, std::string> LocalSeal::load(const std::filesystem::path& key_path,
                                               platform::RandomSource& random) {
  const auto parent = key_path.parent_path();
  if (parent.empty() || parent == ".") return err(std::string(kNoDataFolderError));
  {
    KeyRead first;
    auto read = read_key(key_path, first);
    if (read) {
      if (first.length != kAeadKeyLen) return err(damaged_text(key_path));
      return LocalSeal(first.key);
    }
    if (!read.error().not_found()) return err(read.error().text);
  }
  AeadKey fresh{};
  random.fill(fresh);
  LocalSeal made(fresh);
  wipe(fresh);
  // Created complete or not at all, 0600 in a 0700 folder, never through a link.
  auto saved = save_identity_key(key_path, made.key_);
  if (saved) return made;
  if (!is_errno(saved.error(), EEXIST)) return err(os_error_text(saved.error()));
  KeyRead again;  // another process made it first: its key is the one
  auto read = read_key(key_path, again);
  if (!read) return err(read.error().text);
  if (again.length != kAeadKeyLen) return err(damaged_text(key_path));
  return LocalSeal(again.key);
}

std::string LocalSeal::seal(std::string_view name, std::string_view plain, platform::RandomSource& random) const {
  AeadNonce nonce{};
  random.fill(nonce);
  Bytes out;
  out.reserve(kHeader + plain.size() + kAeadTagLen);
  out.push_back(kLocalSealVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  const Bytes sealed = aead_seal(key_, nonce, as_bytes(name), as_bytes(plain));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return to_base64(out);
}

std::optional<std::string> LocalSeal::open(std::string_view name, std::string_view sealed) const {
  Bytes raw;
  if (!from_base64(sealed, raw) || raw.size() < kHeader + kAeadTagLen || raw[0] != kLocalSealVersion) {
    return std::nullopt;
  }
  AeadNonce nonce{};
  std::copy_n(raw.begin() + 1, kAeadNonceLen, nonce.begin());
  auto plain = aead_open(key_, nonce, as_bytes(name), ByteView(raw).subspan(kHeader));
  if (!plain) return std::nullopt;
  std::string out(as_text(*plain));
  wipe(*plain);
  return out;
}

bool LocalSeal::looks_sealed(std::string_view text) {
  Bytes raw;
  return from_base64(text, raw) && raw.size() >= kHeader + kAeadTagLen && raw[0] == kLocalSealVersion;
}

}  // namespace kestrune::core::crypto
