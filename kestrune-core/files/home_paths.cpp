#include "kestrune-core/files/home_paths.hpp"

#include <algorithm>
#include <system_error>

#include "kestrune-core/text/text.hpp"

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
    // Letter case never hides a protected folder: ".SSH" is ".ssh".
    out.push_back(core::text::to_lower(e.native()));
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

std::optional<fs::path> home_dir(const core::fs::EnvLookup& env) {
  const auto home = core::fs::home_dir(env);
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

std::optional<std::vector<std::string>> requested_components(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // A root, a UNC share or a device path: never relative to the home folder.
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) return std::nullopt;
  std::vector<std::string> out;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (first && !part.empty()) {
      // "C:", "C:\\" and the drive-relative "C:Users".
      const char c = part[0];
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (part.size() >= 2 && letter && part[1] == ':') return std::nullopt;
      first = false;
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A leading ".." would step above the root.
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.emplace_back(part);
  }
  return out;
}

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The real name of `shown` inside `dir`: itself when it exists as given, else
// the one entry whose shown name (invalid bytes as U+FFFD) equals it.
std::optional<std::string> real_component(const fs::path& dir, const std::string& shown) {
  std::error_code ec;
  (void)fs::symlink_status(dir / shown, ec);
  if (!ec) return shown;
  if (shown.find(kReplacementChar) == std::string::npos) return std::nullopt;
  std::optional<std::string> found;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string raw = it->path().filename().native();
    if (raw == shown || core::text::to_valid_utf8(raw) != shown) continue;
    if (found) return std::nullopt;  // two names show alike: neither is meant
    found = raw;
  }
  return found;
}

}  // namespace

std::optional<fs::path> resolve_under(const fs::path& root, const fs::path& rel) {
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  auto comps = requested_components(rel.native());
  if (!comps) return std::nullopt;

  fs::path joined = root;
  for (const auto& c : *comps) {
    auto real = real_component(joined, c);
    if (!real) return std::nullopt;
    joined /= *real;
  }

  std::error_code ec;
  auto canonical = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  // Links that lead out of the root are caught here.
  if (!relative_below(root, canonical)) return std::nullopt;
  return canonical;
}

Result<fs::path, PathRefusal> resolve_under_allowed(const fs::path& root, const fs::path& rel,
                                                    const ExcludedPrefixes& excluded) {
  // The path as named first, before the disk is asked: a protected folder is
  // refused in any letter case whether or not that spelling exists, and the
  // answer does not tell what lies inside it.
  auto named = requested_components(rel.native());
  if (!named) return err(PathRefusal{false});
  fs::path named_rel;
  for (const auto& c : *named) named_rel /= c;
  if (has_excluded_prefix(excluded, named_rel)) return err(PathRefusal{true});
  auto resolved = resolve_under(root, rel);
  if (!resolved) return err(PathRefusal{false});
  auto part = relative_below(root, *resolved);
  if (!part) return err(PathRefusal{false});
  // Where it really lands: an excluded folder reached through a link is refused too.
  if (has_excluded_prefix(excluded, *part)) return err(PathRefusal{true});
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
