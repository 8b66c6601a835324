#include "kestrune-core/config/stored_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "kestrune-core/fs/atomic_write.hpp"

namespace kestrune::core::config {

Result<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return err(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[16384];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  // A folder opens but does not read.
  if (std::ferror(f.get())) return err(std::error_code(errno ? errno : EIO, std::generic_category()));
  return out;
}

bool is_missing_file(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

std::filesystem::path stored_file_path(std::string_view name, const fs::EnvLookup& env) {
  return fs::data_file_path(fs::config_dir(env), name);
}

Result<void, std::error_code> write_text_file(const std::filesystem::path& path, std::string_view text, bool secret) {
  return fs::write_file_atomic(path, as_bytes(text), fs::WriteOptions{.secret = secret});
}

}  // namespace kestrune::core::config
