#pragma once
// Writing the process environment (reading it is fs::process_env).

#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace kestrune::platform {

// Sets (or replaces) one variable for this process and the children it starts.
Result<void, std::error_code> set_env(std::string_view name, std::string_view value);

}  // namespace kestrune::platform
