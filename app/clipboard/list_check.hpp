#pragma once
// The checks a peer's list of files passes before anything of it is made:
// counts, depth, names, order and total size. No file-system work.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/config/manifest.hpp"

namespace kestrune::app::clipboard {

inline constexpr std::size_t kMaxSetEntries = 1000;
inline constexpr std::size_t kMaxSetDepth = 32;
inline constexpr std::uint64_t kMaxSetBytes = 2147483648ull;

namespace pull {

struct PlannedEntry {
  std::filesystem::path path;  // the safe pieces, relative
  std::uint64_t size = 0;
  std::uint32_t index = 0;
  bool dir = false;
};

Result<std::vector<PlannedEntry>, std::string> check_entries(const std::vector<core::config::manifest::Entry>& entries);

}  // namespace pull
}  // namespace kestrune::app::clipboard
