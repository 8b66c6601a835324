#pragma once
// The yardstick of the glass-to-glass benchmark: the pattern's frames
// encoded with the host's settings and decoded with the viewer's decoder,
// one after the other, each timed on its own.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tools/e2e/codec/host_encoder.hpp"

namespace kestrune::tools::e2e {

inline constexpr std::uint32_t kDefaultYardstickFrames = 600;

struct YardstickOptions {
  StreamShape shape;
  std::uint32_t frames = kDefaultYardstickFrames;
};

// The error is the usage message's first line.
Result<YardstickOptions, std::string> parse_yardstick_args(const std::vector<std::string>& args);

// Nearest-rank percentile (0 < p <= 100) of the values; 0 for none.
std::uint64_t percentile(std::vector<std::uint64_t> values, double p);

int run_yardstick(const YardstickOptions& options, std::FILE* out, std::FILE* err);

}  // namespace kestrune::tools::e2e
