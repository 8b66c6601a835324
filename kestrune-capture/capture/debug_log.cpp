#include "kestrune-capture/capture/debug_log.hpp"

#include <string>

#include "platform/elevation.hpp"
#include "platform/files.hpp"

namespace kestrune::capture {

std::optional<std::filesystem::path> capture_debug_log_path(const core::fs::EnvLookup& env, bool as_root) {
  if (as_root) {
    std::filesystem::path dir(kRootDebugLogDir);
    if (auto home = env(core::fs::kHomeRootEnv); home && !home->empty()) {
      dir = std::filesystem::path(*home) / dir.relative_path();
    }
    return dir / kDebugLogName;
  }
  auto logs = core::fs::log_dir(env);
  if (!logs) return std::nullopt;
  return *logs / kDebugLogName;
}

void append_debug_line(const std::filesystem::path& file, std::string_view text) {
  // A folder of someone else, or a link in its place, is refused (and the line dropped).
  if (!platform::ensure_private_dir(file.parent_path())) return;
  std::string line(text);
  line += '\n';
  (void)platform::append_private_file(file, as_bytes(line));
}

void capture_debug_log(std::string_view text) {
  // Never destroyed, for the same reason as the elevation object: a probe
  // thread may still log while the process exits.
  static const auto* const path = new std::optional<std::filesystem::path>(
      capture_debug_log_path(core::fs::process_env, platform::elevation::os_elevation().is_elevated()));
  if (*path) append_debug_line(**path, text);
}

}  // namespace kestrune::capture
