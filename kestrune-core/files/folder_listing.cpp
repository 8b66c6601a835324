/*
 * Turns a folder into a sorted list of entries. Each directory entry passes the exclusion check,
 * then describe, which looks at links themselves before deciding whether to follow them. The
 * home-folder functions first resolve a relative path below the home folder and then share
 * list_folder, one with exclusions and one without.
 */
#include "kestrune-core/files/folder_listing.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "kestrune-core/text/text.hpp"

namespace kestrune::core::files {

namespace fs = std::filesystem;

namespace {

std::string lower_case(const std::string& text) {
  std::string out;
  // The root locale keeps the order independent of the user's language; Turkish rules, for one,
  // lower "I" differently.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Size of a regular file, 0 for anything else; absent when it cannot be read.
std::optional<std::uint64_t> size_of(const fs::path& p, const fs::file_status& st) {
  // Folders, pipes and devices report 0 without a size query.
  if (!fs::is_regular_file(st)) return 0;
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// Describes one entry, or absent when it is to be skipped.
std::optional<FsEntry> describe(const fs::path& root, const fs::path& path, const ExcludedPrefixes& excluded) {
  std::error_code ec;
  // Looks at the link itself; a plain status would follow it before the root check.
  const auto own = fs::symlink_status(path, ec);
  if (ec) return std::nullopt;

  FsEntry entry;
  entry.name = file_name_text(path.filename().native());

  if (fs::is_symlink(own)) {
    auto target = fs::canonical(path, ec);
    std::optional<fs::path> inside;
    // A broken link fails in canonical, so `inside` stays absent and it is listed by name only,
    // like a link out of the root.
    if (!ec) inside = relative_below(root, target);
    // A link out of the root, or into an excluded folder, is shown but not followed.
    if (!inside || has_excluded_prefix(excluded, *inside)) return entry;
    const auto st = fs::status(target, ec);
    if (ec) return std::nullopt;
    entry.dir = fs::is_directory(st);
    if (!entry.dir) {
      auto size = size_of(target, st);
      if (!size) return std::nullopt;
      entry.size = *size;
    }
    return entry;
  }

  entry.dir = fs::is_directory(own);
  if (!entry.dir) {
    auto size = size_of(path, own);
    if (!size) return std::nullopt;
    entry.size = *size;
  }
  return entry;
}

}  // namespace

// The same conversion finds a shown name again (resolve_under).
std::string file_name_text(std::string_view raw) { return core::text::to_valid_utf8(raw); }

std::optional<FsEntry> entry_of(const fs::path& root, const fs::path& path, const ExcludedPrefixes& excluded) {
  return describe(root, path, excluded);
}

// Lower-cased keys are built once per entry and sorted along with it: folder "b" comes before file
// "A", and "A" and "a" keep their given order.
void sort_entries(std::vector<FsEntry>& entries) {
  std::vector<std::pair<std::string, FsEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    auto key = lower_case(e.name);
    keyed.emplace_back(std::move(key), std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.dir != b.second.dir) return a.second.dir;
    return a.first < b.first;
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

std::vector<FsEntry> list_folder(const fs::path& root, const fs::path& dir, const ExcludedPrefixes& excluded) {
  const auto dir_part = relative_below(root, dir);
  std::vector<FsEntry> out;

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error partway ends the walk but keeps the entries gathered so far.
    if (ec) break;
    const fs::path path = it->path();
    if (!excluded.empty()) {
      // A folder that cannot be placed below the root cannot be checked against the exclusions, so
      // nothing in it is listed.
      if (!dir_part) continue;
      // Prefixes are relative to the root: entry "x" in folder "docs" is tested as "docs/x".
      if (has_excluded_prefix(excluded, *dir_part / path.filename())) continue;
    }
    if (auto entry = describe(root, path, excluded)) out.push_back(std::move(*entry));
  }
  sort_entries(out);
  return out;
}

Result<std::vector<FsEntry>, PathRefusal> list_home_folder(const fs::path& rel, const ExcludedPrefixes& excluded) {
  auto home = home_dir();
  if (!home) return err(PathRefusal{false});
  KR_TRY(auto dir, resolve_under_allowed(*home, rel, excluded));
  return list_folder(*home, dir, excluded);
}

// Callers cannot tell a failure from an empty folder here; list_home_folder reports refusals
// instead.
std::vector<FsEntry> list_home_folder_all(const fs::path& rel) {
  auto home = home_dir();
  if (!home) return {};
  auto dir = resolve_under(*home, rel);
  if (!dir) return {};
  return list_folder(*home, *dir, {});
}

}  // namespace kestrune::core::files
