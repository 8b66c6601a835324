#pragma once
// The Windows file drop list (a DROPFILES header and the names in UTF-16)
// and the copy of a byte block into movable global memory, the form in which
// clipboard and drag data are handed to other programs there. Linux hands
// file lists as text/uri-list instead; these stay for the Windows road.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/global_memory.hpp"

namespace kestrune::core::files {

inline constexpr std::uint32_t kDropFilesHeaderSize = 20;
inline constexpr std::string_view kGlobalAllocFailed = "GlobalAlloc failed";
inline constexpr std::string_view kGlobalLockFailed = "GlobalLock failed";

// Header (names' offset 20, point 0,0, not in the non-client area, wide
// names), then each path as UTF-16LE with a 0 unit, then one more 0 unit.
// Invalid UTF-8 parts of a path become U+FFFD first.
std::vector<std::uint8_t> drop_files_list(std::span<const std::filesystem::path> paths);

// A new movable block of exactly the bytes' length holding a copy of them;
// the handle belongs to the caller. A block that cannot be locked is freed.
Result<platform::GlobalHandle, std::string> global_copy(platform::GlobalMemory& memory,
                                                        std::span<const std::uint8_t> bytes);

}  // namespace kestrune::core::files
