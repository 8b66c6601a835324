#pragma once
// Listing one folder below a root as sorted entries, for browsing the home
// folder from a peer and for local pickers. Links are followed only while
// they stay inside the root; any other link shows as an empty file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/files/home_paths.hpp"
#include "kestrune-core/service/wire/files_msgs.hpp"

namespace kestrune::core::files {

// One folder entry as the browsing messages carry it; the listing never sets
// `sentinel`, callers that bound a listing append one.
using FsEntry = service::wire::FsEntry;

// A file name as UTF-8 text; invalid sequences become U+FFFD.
std::string file_name_text(std::string_view raw);

// One entry of a folder inside `root`, links followed only while they stay
// inside and out of excluded folders (else an empty file); absent when its
// metadata cannot be read.
std::optional<FsEntry> entry_of(const std::filesystem::path& root, const std::filesystem::path& path,
                                const ExcludedPrefixes& excluded);

// Folders first, then by lower-cased name; ties keep their order.
void sort_entries(std::vector<FsEntry>& entries);

// Entries of `dir` (a folder inside `root`). Unreadable folders give an empty
// list; entries that cannot be read are skipped; with exclusions, entries
// under an excluded prefix are left out.
std::vector<FsEntry> list_folder(const std::filesystem::path& root, const std::filesystem::path& dir,
                                 const ExcludedPrefixes& excluded);

// The folder `rel` below the home folder, with exclusions.
Result<std::vector<FsEntry>, PathRefusal> list_home_folder(const std::filesystem::path& rel,
                                                           const ExcludedPrefixes& excluded);

// The folder `rel` below the home folder without exclusions; empty on any failure.
std::vector<FsEntry> list_home_folder_all(const std::filesystem::path& rel);

}  // namespace kestrune::core::files
