#include "app/connections/file_manager.hpp"

#include "platform/open_address.hpp"

namespace kestrune::app::connections {

void open_in_file_manager(const std::filesystem::path& folder) {
  // Started detached: nothing is left to wait for, and nobody to tell.
  (void)platform::open_address(folder.string());
}

}  // namespace kestrune::app::connections
