#include "kestrune-render/win/status_lines.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kestrune::render::win {

StatusSink stdout_status_sink() {
  return [](std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
  };
}

std::string vidsink_dims_line(std::uint32_t width, std::uint32_t height) {
  return fmt::format("{}{}x{}", kVidsinkDims, width, height);
}

}  // namespace kestrune::render::win
