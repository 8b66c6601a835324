/*
 * Says where the transfer folder lies and holds the process's one instance of it, built at the
 * first call.
 */
#include "app/files/transfer_dir.hpp"

#include <system_error>

#include "platform/files.hpp"

namespace kestrune::app::files {

private_tmp::Place transfer_place() {
  // The parent is created 0700 before its path is handed out; a missing data folder or a failed
  // create comes back as an error code.
  auto parent = [](const core::fs::EnvLookup& env) -> Result<std::filesystem::path, std::error_code> {
    auto data = core::fs::local_data_dir(env);
    if (!data) return err(std::make_error_code(std::errc::no_such_file_or_directory));
    if (auto made = platform::create_dirs(*data, 0700); !made) return err(made.error());
    return *data;
  };
  return private_tmp::Place{parent, std::string(kTransferFolderName)};
}

private_tmp::Folder& transfer_folder() {
  // Never destroyed: writer threads may still use it while static objects go away.
  static auto* folder = new private_tmp::Folder(transfer_place(), core::fs::process_env);
  return *folder;
}

}  // namespace kestrune::app::files
