#pragma once
// The glass: reads a window of the display again and again, as fast as it
// can, and reports each new timestamp of the pattern it sees there and how
// well the reference area matches.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tools/e2e/glass/window_grab.hpp"

namespace kestrune::tools::e2e {

inline constexpr std::string_view kDefaultWindowName = "Kestrune";
inline constexpr double kDefaultDurationS = 10;

struct GlassOptions {
  std::optional<WindowId> window;
  std::string name{kDefaultWindowName};
  std::optional<std::uint64_t> samples;
  double duration_s = kDefaultDurationS;
  bool reference = false;
};

// The error is the usage message's first line.
Result<GlassOptions, std::string> parse_glass_args(const std::vector<std::string>& args);

// Exit status: 0 when what was asked was seen, 1 otherwise (with a message on `err`).
int run_glass(const GlassOptions& options, std::FILE* out, std::FILE* err);

}  // namespace kestrune::tools::e2e
