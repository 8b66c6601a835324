/*
 * Derives the user's folders from environment variables read through a caller-supplied lookup. For
 * the config, data and runtime folders a non-empty KESTRUNE_HOME wins over the XDG variable, and
 * config and data then fall back to a default under the home folder; the downloads and videos
 * lookups do not consult KESTRUNE_HOME. The lookups only compute paths and answer nothing when no
 * base is usable, while runtime_dir and ensure_private_dir also touch the disk.
 */
#include "kestrune-core/fs/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/files.hpp"

namespace kestrune::core::fs {
namespace {

namespace stdfs = std::filesystem;

// Base-folder variables must be absolute to count; anything else is ignored.
std::optional<stdfs::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  stdfs::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// A relative KESTRUNE_HOME is taken as it stands, unlike the XDG variables; an empty one counts as
// unset.
std::optional<stdfs::path> rooted(const EnvLookup& env, std::string_view sub) {
  auto root = env(kHomeRootEnv);
  if (!root || root->empty()) return std::nullopt;
  return stdfs::path(*root) / sub;
}

// With only HOME=/home/u set, config_dir gives /home/u/.config/com.kestrune.app.
std::optional<stdfs::path> app_folder(const EnvLookup& env, std::string_view rooted_sub, std::string_view xdg_var,
                                      std::string_view home_default) {
  if (auto r = rooted(env, rooted_sub)) return *r / kAppIdentifier;
  if (auto x = absolute_var(env, xdg_var)) return *x / kAppIdentifier;
  if (auto h = home_dir(env)) return *h / home_default / kAppIdentifier;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // The copy supplies the terminating null that getenv needs and a string_view need not have.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<stdfs::path> home_dir(const EnvLookup& env) {
  if (env(kHomeEnv)) return absolute_var(env, kHomeEnv);
  return absolute_var(env, kUserProfileEnv);
}

std::optional<stdfs::path> config_dir(const EnvLookup& env) {
  return app_folder(env, "config", "XDG_CONFIG_HOME", ".config");
}

std::optional<stdfs::path> local_data_dir(const EnvLookup& env) {
  return app_folder(env, "data", "XDG_DATA_HOME", ".local/share");
}

std::optional<stdfs::path> log_dir(const EnvLookup& env) {
  auto d = local_data_dir(env);
  if (!d) return std::nullopt;
  return *d / kLogFolderName;
}

std::optional<stdfs::path> downloads_dir(const EnvLookup& env) {
  if (auto d = absolute_var(env, "XDG_DOWNLOAD_DIR")) return d;
  if (auto h = home_dir(env)) return *h / "Downloads";
  return std::nullopt;
}

std::optional<stdfs::path> videos_dir(const EnvLookup& env) {
  if (auto d = absolute_var(env, "XDG_VIDEOS_DIR")) return d;
  const auto home = home_dir(env);
  // A relative XDG_CONFIG_HOME counts as unset here, so ~/.config is searched instead.
  std::optional<stdfs::path> config = absolute_var(env, "XDG_CONFIG_HOME");
  if (!config && home) config = *home / ".config";
  if (config) {
    // Lines such as XDG_VIDEOS_DIR="$HOME/Videos"; only "$HOME/..." and absolute values count.
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view key = "XDG_VIDEOS_DIR=\"";
    // A file that is missing or cannot be opened yields no lines, which leads to the ~/Videos
    // default.
    while (std::getline(in, line)) {
      // The key must start the line, so indented or commented-out entries are passed over.
      if (line.rfind(key, 0) != 0) continue;
      const std::size_t end = line.find('"', key.size());
      if (end == std::string::npos) break;
      std::string value = line.substr(key.size(), end - key.size());
      if (value.rfind("$HOME", 0) == 0 && home) {
        // For "$HOME/Videos" the rest is "/Videos". Its slash is dropped before joining, because
        // appending an absolute path would replace the home folder.
        const std::string rest = value.substr(5);
        if (rest.empty()) return *home;
        if (rest[0] == '/') return *home / rest.substr(1);
      } else if (!value.empty() && value[0] == '/') {
        return stdfs::path(value);
      }
      // The first matching line decides: an unusable value such as "$HOMEx" or "Videos" ends the
      // search.
      break;
    }
  }
  if (home) return *home / "Videos";
  return std::nullopt;
}

Result<stdfs::path, std::error_code> runtime_dir(const EnvLookup& env) {
  std::optional<stdfs::path> preferred;
  if (auto r = rooted(env, "runtime")) {
    preferred = *r / kRuntimeFolderName;
  } else if (auto x = absolute_var(env, "XDG_RUNTIME_DIR")) {
    preferred = *x / kRuntimeFolderName;
  }
  std::error_code first;
  if (preferred) {
    auto made = platform::ensure_private_dir(*preferred);
    if (made) return *preferred;
    // Kept so that a failing fallback does not hide why the preferred folder was refused.
    first = made.error();
  }
  if (auto data = local_data_dir(env)) {
    auto fallback = *data / kRuntimeFallbackName;
    auto made = platform::ensure_private_dir(fallback);
    if (made) return fallback;
    if (!first) first = made.error();
  }
  // Reached without an error only when neither candidate could be named.
  if (!first) first = std::make_error_code(std::errc::no_such_file_or_directory);
  return err(first);
}

Result<void, std::error_code> ensure_private_dir(const stdfs::path& dir) { return platform::ensure_private_dir(dir); }

stdfs::path data_file_path(const std::optional<stdfs::path>& folder, std::string_view name) {
  return (folder ? *folder : stdfs::path(".")) / name;
}

}  // namespace kestrune::core::fs
