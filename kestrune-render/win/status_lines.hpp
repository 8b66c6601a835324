#pragma once
// The viewer's status lines on standard output, for the application to read.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune::render::win {

inline constexpr std::string_view kVidsinkDims = "vidsink-dims ";
inline constexpr std::string_view kVidsinkDec = "vidsink-dec mediafoundation na";
inline constexpr std::string_view kVidsinkFps = "vidsink-fps ";
inline constexpr std::string_view kOvEngage = "ov engage";
// The viewer skips units until a key picture comes; the application asks
// the host for one.
inline constexpr std::string_view kVidsinkNeedKey = "vidsink-needkey";

// Receives one status line without its line feed.
using StatusSink = std::function<void(std::string_view line)>;

// Writes each line with a line feed in one call and flushes at once; a
// failed write or flush is ignored.
StatusSink stdout_status_sink();

// "vidsink-dims WxH".
std::string vidsink_dims_line(std::uint32_t width, std::uint32_t height);

// "vidsink-fps " fps (nearest whole number) " WxH " Mbit/s and decode ms
// (one decimal each).
std::string vidsink_fps_line(float fps, std::uint32_t width, std::uint32_t height, float mbit_per_s,
                             float decode_ms);

}  // namespace kestrune::render::win
