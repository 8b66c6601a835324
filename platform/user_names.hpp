#pragma once
// The names of the user this process runs as.

#include <optional>
#include <string>

namespace kestrune::platform {

// The display (full) name of the user; none when the system keeps none.
std::optional<std::string> user_full_name();
// The login name; none when it cannot be found.
std::optional<std::string> user_login_name();

}  // namespace kestrune::platform
