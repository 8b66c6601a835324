// The folder the pipes live in and the names derived from a worker's endpoint.

#include <algorithm>

#include "common/bytes.hpp"
#include "kestrune-desktop-helper/pipe/pipe.hpp"

namespace kestrune::desktop_helper::pipe {

// A variable that is set but empty counts as unset and gives the default folder.
std::filesystem::path service_folder(const core::fs::EnvLookup& env) {
  if (auto dir = env(kServiceDirEnv); dir && !dir->empty()) return *dir;
  return std::filesystem::path(kDefaultServiceDir);
}

Result<std::string> cancel_event_name(std::string_view endpoint) {
  // substr throws when its start lies past the end, so the start is capped; an endpoint shorter
  // than the prefix leaves no digits and is refused below.
  const std::string_view digits = endpoint.substr(std::min(endpoint.size(), kWorkerPipePrefix.size()));
  // The service pipe's own name shares the prefix but leaves "v1", 2 characters instead of 32, and
  // so fails here.
  if (endpoint.substr(0, kWorkerPipePrefix.size()) != kWorkerPipePrefix || digits.size() != kWorkerDigits ||
      !std::all_of(digits.begin(), digits.end(), is_hex_digit)) {
    return fail(ErrorKind::Other, kInvalidWorkerEndpoint);
  }
  return std::string(kCancelEventPrefix) + std::string(digits);
}

}  // namespace kestrune::desktop_helper::pipe
