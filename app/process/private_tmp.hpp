#pragma once
// The per-process private temporary folder ("tmp" in the runtime folder,
// owner only) and new files in it, created exclusively, 0600.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::private_tmp {

Result<std::filesystem::path, std::error_code> dir(const core::fs::EnvLookup& env = core::fs::process_env);

}  // namespace kestrune::app::private_tmp

namespace kestrune::app::files {

// "<prefix>-<random>.<extension>", another name while one exists; the path
// of the new empty file.
Result<std::filesystem::path, std::error_code> create_temp_file(std::string_view prefix, std::string_view extension,
                                                                const core::fs::EnvLookup& env = core::fs::process_env);

}  // namespace kestrune::app::files
