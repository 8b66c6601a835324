#pragma once
// What copied or dragged files become before they are offered to a peer: the
// bounded walk of one copied item, the entry list of all copied items under
// unique top-level names, and its JSON manifest. Everything here reads the
// file system and is meant for a blocking worker thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::core::clipboard {

inline constexpr std::size_t kWalkMaxEntries = 1000;
// A folder at this depth is listed but not entered.
inline constexpr unsigned kWalkMaxDepth = 32;
// The collected files may total this many bytes, not one more.
inline constexpr std::uint64_t kWalkMaxBytes = 0x80000000ULL;

inline constexpr std::string_view kSkippedEntriesLog =
    "clipboard: some copied entries do not go (links, secret or unreadable paths)";

// One entry of an offer: its path inside the offer, components joined by '/'.
struct OfferEntry {
  std::string path;
  std::uint64_t size = 0;  // 0 for a folder
  bool dir = false;
  friend bool operator==(const OfferEntry&, const OfferEntry&) = default;
};

// What a walk collects; one walk after another extends it.
struct WalkResult {
  std::vector<OfferEntry> entries;
  // Per entry: the full path of a file, nothing for a folder.
  std::vector<std::optional<std::filesystem::path>> sources;
  std::uint64_t skipped = 0;
  std::uint64_t total_bytes = 0;
};

enum class WalkOutcome : std::uint8_t { Continue, EntryLimit, SizeLimit };

// An entry's own metadata, links not followed.
struct EntryMeta {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::uint64_t size = 0;
};
std::optional<EntryMeta> entry_meta(const std::filesystem::path& path);

// Whether a child may be offered; asked for every child that is not a link.
using WalkFilter = std::function<bool(const std::filesystem::path&, const EntryMeta&)>;

// Walks `path` (its metadata `meta`, its name in the offer `rel`, at `depth`)
// into `result`. Children are read without following links and visited in
// path order. Links, children the filter refuses, unreadable children and
// special files (pipes, sockets, devices: reading them need not end) are
// skipped and counted. The caller's own entry counts as a folder when it is a
// link. Any outcome but Continue stops the walk.
WalkOutcome walk_folder(WalkResult& result, const std::filesystem::path& path, const EntryMeta& meta,
                        const std::string& rel, unsigned depth, const WalkFilter& filter);

// The offer's error codes; the caller reports offer_error_text.
enum class OfferError : std::uint8_t { TooManyFiles = 0, TooLarge = 1, NothingToSend = 2 };
std::string_view offer_error_text(OfferError e);

struct OfferEntries {
  std::vector<OfferEntry> entries;
  std::vector<std::optional<std::filesystem::path>> sources;
  // The unique names chosen for the copied items, in their order.
  std::vector<std::string> top_names;
  // Copied items and nested entries left out.
  std::uint64_t skipped = 0;
};

using AcceptPath = std::function<bool(const std::filesystem::path&)>;

// Each copied path in order: unreadable ones, links, those the acceptance
// test refuses and those without a final name are skipped; the others get a
// unique top-level name (compared lower-cased; "name (2).ext" on a clash) and
// are walked from depth 1 with `accept` asked for every nested entry.
Result<OfferEntries, OfferError> collect_offer_entries(std::span<const std::filesystem::path> paths,
                                                       const AcceptPath& accept);

// {"entries":[{"path":...,"size":...,"dir":...},...]}
std::string offer_manifest_json(std::span<const OfferEntry> entries);

}  // namespace kestrune::core::clipboard
