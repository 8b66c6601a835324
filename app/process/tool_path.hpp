#pragma once
// Where the programs shipped with the application are: "ffmpeg", "ffplay",
// "kestrune-render". A tool is looked for under its bare name in the
// resource folder, its "resources" subfolder, then beside the running
// executable; found nowhere, the bare name is the answer and starting it
// searches PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::app::process {

inline constexpr std::string_view kResourcesSubfolder = "resources";
inline constexpr std::string_view kToolPathUnregistered = "tool path asked before the resource folder was registered";

// The start-up says where the application's resources are (nothing: it has
// no such folder). Before that, tool_path is a programming error.
void register_resource_dir(std::optional<std::filesystem::path> dir);

// The folder of the running executable; nothing when it cannot be told.
std::optional<std::filesystem::path> executable_dir();

// Blocking (it looks at the file system); never fails.
std::string tool_path(std::string_view name);

// The search itself, over given folders.
std::string find_tool(std::string_view name, const std::optional<std::filesystem::path>& resource_dir,
                      const std::optional<std::filesystem::path>& executable_dir);

}  // namespace kestrune::app::process
