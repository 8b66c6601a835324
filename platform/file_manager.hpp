#pragma once
// Showing one file selected in the desktop's file manager.

#include <chrono>
#include <string>

#include "common/result.hpp"

namespace kestrune::platform::file_manager {

inline constexpr auto kShowItemsTimeout = std::chrono::seconds(2);

// The file's percent-encoded file:// address.
Result<std::string, std::string> file_uri(const std::string& path);

// Asks the file manager on the session bus to open the file's folder with
// the file selected; a failure (no bus, no file manager, no answer in time) says why.
Result<void, std::string> show_item(const std::string& path);

}  // namespace kestrune::platform::file_manager
