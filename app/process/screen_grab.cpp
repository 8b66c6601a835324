#include "app/process/screen_grab.hpp"

#include <algorithm>
#include <cstdio>

namespace kestrune::app::process {

namespace {

std::string six(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

std::string crop_filter(const GrabRegion& region, std::string_view next) {
  if (region.x > 0 || region.y > 0 || region.width < 1 || region.height < 1) {
    return "crop=iw*" + six(region.width) + ":ih*" + six(region.height) + ":iw*" + six(region.x) + ":ih*" +
           six(region.y) + "," + std::string(next);
  }
  return std::string(next);
}

std::vector<std::string> screen_grab_args(const GrabRequest& request, std::string_view display,
                                          std::string_view jpeg_path, std::string_view thumb_path) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", "1"};
  if (request.area_given) {
    args.insert(args.end(), {"-video_size",
                             std::to_string(request.area_width) + "x" + std::to_string(request.area_height),
                             "-grab_x", std::to_string(request.area_x), "-grab_y", std::to_string(request.area_y)});
  }
  args.insert(args.end(), {"-i", std::string(display)});
  const auto width = std::max(request.max_width, kGrabMinWidth);
  args.insert(args.end(), {"-frames:v", "1", "-vf",
                           crop_filter(request.region, "scale='min(iw," + std::to_string(width) + ")':-2"), "-q:v",
                           "4", std::string(jpeg_path)});
  args.insert(args.end(),
              {"-frames:v", "1", "-vf",
               crop_filter(request.region, "scale=" + std::to_string(kThumbWidth) + ":" +
                                               std::to_string(kThumbHeight) + ",format=gray"),
               "-f", "rawvideo", std::string(thumb_path)});
  return args;
}

}  // namespace kestrune::app::process
