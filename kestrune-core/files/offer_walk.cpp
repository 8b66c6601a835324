/*
 * Turns copied paths into one flat list of offer entries, each file paired with its path on disk,
 * and writes that list as JSON. collect_offer_entries vets each copied path, gives it a unique
 * top-level name and hands it to walk_folder, which recurses into folders. Every walk appends to
 * the same WalkResult, so the entry and byte limits cover all copied items together. Reaching a
 * limit gives up the whole offer, while a path that may not go is counted as skipped and the rest
 * carries on.
 */
#include "kestrune-core/files/offer_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "kestrune-core/json/writer.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::clipboard {

namespace fs = std::filesystem;

namespace {

bool is_regular(const EntryMeta& m) { return m.type == fs::file_type::regular; }
bool is_dir(const EntryMeta& m) { return m.type == fs::file_type::directory; }
bool is_link(const EntryMeta& m) { return m.type == fs::file_type::symlink; }

// The child names of a folder in path order; nothing when it cannot be opened.
std::vector<fs::path> sorted_children(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  // Directory iteration has no set order; sorting makes the entry order, and what is reached
  // before a limit, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// A copied path's final name: "a/b/" names b; "/", "." and ".." name nothing.
std::optional<std::string> final_name(const fs::path& p) {
  fs::path name = p.filename();
  // A trailing separator leaves filename() empty, so "a/b/" takes the last name of its parent path
  // "a/b". The root has no relative part and stays empty.
  if (name.empty() && p.has_relative_path()) name = p.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return text::to_valid_utf8(name.native());
}

// "notes.txt" is "notes" and ".txt"; ".profile" is all stem.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  // Only the last dot counts: "a.tar.gz" gives "a.tar" and ".gz".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// `taken` holds lower-cased names, and one insert both tests and claims a name. After "a.txt", the
// name "A.txt" becomes "A (2).txt", or "A (3).txt" when that one is claimed as well.
std::string unique_name(const std::string& name, std::unordered_set<std::string>& taken) {
  if (taken.insert(text::to_lower(name)).second) return name;
  const auto [stem, ext] = split_extension(name);
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    if (taken.insert(text::to_lower(candidate)).second) return candidate;
  }
}

}  // namespace

std::optional<EntryMeta> entry_meta(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself, not its target, which is what lets the callers leave links out.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  EntryMeta m;
  if (S_ISREG(st.st_mode)) {
    m.type = fs::file_type::regular;
    m.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    m.type = fs::file_type::directory;
  } else if (S_ISLNK(st.st_mode)) {
    m.type = fs::file_type::symlink;
  } else {
    m.type = fs::file_type::unknown;
  }
  return m;
}

WalkOutcome walk_folder(WalkResult& result, const fs::path& path, const EntryMeta& meta, const std::string& rel,
                        unsigned depth, const WalkFilter& filter) {
  if (result.entries.size() >= kWalkMaxEntries) return WalkOutcome::EntryLimit;
  if (is_regular(meta)) {
    // total_bytes never passes the limit, so this subtraction cannot wrap, while adding a huge
    // size to the total could. With one byte left, a 1-byte file fits and a 2-byte file stops the
    // walk.
    if (meta.size > kWalkMaxBytes - result.total_bytes) return WalkOutcome::SizeLimit;
    result.total_bytes += meta.size;
    result.entries.push_back(OfferEntry{rel, meta.size, false});
    result.sources.emplace_back(path);
    return WalkOutcome::Continue;
  }
  if (!is_dir(meta) && !is_link(meta)) {
    ++result.skipped;
    return WalkOutcome::Continue;
  }
  // A folder is listed ahead of its children, and the empty source keeps both vectors at the same
  // index.
  result.entries.push_back(OfferEntry{rel, 0, true});
  result.sources.emplace_back(std::nullopt);
  if (depth >= kWalkMaxDepth) {
    ++result.skipped;
    return WalkOutcome::Continue;
  }
  for (const auto& child : sorted_children(path)) {
    const auto child_meta = entry_meta(child);
    // Links are ruled out before the filter runs, so the filter is not asked about them. An empty
    // filter accepts everything.
    if (!child_meta || is_link(*child_meta) || (filter && !filter(child, *child_meta)) ||
        !child.has_filename()) {
      ++result.skipped;
      continue;
    }
    const std::string child_rel = rel + "/" + text::to_valid_utf8(child.filename().native());
    const auto outcome = walk_folder(result, child, *child_meta, child_rel, depth + 1, filter);
    // A limit met deep down passes up through every level; `result` then keeps what was collected
    // so far.
    if (outcome != WalkOutcome::Continue) return outcome;
  }
  return WalkOutcome::Continue;
}

std::string_view offer_error_text(OfferError e) {
  switch (e) {
    case OfferError::TooManyFiles:
      return "too many files";
    case OfferError::TooLarge:
      return "the files are too large";
    case OfferError::NothingToSend:
      break;
  }
  // NothingToSend shares this return with any value outside the enum.
  return "no file to send";
}

Result<OfferEntries, OfferError> collect_offer_entries(std::span<const fs::path> paths, const AcceptPath& accept) {
  WalkResult walk;
  OfferEntries out;
  std::unordered_set<std::string> taken;
  const WalkFilter filter = [&accept](const fs::path& p, const EntryMeta&) { return !accept || accept(p); };
  for (const auto& p : paths) {
    const auto meta = entry_meta(p);
    if (!meta || is_link(*meta) || (accept && !accept(p))) {
      ++walk.skipped;
      continue;
    }
    const auto name = final_name(p);
    if (!name) {
      ++walk.skipped;
      continue;
    }
    // The name is claimed before the walk because every nested path starts with it.
    std::string top = unique_name(*name, taken);
    out.top_names.push_back(top);
    switch (walk_folder(walk, p, *meta, top, 1, filter)) {
      case WalkOutcome::EntryLimit:
        return err(OfferError::TooManyFiles);
      case WalkOutcome::SizeLimit:
        return err(OfferError::TooLarge);
      case WalkOutcome::Continue:
        break;
    }
  }
  if (walk.entries.empty()) return err(OfferError::NothingToSend);
  out.entries = std::move(walk.entries);
  out.sources = std::move(walk.sources);
  out.skipped = walk.skipped;
  return out;
}

// Only the path inside the offer, the size and the kind are written; the paths on disk are kept
// apart in `sources`.
std::string offer_manifest_json(std::span<const OfferEntry> entries) {
  json::Writer w;
  w.begin_object();
  w.key("entries");
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("path");
    w.string(e.path);
    w.key("size");
    w.unsigned_integer(e.size);
    w.key("dir");
    w.boolean(e.dir);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace kestrune::core::clipboard
