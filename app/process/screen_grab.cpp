/*
 * Takes one picture of an X display with ffmpeg and returns it as a JPEG with a small grey
 * thumbnail. screen_grab makes two empty temporary files, passes their paths to screen_grab_args,
 * which builds one command that fills both, and waits for the child until a deadline. The files
 * are read and removed only once no child is writing to them, after success and failure alike. An
 * unreadable JPEG is an error, while an unreadable thumbnail is just left out.
 */
#include "app/process/screen_grab.hpp"

#include <algorithm>
#include <cstdio>

#include "app/process/media_job.hpp"
#include "app/process/private_tmp.hpp"
#include "app/process/probes.hpp"
#include "platform/files.hpp"

namespace kestrune::app::process {

namespace {

std::string six(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Far above any JPEG of a desktop at quality 4.
constexpr std::size_t kMaxGrabBytes = 256u << 20;

}  // namespace

std::string crop_filter(const GrabRegion& region, std::string_view next) {
  // One side short of the full picture is enough for a crop. With x 0.25, y 0, width 0.5 and
  // height 1 the text is crop=iw*0.500000:ih*1.000000:iw*0.250000:ih*0.000000, then a comma and
  // next. The fractions are not checked, so their range is up to the caller.
  if (region.x > 0 || region.y > 0 || region.width < 1 || region.height < 1) {
    return "crop=iw*" + six(region.width) + ":ih*" + six(region.height) + ":iw*" + six(region.x) + ":ih*" +
           six(region.y) + "," + std::string(next);
  }
  return std::string(next);
}

std::vector<std::string> screen_grab_args(const GrabRequest& request, std::string_view display,
                                          std::string_view jpeg_path, std::string_view thumb_path) {
  // Both output files already exist when ffmpeg starts, so it needs -y to overwrite them; it
  // cannot ask with its standard input off.
  std::vector<std::string> args = {std::string(kNoStdinArg), "-hide_banner", "-loglevel", "error", "-y", "-f",
                                   "x11grab", "-framerate", "1"};
  // These describe the input, so they must come before -i.
  if (request.area_given) {
    args.insert(args.end(), {"-video_size",
                             std::to_string(request.area_width) + "x" + std::to_string(request.area_height),
                             "-grab_x", std::to_string(request.area_x), "-grab_y", std::to_string(request.area_y)});
  }
  args.insert(args.end(), {"-i", std::string(display)});
  const auto width = std::max(request.max_width, kGrabMinWidth);
  // The scale only shrinks: a limit of 1280 turns 1920 x 1080 into 1280 x 720 and leaves 800 x 600
  // alone. The quotes keep the comma inside min from ending the filter, and -2 keeps the
  // proportions with an even height.
  args.insert(args.end(), {"-frames:v", "1", "-vf",
                           crop_filter(request.region, "scale='min(iw," + std::to_string(width) + ")':-2"), "-q:v",
                           "4", std::string(jpeg_path)});
  // Options hold for the next output only, so the frame count and the crop are given again. At one
  // byte a pixel the file has 64 * 36 = 2304 bytes.
  args.insert(args.end(),
              {"-frames:v", "1", "-vf",
               crop_filter(request.region, "scale=" + std::to_string(kThumbWidth) + ":" +
                                               std::to_string(kThumbHeight) + ",format=gray"),
               "-f", "rawvideo", std::string(thumb_path)});
  return args;
}

Result<GrabResult, std::string> screen_grab(std::string_view ffmpeg, const GrabRequest& request,
                                            std::chrono::milliseconds limit, const core::fs::EnvLookup& env,
                                            private_tmp::Folder& folder) {
  // Taken before the files are made, so that work counts against the limit too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto jpeg_path = files::create_temp_file("grab", "jpg", folder);
  if (!jpeg_path) return Err("screen grab temp file: " + jpeg_path.error().message());
  auto thumb_path = files::create_temp_file("grab-thumb", "raw", folder);
  if (!thumb_path) {
    platform::remove_quietly(*jpeg_path);
    return Err("screen grab temp file: " + thumb_path.error().message());
  }
  platform::SpawnSpec spec;
  spec.program = std::string(ffmpeg);
  spec.args = screen_grab_args(request, env("DISPLAY").value_or(""), jpeg_path->string(), thumb_path->string());
  spec.input = platform::Stdio::Null;
  spec.output = platform::Stdio::Null;
  spec.error = platform::Stdio::Null;
  spec.no_window = true;

  Result<GrabResult, std::string> result = Err(std::string());
  auto started = media_job().start(spec);
  if (!started) {
    result = Err("ffmpeg did not start: " + started.error().to_string());
  } else {
    const auto outcome = wait_with_deadline(*started, deadline, kGrabPoll);
    if (outcome.kind == WaitOutcome::Kind::Error) {
      // wait_with_deadline leaves the child running on an error, unlike on a timeout, so it is
      // ended here before its files go.
      kill_and_reap(*started);
      result = Err("ffmpeg wait failed: " + outcome.error.to_string());
    } else if (outcome.kind == WaitOutcome::Kind::TimedOut) {
      result = Err(std::string("screen grab timed out (ffmpeg)"));
    } else if (!outcome.status.success()) {
      // A grab ended by a signal has no status of its own: reported as -1.
      result = Err("ffmpeg failed (" + std::to_string(outcome.status.code.value_or(-1)) +
                   "): no display, or no screen-recording permission");
    } else {
      auto bytes = platform::read_small_regular_file(*jpeg_path, kMaxGrabBytes);
      if (!bytes) {
        result = Err("screen grab output unreadable: " + bytes.error().message());
      } else {
        result = GrabResult{std::vector<std::uint8_t>(bytes->begin(), bytes->end()), std::nullopt};
      }
    }
  }
  platform::remove_quietly(*jpeg_path);
  auto thumb = platform::read_small_regular_file(*thumb_path, kMaxGrabBytes);
  platform::remove_quietly(*thumb_path);
  // After a failed grab the thumbnail is dropped, even if it could be read.
  if (result && thumb) result->thumbnail = std::vector<std::uint8_t>(thumb->begin(), thumb->end());
  return result;
}

}  // namespace kestrune::app::process
