#pragma once
// The host user's secret folders (credential stores and the application's
// own folders) and the one test every peer-facing file feature applies:
// browsing, dragging files out and offering copied files.
//
// The test fails closed: a path is tested both as named (made lexically
// normal, ".." taking the component before it) and where it really leads,
// and a path under the home folder that cannot be made canonical counts as
// sensitive. Without a home folder nothing is sensitive.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/host/handler_contexts.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::host {

// The list relative to the home folder, in its fixed order; the
// application's folders only when they lie under the home folder.
std::vector<std::string> sensitive_paths(const core::fs::EnvLookup& env = core::fs::process_env);
inline std::vector<std::string> sensitive_paths(const shell::AppHandle& app) { return sensitive_paths(app.env); }

// The compared form: per entry its lower-cased components.
struct SensitiveList {
  std::vector<std::vector<std::string>> entries;

  static SensitiveList from_paths(std::span<const std::string> paths);
};

// The home folder the test is anchored at: HOME (else USERPROFILE) made
// canonical; nothing when unset or unresolvable.
std::optional<std::filesystem::path> sensitive_home(const core::fs::EnvLookup& env = core::fs::process_env);

// Components split at '/' and '\\', "." dropped, ".." taking the one before
// it, each as valid text lower-cased with the full mapping.
std::vector<std::string> sensitive_components(std::string_view path);

bool is_sensitive_path(const SensitiveList& list, const std::optional<std::filesystem::path>& home,
                       const std::filesystem::path& path);
inline bool path_allowed(const SensitiveList& list, const std::optional<std::filesystem::path>& home,
                         const std::filesystem::path& path) {
  return !is_sensitive_path(list, home, path);
}

// The canonical path that was tested, for a caller that opens the file next
// (so a link swapped in after the test is not followed to a secret); nothing
// when the path is sensitive or does not resolve.
std::optional<std::filesystem::path> allowed_canonical_path(const SensitiveList& list,
                                                            const std::optional<std::filesystem::path>& home,
                                                            const std::filesystem::path& path);

// The session's file guard with the list built once for it from the
// application's folders; the browsing handler holds it.
FileGuard session_file_guard(const shell::AppHandle& app, std::string peer, const OutboundSender& outbound,
                             std::uint64_t sid);

}  // namespace kestrune::app::host
