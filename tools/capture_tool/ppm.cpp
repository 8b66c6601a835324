/*
 * Writes a text header with the size, then copies pixel after pixel, turning B, G, R, A into R, G,
 * B and dropping the alpha byte.
 */
#include "tools/capture_tool/ppm.hpp"

#include <string>

namespace kestrune::tools::capture_tool {

Bytes ppm_from_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  const std::size_t pixels = std::size_t{width} * height;
  Bytes out(header.begin(), header.end());
  out.reserve(header.size() + pixels * 3);
  // Pixels are read without gaps between rows. The second condition ends the loop at the last
  // whole pixel the source holds, so a short span is never read past its end.
  for (std::size_t i = 0; i < pixels && (i + 1) * 4 <= bgra.size(); ++i) {
    out.push_back(bgra[i * 4 + 2]);
    out.push_back(bgra[i * 4 + 1]);
    out.push_back(bgra[i * 4]);
  }
  return out;
}

}  // namespace kestrune::tools::capture_tool
