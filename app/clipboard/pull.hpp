#pragma once
// Folders that pulled data lands in, and the filters every name from the peer
// passes before it names a file or is shown. Blocking file-system work: run
// it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/process/private_tmp.hpp"
#include "common/result.hpp"

namespace kestrune::app::clipboard::pull {

inline constexpr std::string_view kFolderPrefix = "clip-";
inline constexpr std::string_view kNoFreeFolderName = "no free folder name";
inline constexpr int kFolderTries = 16;
inline constexpr std::size_t kDefaultKeep = 3;
inline constexpr std::int64_t kKeepSeconds = 86400;
// Linux refuses names over 255 bytes, and finishing may still add " (n)"
// and ".<k>.part"; a longer safe name is cut to this.
inline constexpr std::size_t kMaxNameBytes = 200;
// A longer tail after the last dot is not kept as an extension when cutting.
inline constexpr std::size_t kMaxKeptExtension = 32;
inline constexpr std::size_t kDisplayScalars = 80;

// A new "clip-<8 hex>" folder directly under `parent` (made when missing).
Result<std::filesystem::path, std::string> make_folder(const std::filesystem::path& parent);
// The same with the names drawn from `draw` (tests).
using NameDraw = std::function<std::uint32_t()>;
Result<std::filesystem::path, std::string> make_folder(const std::filesystem::path& parent, const NameDraw& draw);

// Prunes the "clip-" entries of `parent` to the newest `keep` younger than a
// day (folders in use are never touched but take their place), then makes a
// new folder and marks it in use until release_folder.
Result<std::filesystem::path, std::string> make_folder_pruned(const std::filesystem::path& parent,
                                                              std::size_t keep);
void release_folder(const std::filesystem::path& folder);
bool folder_in_use(const std::filesystem::path& folder);

// A pull folder in the transfer folder (never pruned here; the transfer
// folder drops day-old entries on its own).
Result<std::filesystem::path, std::string> make_private_folder();
Result<std::filesystem::path, std::string> make_private_folder(private_tmp::Folder& transfer);

// One name usable as a single file or folder name, never empty, never "."
// or "..", without separators, NUL or direction marks, at most 200 bytes.
std::string safe_name(std::string_view name);
// The safe name, cut to 79 characters and "…" when it has more than 80.
std::string display_name(std::string_view name);

}  // namespace kestrune::app::clipboard::pull
