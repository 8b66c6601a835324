#pragma once
// The viewer's status lines on standard output, for the application to read.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune::render::win {

inline constexpr std::string_view kVidsinkDims = "vidsink-dims ";

// Receives one status line without its line feed.
using StatusSink = std::function<void(std::string_view line)>;

// Writes each line with a line feed in one call and flushes at once; a
// failed write or flush is ignored.
StatusSink stdout_status_sink();

// "vidsink-dims WxH".
std::string vidsink_dims_line(std::uint32_t width, std::uint32_t height);

}  // namespace kestrune::render::win
