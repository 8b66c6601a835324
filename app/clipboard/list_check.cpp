/*
 * Turns a peer's list of entries into a plan of relative paths, or refuses the whole list at the
 * first entry that breaks a rule. One pass carries the state: the names already taken, the folders
 * already listed and the running size. Because a parent must have been seen earlier, the order of
 * the list matters.
 */
#include "app/clipboard/list_check.hpp"

#include <limits>
#include <set>
#include <string_view>

#include "app/clipboard/pull.hpp"

namespace kestrune::app::clipboard::pull {

namespace manifest = core::config::manifest;

Result<std::vector<PlannedEntry>, std::string> check_entries(const std::vector<manifest::Entry>& entries) {
  if (entries.empty()) return err(std::string("the list of files is empty"));
  if (entries.size() > kMaxSetEntries) return err("more than " + std::to_string(kMaxSetEntries) + " files");
  std::set<std::string> known;
  std::set<std::string> folders;
  std::uint64_t sum = 0;
  std::vector<PlannedEntry> out;
  out.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto& e = entries[k];
    std::vector<std::string_view> pieces;
    std::string_view rest = e.path;
    // Splitting stops at 33 pieces, enough to prove the path too deep. An empty path, a leading
    // slash or "a//b" each yield an empty piece, refused below.
    for (;;) {
      const auto slash = rest.find('/');
      pieces.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
      if (pieces.size() > kMaxSetDepth) break;
    }
    if (pieces.size() > kMaxSetDepth) return err(std::string("the folders are too deep"));
    std::vector<std::string> safe;
    for (auto p : pieces) {
      if (p.empty() || p == "." || p == "..") return err("a bad name in the list: " + e.path);
      safe.push_back(safe_name(p));
    }
    std::string parent;
    for (std::size_t i = 0; i + 1 < safe.size(); ++i) {
      if (i) parent += '/';
      parent += safe[i];
    }
    // Names are compared in their safe form, so two that become equal through safe_name count as
    // duplicates.
    const std::string key = parent.empty() ? safe.back() : parent + "/" + safe.back();
    if (safe.size() > 1 && !folders.contains(parent)) return err("a file comes before its folder: " + e.path);
    if (!known.insert(key).second) return err("two entries have the same name: " + e.path);
    if (e.dir) {
      folders.insert(key);
    } else {
      // Sticks at the maximum instead of wrapping: with sum 10 and a size of 2^64 - 5, plain
      // addition would give 5 and pass the limit.
      sum = e.size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                       : sum + e.size;
      if (sum > kMaxSetBytes) return err(std::string("the files are too large"));
    }
    PlannedEntry planned;
    for (const auto& s : safe) planned.path /= s;
    planned.size = e.dir ? 0 : e.size;
    planned.index = static_cast<std::uint32_t>(k);
    planned.dir = e.dir;
    out.push_back(std::move(planned));
  }
  return out;
}

}  // namespace kestrune::app::clipboard::pull
