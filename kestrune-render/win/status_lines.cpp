/*
 * Builds the status lines from their prefixes and supplies the sink that writes them to standard
 * output.
 */
#include "kestrune-render/win/status_lines.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kestrune::render::win {

StatusSink stdout_status_sink() {
  return [](std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    // The length is passed explicitly, so a line needs no terminating zero.
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
  };
}

std::string vidsink_dims_line(std::uint32_t width, std::uint32_t height) {
  return fmt::format("{}{}x{}", kVidsinkDims, width, height);
}

// For example, 59.94 fps at 1920x1080 with 12.34 Mbit/s and 3.21 ms gives "vidsink-fps 60
// 1920x1080 12.3 3.2".
std::string vidsink_fps_line(float fps, std::uint32_t width, std::uint32_t height, float mbit_per_s,
                             float decode_ms) {
  return fmt::format("{}{:.0f} {}x{} {:.1f} {:.1f}", kVidsinkFps, fps, width, height, mbit_per_s, decode_ms);
}

}  // namespace kestrune::render::win
