#pragma once
// The home folder and paths a peer names relative to it. A peer's path is
// only ever turned into a real path through resolve_under, which guarantees
// the result lies inside the root; excluded sub-folders (credential folders)
// are refused on top of that. Everything here touches the file system and is
// meant for a blocking worker thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::core::files {

using core::fs::kHomeEnv;
using core::fs::kUserProfileEnv;

// One excluded relative path as its lower-cased components; paths are
// lower-cased before the comparison. An empty prefix excludes everything.
using ExcludedPrefix = std::vector<std::string>;
using ExcludedPrefixes = std::vector<ExcludedPrefix>;

// Splits relative path texts into prefixes ("." and ".." resolved first).
ExcludedPrefixes excluded_prefixes(std::span<const std::string> paths);

struct PathFilter {
  std::optional<std::filesystem::path> root;
  std::vector<std::string> excluded;
};

// Why a path was refused: `excluded` tells the user it is a protected folder
// rather than a path that does not exist or leaves the root.
struct PathRefusal {
  bool excluded = false;
  friend bool operator==(const PathRefusal&, const PathRefusal&) = default;
};

// The home folder (fs::home_dir) made canonical; nothing when it does not
// resolve. A set but unusable HOME does not fall back.
std::optional<std::filesystem::path> home_dir(const core::fs::EnvLookup& env = core::fs::process_env);

// The components of `path` below `root`, compared component by component;
// absent when `path` is not `root` or inside it. Neither is touched on disk.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);

// The components of a requested relative path, split at '/' and '\\', with
// "." dropped and ".." taking the one before it; absent for a path that
// starts with a separator (a root or a share), starts with a drive ("C:",
// "C:Users"), holds a NUL, or climbs above its start.
std::optional<std::vector<std::string>> requested_components(std::string_view text);

// The canonical path of `rel` inside `root`, or absent when `rel` is refused
// by requested_components, does not exist, or leads out of `root` by links.
// A component that does not exist as given but holds U+FFFD names the one
// entry of its folder shown that way (none or several: absent).
std::optional<std::filesystem::path> resolve_under(const std::filesystem::path& root,
                                                   const std::filesystem::path& rel);

// resolve_under, and refused with `excluded` set when the path as named (in
// any letter case, existing or not) or where it really lands is excluded.
Result<std::filesystem::path, PathRefusal> resolve_under_allowed(const std::filesystem::path& root,
                                                                 const std::filesystem::path& rel,
                                                                 const ExcludedPrefixes& excluded);

bool has_excluded_prefix(const ExcludedPrefixes& excluded, const std::filesystem::path& rel);

// True when `path` may be offered: outside the filter's root, or inside it
// and not under an excluded folder. A path that cannot be resolved is refused.
bool path_filter(const PathFilter& filter, const std::filesystem::path& path);

}  // namespace kestrune::core::files
