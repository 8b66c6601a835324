#include "app/process/tool_path.hpp"

#include <mutex>
#include <system_error>

#include "common/fatal.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/process_identity.hpp"

namespace kestrune::app::process {

namespace {

struct ResourceDir {
  std::mutex mu;
  bool registered = false;                     // guarded by mu
  std::optional<std::filesystem::path> dir;  // guarded by mu
};

// Never destroyed: a blocking task started at start-up (the recordings'
// recovery) may still look a tool up while static objects go away at exit.
ResourceDir& registered_resources() {
  static ResourceDir* r = new ResourceDir();
  return *r;
}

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
  ResourceDir& r = registered_resources();
  std::scoped_lock hold(r.mu);
  r.registered = true;
  r.dir = std::move(dir);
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
    ResourceDir& r = registered_resources();
    std::scoped_lock hold(r.mu);
    if (!r.registered) fatal(kToolPathUnregistered);
    resources = r.dir;
  }
  return find_tool(name, resources, executable_dir());
}

}  // namespace kestrune::app::process
