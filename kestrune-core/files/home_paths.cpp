#include "kestrune-core/files/home_paths.hpp"

#include <algorithm>
#include <system_error>

namespace kestrune::core::files {

namespace fs = std::filesystem;

namespace {

// Path elements with the empty trailing element and "." left out.
std::vector<fs::path> elements(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& e : p) {
    if (e.empty() || e == ".") continue;
    out.push_back(e);
  }
  return out;
}

// The relative components a prefix test looks at: no root, no ".".
std::vector<std::string> relative_components(const fs::path& rel) {
  std::vector<std::string> out;
  for (const auto& e : rel.lexically_normal()) {
    if (e.empty() || e == "." || e.has_root_directory() || e.has_root_name()) continue;
    out.push_back(e.native());
  }
  return out;
}

bool holds_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

bool excluded_below(const fs::path& root, const fs::path& path, const ExcludedPrefixes& excluded) {
  auto part = relative_below(root, path);
  return part && has_excluded_prefix(excluded, *part);
}

}  // namespace

ExcludedPrefixes excluded_prefixes(std::span<const std::string> paths) {
  ExcludedPrefixes out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(relative_components(fs::path(p)));
  return out;
}

std::optional<fs::path> home_dir() {
  const auto home = core::fs::home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(*home, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::optional<fs::path> relative_below(const fs::path& root, const fs::path& path) {
  // Lexically normal first, so "root/a/../../etc" is not taken for a child.
  auto r = elements(root.lexically_normal());
  auto p = elements(path.lexically_normal());
  if (r.empty() || p.size() < r.size()) return std::nullopt;
  if (!std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  fs::path rest;
  for (auto it = p.begin() + static_cast<std::ptrdiff_t>(r.size()); it != p.end(); ++it) rest /= *it;
  return rest;
}

std::optional<fs::path> resolve_under(const fs::path& root, const fs::path& rel) {
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  for (const auto& e : rel) {
    if (e.has_root_name() || e.has_root_directory()) return std::nullopt;
  }
  if (holds_nul(rel)) return std::nullopt;

  const fs::path joined = root / rel;
  // ".." that climbs out is refused before the disk is asked anything.
  if (!relative_below(root, joined)) return std::nullopt;

  std::error_code ec;
  auto canonical = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  // Links that lead out of the root are caught here.
  if (!relative_below(root, canonical)) return std::nullopt;
  return canonical;
}

Result<fs::path, PathRefusal> resolve_under_allowed(const fs::path& root, const fs::path& rel,
                                                    const ExcludedPrefixes& excluded) {
  auto resolved = resolve_under(root, rel);
  if (!resolved) return err(PathRefusal{false});
  auto part = relative_below(root, *resolved);
  if (!part) return err(PathRefusal{false});
  // Both the path as named and where it really lands: an excluded folder
  // reached through a link, or a link inside an excluded folder, is refused.
  if (has_excluded_prefix(excluded, *part) || excluded_below(root, root / rel, excluded)) {
    return err(PathRefusal{true});
  }
  return *std::move(resolved);
}

bool has_excluded_prefix(const ExcludedPrefixes& excluded, const fs::path& rel) {
  if (excluded.empty()) return false;
  const auto comps = relative_components(rel);
  return std::any_of(excluded.begin(), excluded.end(), [&](const ExcludedPrefix& prefix) {
    return prefix.size() <= comps.size() && std::equal(prefix.begin(), prefix.end(), comps.begin());
  });
}

bool path_filter(const PathFilter& filter, const fs::path& path) {
  if (!filter.root) return true;
  const auto excluded = excluded_prefixes(filter.excluded);
  const fs::path& root = *filter.root;

  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  if (ec || path.empty() || holds_nul(path)) return false;
  if (excluded_below(root, absolute, excluded)) return false;

  auto canonical = fs::canonical(path, ec);
  if (ec) return false;
  return !excluded_below(root, canonical, excluded);
}

}  // namespace kestrune::core::files
