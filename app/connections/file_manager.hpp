#pragma once
// Folders shown to the user in the desktop's file manager.

#include <filesystem>

namespace kestrune::app::connections {

// Opens `folder` in the file manager through the one opener of the platform,
// the folder its one argument; a failure to start it is not reported.
void open_in_file_manager(const std::filesystem::path& folder);

}  // namespace kestrune::app::connections
