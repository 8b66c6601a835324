#pragma once
// The pattern's window: over the whole screen, focused, painted at a fixed
// rate, reporting the input it receives.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::tools::e2e {

// The window's name (WM_NAME), so that the glass and tests can find it.
inline constexpr std::string_view kPatternWindowName = "kestrune-pattern";
inline constexpr std::string_view kReadyLine = "ready";
inline constexpr int kDefaultFps = 60;
inline constexpr int kMaxFps = 1000;

struct PatternOptions {
  int fps = kDefaultFps;
};

// The error is the usage message's first line.
Result<PatternOptions, std::string> parse_pattern_args(const std::vector<std::string>& args);

// Runs until SIGTERM or SIGINT (exit status 0), or until the X connection
// goes away (0 as well); 1 with a message when it cannot start.
int run_pattern(const PatternOptions& options, std::FILE* out, std::FILE* err);

}  // namespace kestrune::tools::e2e
