/*
 * Lists the paths of the render nodes in the device folder, picked by file name prefix and sorted
 * as text.
 */
#include "platform/render_nodes.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kestrune::platform {
namespace {

constexpr const char* kRenderNodeFolder = "/dev/dri";
constexpr std::string_view kRenderNodePrefix = "renderD";

}  // namespace

std::vector<std::string> render_nodes() {
  std::vector<std::string> nodes;
  // With an error code, a folder that can't be opened gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kRenderNodeFolder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kRenderNodePrefix)) nodes.push_back(e.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace kestrune::platform
