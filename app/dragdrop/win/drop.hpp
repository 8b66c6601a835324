#pragma once
// The drop of pulled files on whatever lies under the host's pointer, as a
// local user's drag would drop them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/dragdrop.hpp"

namespace kestrune::app::dragdrop::win::local_drop {

inline constexpr std::string_view kLogTarget = "kestrune_app::dragdrop::win::drop";
inline constexpr std::string_view kDropEnded = "drag: the drop on this computer ended";

// Dropped or not, or an error text. Blocks for up to 10 s: run it on the
// blocking pool. Drops never overlap.
Result<bool, std::string> drop_paths(const std::vector<std::filesystem::path>& paths,
                                     const platform::dragdrop::DropOptions& options = {});

}  // namespace kestrune::app::dragdrop::win::local_drop
