#pragma once
// kestrune-helper-client REQUEST...: connects to the service pipe, reads the
// Endpoint and prints "endpoint NAME PID", opens the worker's pipe (its server
// must be that pid), then writes each REQUEST (a JSON text; "sleep:MS" pauses
// instead) and, where the reply table says the request is answered, prints
// the reply's compact JSON on a line of its own. A failure prints
// "error: " and its text and ends with exit code 1.

#include <cstdio>
#include <string>
#include <vector>

#include "kestrune-core/fs/paths.hpp"

namespace kestrune::tools::helper_client {

inline constexpr std::string_view kSleepPrefix = "sleep:";
inline constexpr std::string_view kErrorPrefix = "error: ";
inline constexpr std::string_view kEndpointPrefix = "endpoint ";
inline constexpr std::string_view kUnexpectedReply = "unexpected reply ";
inline constexpr std::string_view kBadSleep = "bad pause ";

int run(const std::vector<std::string>& requests, std::FILE* out, const core::fs::EnvLookup& env = core::fs::process_env);

}  // namespace kestrune::tools::helper_client
