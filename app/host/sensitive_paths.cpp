/*
 * Decides whether a peer may reach a path on the host. sensitive_paths gathers entries relative to
 * the home folder, SensitiveList holds them as normalised components, and judge compares a path
 * against them both as written and after links are resolved. is_sensitive_path and
 * allowed_canonical_path are two views of that one verdict, so they cannot disagree about the same
 * result.
 */
#include "app/host/sensitive_paths.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "kestrune-core/files/home_paths.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::host {

namespace fs = std::filesystem;

namespace {

std::string library_logs_entry() { return "Library/Logs/" + std::string(core::fs::kAppIdentifier); }

// The folder's entry relative to the home folder, or nothing when it lies elsewhere.
std::optional<std::string> home_entry(const fs::path& folder, const std::optional<fs::path>& home,
                                      const std::optional<fs::path>& raw_home) {
  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  // It may not exist yet.
  if (ec) resolved = folder;
  // Both forms of the home are tried because a folder that does not exist yet keeps its unresolved
  // name. If /home/u links to /data/u, a missing /home/u/.config/x lies below only the raw home.
  if (home) {
    if (auto rel = core::files::relative_below(*home, resolved)) return rel->generic_string();
  }
  if (raw_home) {
    if (auto rel = core::files::relative_below(*raw_home, resolved)) return rel->generic_string();
  }
  return std::nullopt;
}

// An entry matches itself and everything below it, by whole components: .ssh covers .ssh/id but
// not .sshx, and .docker/config.json does not cover .docker.
bool matches(const SensitiveList& list, const fs::path& rel) {
  const auto comps = sensitive_components(rel.native());
  return std::any_of(list.entries.begin(), list.entries.end(), [&](const std::vector<std::string>& entry) {
    return entry.size() <= comps.size() && std::equal(entry.begin(), entry.end(), comps.begin());
  });
}

struct Verdict {
  // Starts as true, so the bare Verdict{} returned on bad input or a match is a refusal.
  bool sensitive = true;
  std::optional<fs::path> canonical;
};

Verdict judge(const SensitiveList& list, const std::optional<fs::path>& home, const fs::path& path) {
  if (!home) {
    std::error_code ec;
    auto c = fs::canonical(path, ec);
    if (ec) return Verdict{false, std::nullopt};
    return Verdict{false, std::move(c)};
  }
  // System calls end a path at the first NUL, so the name tested and the file opened could differ.
  if (path.empty() || path.native().find('\0') != std::string::npos) return Verdict{};
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return Verdict{};
  // As named: "~/x/../.ssh/id" is "~/.ssh/id" whether or not x exists.
  const fs::path named = absolute.lexically_normal();
  const auto named_rel = core::files::relative_below(*home, named);
  if (named_rel && matches(list, *named_rel)) return Verdict{};

  auto canonical = fs::canonical(absolute, ec);
  if (ec) {
    // Where it would lead once created: the existing part resolved.
    std::error_code wec;
    // A missing ~/new is sensitive, and so is a missing /tmp/l/new when /tmp/l links into the home
    // folder. A missing /tmp/new is not, but it carries no canonical path, so
    // allowed_canonical_path still returns nothing.
    const fs::path weak = fs::weakly_canonical(absolute, wec);
    const bool under_home = named_rel || (!wec && core::files::relative_below(*home, weak));
    return Verdict{under_home, std::nullopt};
  }
  // Where it really leads: a link to a secret folder is the secret folder.
  if (auto rel = core::files::relative_below(*home, canonical); rel && matches(list, *rel)) return Verdict{};
  return Verdict{false, std::move(canonical)};
}

}  // namespace

std::optional<fs::path> sensitive_home(const core::fs::EnvLookup& env) {
  const auto raw = core::fs::home_dir(env);
  if (!raw) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(*raw, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::vector<std::string> sensitive_paths(const core::fs::EnvLookup& env) {
  std::vector<std::string> out = {".ssh",          ".gnupg",           ".aws",
                                  ".azure",        ".kube",            ".docker/config.json",
                                  ".netrc",        ".password-store",  ".config/gcloud",
                                  "Library/Keychains", library_logs_entry()};
  const auto home = sensitive_home(env);
  const auto raw_home = core::fs::home_dir(env);
  const auto config = core::fs::config_dir(env);
  // Configuration, data (the same folder here), local data, logs.
  const std::optional<fs::path> folders[] = {config, config, core::fs::local_data_dir(env), core::fs::log_dir(env)};
  for (const auto& folder : folders) {
    if (!folder) continue;
    if (auto entry = home_entry(*folder, home, raw_home)) out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<std::string> sensitive_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes size() so that an empty last part is still visited; start then moves past
  // the end and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing before it is dropped: "../A/./b/../C" gives a, c.
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      // Entries and tested paths both come through here, so .SSH matches .ssh whatever the file
      // system's case rules.
      out.push_back(core::text::to_lower(core::text::to_valid_utf8(part)));
    }
    start = end + 1;
  }
  return out;
}

SensitiveList SensitiveList::from_paths(std::span<const std::string> paths) {
  SensitiveList list;
  for (const auto& p : paths) {
    auto comps = sensitive_components(p);
    // An entry without components would be a prefix of every path and make the whole home folder
    // sensitive.
    if (!comps.empty()) list.entries.push_back(std::move(comps));
  }
  return list;
}

bool is_sensitive_path(const SensitiveList& list, const std::optional<fs::path>& home, const fs::path& path) {
  return judge(list, home, path).sensitive;
}

std::optional<fs::path> allowed_canonical_path(const SensitiveList& list, const std::optional<fs::path>& home,
                                               const fs::path& path) {
  auto v = judge(list, home, path);
  if (v.sensitive) return std::nullopt;
  return std::move(v.canonical);
}

FileGuard session_file_guard(const shell::AppHandle& app, std::string peer, const OutboundSender& outbound,
                             std::uint64_t sid) {
  auto list = std::make_shared<const SensitiveList>(SensitiveList::from_paths(sensitive_paths(app)));
  return file_guard(app, std::move(peer), outbound, std::move(list), sid);
}

}  // namespace kestrune::app::host
