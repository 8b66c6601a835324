#pragma once
// The transfer folder: "transfer" in the local data folder, chosen and
// checked as the private temporary folder is (ours, 0700, never a link; new
// files exclusive, 0600; day-old files removed at the first use in a
// process). Spools of received files live here rather than in the runtime
// folder, which is a memory-backed file system too small for them.

#include <filesystem>
#include <string_view>

#include "app/process/private_tmp.hpp"
#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::files {

inline constexpr std::string_view kTransferFolderName = "transfer";

private_tmp::Place transfer_place();

// A transfer folder for another environment (tests, side-by-side instances).
inline private_tmp::Folder make_transfer_folder(core::fs::EnvLookup env) {
  return private_tmp::Folder(transfer_place(), std::move(env));
}

// The process's.
private_tmp::Folder& transfer_folder();

inline Result<std::filesystem::path, private_tmp::TmpError> transfer_dir() { return transfer_folder().dir(); }

}  // namespace kestrune::app::files
