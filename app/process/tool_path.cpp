#include "app/process/tool_path.hpp"

#include <mutex>
#include <system_error>

#include "common/fatal.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/process_identity.hpp"

namespace kestrune::app::process {

namespace {

std::mutex g_resource_mu;
bool g_registered = false;                             // guarded by g_resource_mu
std::optional<std::filesystem::path> g_resource_dir;  // guarded by g_resource_mu

// Links are followed; a folder of that name does not count.
std::optional<std::string> existing_file(const std::filesystem::path& candidate) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
  return core::text::to_valid_utf8(candidate.native());
}

}  // namespace

std::optional<std::filesystem::path> executable_dir() {
  auto image = platform::os_processes().current_image();
  if (!image) return std::nullopt;
  auto dir = std::filesystem::path(*image).parent_path();
  if (dir.empty()) return std::nullopt;
  return dir;
}

void register_resource_dir(std::optional<std::filesystem::path> dir) {
  std::scoped_lock hold(g_resource_mu);
  g_registered = true;
  g_resource_dir = std::move(dir);
}

std::string find_tool(std::string_view name, const std::optional<std::filesystem::path>& resource_dir,
                      const std::optional<std::filesystem::path>& executable) {
  const std::filesystem::path file{std::string(name)};
  if (resource_dir) {
    for (const auto& candidate : {*resource_dir / file, *resource_dir / kResourcesSubfolder / file}) {
      if (auto found = existing_file(candidate)) return *found;
    }
  }
  if (executable) {
    if (auto found = existing_file(*executable / file)) return *found;
  }
  return std::string(name);
}

std::string tool_path(std::string_view name) {
  std::optional<std::filesystem::path> resources;
  {
    std::scoped_lock hold(g_resource_mu);
    if (!g_registered) fatal(kToolPathUnregistered);
    resources = g_resource_dir;
  }
  return find_tool(name, resources, executable_dir());
}

}  // namespace kestrune::app::process
