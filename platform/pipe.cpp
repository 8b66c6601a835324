/*
 * Maps a prefixed pipe name to a single path component, or to nothing.
 */
#include "platform/pipe.hpp"

namespace kestrune::platform {

std::optional<std::string_view> pipe_file_name(std::string_view pipe_name) {
  if (pipe_name.substr(0, kPipeNamePrefix.size()) != kPipeNamePrefix) return std::nullopt;
  const std::string_view name = pipe_name.substr(kPipeNamePrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The view points into the caller's characters, so it must not outlive them.
  return name;
}

}  // namespace kestrune::platform
