#pragma once
// Moving a damaged file out of the way without losing an earlier one: the
// first free name of "<file><suffix>", "<file><suffix>.1", "<file><suffix>.2", ...

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace kestrune::core::fs {

// Names tried before giving up.
inline constexpr int kMoveAsideNames = 1000;

// Renames `file` to the first of those names that nothing has (never
// replacing anything) and answers it. EEXIST when all of them are taken.
Result<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& file, std::string_view suffix);

}  // namespace kestrune::core::fs
