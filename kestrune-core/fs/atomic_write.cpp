/*
 * Builds the new file completely under a temporary name and only then puts it in the target's
 * place. write_temp_beside prepares the folder, chooses the name and writes the bytes;
 * write_file_atomic adds the rename and the cleanup. The first step that fails ends the work, and
 * its error is returned.
 */
#include "kestrune-core/fs/atomic_write.hpp"

#include <cstdio>
#include <random>

#include "platform/files.hpp"
#include "platform/random.hpp"

namespace kestrune::core::fs {
namespace {

namespace stdfs = std::filesystem;

constexpr unsigned kSecretFileMode = 0600;
constexpr unsigned kPlainFileMode = 0666;
constexpr unsigned kPlainDirMode = 0777;

std::uint64_t thread_random() {
  // Seeded once per thread from the system's random source; a generator of its own lets each
  // thread draw without a lock.
  thread_local std::mt19937_64 gen(platform::os_random().next_u64());
  return gen();
}

std::string final_name(const stdfs::path& target) {
  auto name = target.filename().string();
  // A path ending in a slash has an empty filename too. The substitute only shapes the temporary
  // name; the rename still uses the target as given.
  if (name.empty() || name == "." || name == "..") return std::string(kNamelessTarget);
  return name;
}

}  // namespace

std::string temp_file_name(std::string_view name, long pid, std::uint64_t random) {
  char tail[64];
  // Zero-padded to a fixed width: "a.json", 42 and 255 give ".a.json.42.00000000000000ff.tmp". The
  // longest tail is 38 characters, so the buffer holds it.
  std::snprintf(tail, sizeof tail, ".%ld.%016llx", pid, static_cast<unsigned long long>(random));
  std::string out;
  out.reserve(name.size() + 40);
  out += '.';
  out += name;
  out += tail;
  out += kTempSuffix;
  return out;
}

Result<stdfs::path, std::error_code> write_temp_beside(const stdfs::path& target, ByteView bytes,
                                                       const WriteOptions& options) {
  const auto parent = target.parent_path();
  // A bare file name has no parent, so there is no folder to create and the temporary's path is
  // relative as well.
  if (!parent.empty()) {
    if (options.secret) {
      if (auto r = platform::create_dirs(parent, 0700); !r) return err(r.error());
      // The application's own folder; never tighten the working folder.
      if (parent != ".") {
        if (auto r = platform::ensure_private_dir(parent); !r) return err(r.error());
      }
    } else {
      if (auto r = platform::create_dirs(parent, kPlainDirMode); !r) return err(r.error());
    }
  }
  const std::uint64_t random = options.random ? options.random->next_u64() : thread_random();
  const auto name = temp_file_name(final_name(target), platform::current_pid(), random);
  platform::NewFileOptions file_options;
  if (options.secret) {
    file_options.mode = kSecretFileMode;
    file_options.exact_mode = true;
    file_options.no_follow_dir = true;
  } else {
    file_options.mode = kPlainFileMode;
  }
  if (auto r = platform::write_new_file(parent, name, bytes, file_options); !r) return err(r.error());
  return parent / name;
}

Result<void, std::error_code> write_file_atomic(const stdfs::path& target, ByteView bytes,
                                                const WriteOptions& options) {
  KR_TRY(auto temp, write_temp_beside(target, bytes, options));
  if (auto r = platform::rename_replace(temp, target); !r) {
    // The caller gets the rename's error; how the removal went is not reported.
    platform::remove_quietly(temp);
    return err(r.error());
  }
  return {};
}

}  // namespace kestrune::core::fs
