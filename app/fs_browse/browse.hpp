#pragma once
// Folder listings confined to the user's home folder, for the files
// window's own side (local_ls) and for the peer's requests on the host.
// Nothing here keeps state: every call reads the file system afresh, on a
// blocking thread.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/files/folder_listing.hpp"
#include "kestrune-core/files/home_paths.hpp"

namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::fs_browse {

using core::files::FsEntry;
using core::files::home_dir;
// Lower-cased components of each denied path; empty denies nothing.
using Denylist = core::files::ExcludedPrefixes;

struct Refusal {
  bool denied = false;  // the path names, or lands in, a denied folder (any letter case)
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

std::optional<std::filesystem::path> resolve_under_home(const std::filesystem::path& home, std::string_view path);
Result<std::filesystem::path, Refusal> resolve_allowed(const std::filesystem::path& home, std::string_view path,
                                                       const Denylist& denylist);
// `folder` is canonical and inside home; never fails (empty when unreadable).
std::vector<FsEntry> list_dir(const std::filesystem::path& home, const std::filesystem::path& folder,
                              const Denylist& denylist);
using core::files::entry_of;

// The peer's road: refusals say whether the path was denied.
Result<std::vector<FsEntry>, Refusal> list_for_peer(std::string_view path, const Denylist& denylist);
// At most 500 entries and 49,152 counted bytes, with the "… N daha" note.
std::vector<FsEntry> cap_entries(std::vector<FsEntry> entries);
// The local road: empty on any refusal, no cap.
std::vector<FsEntry> local_list(std::string_view path);

void register_commands(commands::Registry& registry);

}  // namespace kestrune::app::fs_browse
