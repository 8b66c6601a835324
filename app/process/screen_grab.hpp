#pragma once
// The ffmpeg side of a screen grab: the crop in front of each filter chain
// and the grabber's command line (one frame of the X display: a JPEG and a
// 64 x 36 grey thumbnail).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/process/private_tmp.hpp"
#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::process {

// The part of the picture to keep, as fractions of its width and height.
struct GrabRegion {
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;
};

struct GrabRequest {
  GrabRegion region;
  std::uint32_t max_width = 0;  // below 16 counts as 16
  bool area_given = false;
  std::int32_t area_x = 0;
  std::int32_t area_y = 0;
  std::int32_t area_width = 0;
  std::int32_t area_height = 0;
};

inline constexpr std::uint32_t kGrabMinWidth = 16;
inline constexpr int kThumbWidth = 64;
inline constexpr int kThumbHeight = 36;

// "crop=iw*W:ih*H:iw*X:ih*Y," in front of `next` unless the region is the
// whole picture; each fraction with six decimals.
std::string crop_filter(const GrabRegion& region, std::string_view next);

// The arguments after the program: x11grab of `display`, the JPEG output to
// `jpeg_path`, the raw grey thumbnail to `thumb_path`.
std::vector<std::string> screen_grab_args(const GrabRequest& request, std::string_view display,
                                          std::string_view jpeg_path, std::string_view thumb_path);

struct GrabResult {
  std::vector<std::uint8_t> jpeg;
  std::optional<std::vector<std::uint8_t>> thumbnail;  // 64 x 36 grey; absent when unreadable
};

inline constexpr std::chrono::milliseconds kGrabPoll{40};

// One grab of the display named by DISPLAY. Blocking, at most `limit`; no
// process and no temporary file is left behind. The error text otherwise.
Result<GrabResult, std::string> screen_grab(std::string_view ffmpeg, const GrabRequest& request,
                                            std::chrono::milliseconds limit,
                                            const core::fs::EnvLookup& env = core::fs::process_env,
                                            private_tmp::Folder& folder = private_tmp::process_folder());

}  // namespace kestrune::app::process
