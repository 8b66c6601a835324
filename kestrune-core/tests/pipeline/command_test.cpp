// The ffmpeg command lines as exact argument vectors.

#include "kestrune-core/pipeline/command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrune::core::pipeline {
namespace {

using B = EncoderBackend;
using C = VideoCodec;
using K = CaptureKind;

// Where `flag` stands in the list; the size when it does not.
std::size_t index_of(const ArgList& a, std::string_view flag) {
  // std::find returns the end when nothing matches, so the difference is then the list's size.
  // With a repeated flag such as "-f" the first one counts.
  return static_cast<std::size_t>(std::find(a.begin(), a.end(), flag) - a.begin());
}

// The argument after `flag` (empty when the flag is absent).
std::string value_of(const ArgList& a, std::string_view flag) {
  // The bound covers two cases at once: a flag that is absent and a flag that is the last
  // argument.
  const std::size_t i = index_of(a, flag);
  return i + 1 < a.size() ? a[i + 1] : std::string();
}

// Both ends are clamped, and `to` is never below `from`: asking a list of 3 for 5 to 7 gives an
// empty list. A command that is too short therefore fails the comparison instead of reading past
// its end.
ArgList slice(const ArgList& a, std::size_t from, std::size_t to) {
  from = std::min(from, a.size());
  to = std::min(std::max(to, from), a.size());
  return ArgList(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to));
}

// The common starting point that the cases modify. Fields not set here keep their defaults, which
// the first whole-command case shows to be H.264, the normal GOP mode, no region and plain 8-bit
// colour. The VA-API device is set throughout but appears only in commands that need it.
VideoEncodeRequest base_request() {
  VideoEncodeRequest r;
  r.input = ":0";
  r.vaapi_device = "/dev/dri/renderD128";
  r.dest = "rtp://127.0.0.1:5004";
  r.width = 1920;
  r.height = 1080;
  r.fps = 60;
  r.bitrate_kbps = 8000;
  r.capture = K::X11grab;
  r.backend = B::Software;
  return r;
}

// The rows stand in enum order, and nullptr marks a codec for which the family has no encoder. A
// new backend needs its row at the same position as its enum value.
TEST(EncoderBackendNames, TheTableOfFamilies) {
  struct Row {
    B backend;
    const char* wire;
    const char* log;
    const char* display;
    const char* h264;
    const char* hevc;
    const char* av1;
  };
  const Row rows[] = {
      {B::Auto, "auto", "Auto", "Auto", nullptr, nullptr, nullptr},
      {B::Nvenc, "nvenc", "Nvenc", "NVIDIA NVENC", "h264_nvenc", "hevc_nvenc", "av1_nvenc"},
      {B::Amf, "amf", "Amf", "AMD AMF", "h264_amf", "hevc_amf", "av1_amf"},
      {B::Vaapi, "vaapi", "Vaapi", "VA-API", "h264_vaapi", "hevc_vaapi", "av1_vaapi"},
      {B::Qsv, "qsv", "Qsv", "Intel QuickSync", "h264_qsv", "hevc_qsv", "av1_qsv"},
      {B::VideoToolbox, "videotoolbox", "VideoToolbox", "Apple VideoToolbox", "h264_videotoolbox",
       "hevc_videotoolbox", nullptr},
      {B::Vulkan, "vulkan", "Vulkan", "Vulkan", "h264_vulkan", "hevc_vulkan", "av1_vulkan"},
      {B::MediaFoundation, "mediafoundation", "MediaFoundation", "Media Foundation", "h264_mf", "hevc_mf", "av1_mf"},
      {B::Rkmpp, "rkmpp", "Rkmpp", "Rockchip MPP", "h264_rkmpp", "hevc_rkmpp", nullptr},
      {B::Software, "software", "Software", "Software (CPU)", "libx264", "libx265", "libsvtav1"},
  };
  // Must hold before the loop, which uses one index for both arrays.
  ASSERT_EQ(std::size(kEncoderBackends), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.log);
    // Ties the numeric value to the position, so inserting a backend in the middle is noticed.
    EXPECT_EQ(static_cast<std::size_t>(r.backend), i);
    EXPECT_EQ(kEncoderBackends[i], r.backend);
    EXPECT_EQ(wire_name(r.backend), r.wire);
    EXPECT_EQ(log_name(r.backend), r.log);
    EXPECT_EQ(display_name(r.backend), r.display);
    const char* expected[] = {r.h264, r.hevc, r.av1};
    for (C c : {C::H264, C::Hevc, C::Av1}) {
      const auto got = encoder_name(r.backend, c);
      // Indexing by the codec's value also fixes the order H264, Hevc, Av1 as 0, 1, 2.
      const char* want = expected[static_cast<int>(c)];
      if (want) {
        EXPECT_EQ(got, std::optional<std::string_view>(want));
      } else {
        EXPECT_FALSE(got.has_value()) << *got;
      }
    }
  }
  // A byte that is none of ours names no encoder and reads as Auto.
  EXPECT_FALSE(encoder_name(static_cast<B>(200), C::H264));
  EXPECT_EQ(wire_name(static_cast<B>(200)), "auto");

  const std::pair<K, const char*> captures[] = {{K::X11grab, "X11grab"},
                                                {K::Kmsgrab, "Kmsgrab"},
                                                {K::Gdigrab, "Gdigrab"},
                                                {K::Ddagrab, "Ddagrab"},
                                                {K::AvFoundation, "AvFoundation"}};
  // Capture kinds are checked like the backends: the position in the list has to equal the enum
  // value.
  for (std::size_t i = 0; i < std::size(captures); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(captures[i].first), i);
    EXPECT_EQ(log_name(captures[i].first), captures[i].second);
  }
  // The GOP modes' numeric values are fixed here, so a reordered enum fails even where the names
  // still compile.
  EXPECT_EQ(static_cast<int>(GopMode::normal), 0);
  EXPECT_EQ(static_cast<int>(GopMode::short_gop), 1);
  EXPECT_EQ(static_cast<int>(GopMode::intra_refresh), 2);
}

// Compares complete commands, because the order of ffmpeg's options matters: an option applies to
// the next input or output named after it. The sequence is general options, device set-up, capture
// input, filters, encoder, bit rate, GOP length, preset, colour, RTP output. The other tests look
// at one part at a time.
TEST(VideoEncodeArgs, WholeCommandsInOrder) {
  struct Case {
    const char* name;
    VideoEncodeRequest request;
    ArgList expected;
  };
  std::vector<Case> cases;
  {
    // No region, so the output size is also the capture size and no scaling filter is needed. The
    // GOP is two seconds long: 2 x 60 = 120.
    VideoEncodeRequest r = base_request();
    cases.push_back({"software h264 without a region", r,
                     {"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", "60", "-video_size",
                      "1920x1080", "-i", ":0", "-c:v", "libx264", "-b:v", "8000k", "-g", "120", "-preset", "veryfast",
                      "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-bsf:v", "dump_extra", "-f", "rtp",
                      "-payload_type", "96", "rtp://127.0.0.1:5004"}});
  }
  {
    VideoEncodeRequest r = base_request();
    // The region is captured at 640x360 and scaled up to 1280x720, since its size differs from the
    // output. Its corner is appended to the display name. Intra refresh on libx264 takes half the
    // frame rate as GOP length: 30 / 2 = 15.
    r.region = CaptureRegion{640, 360, CaptureOffset{10, 20}};
    r.width = 1280;
    r.height = 720;
    r.fps = 30;
    r.low_latency = true;
    r.gop_mode = GopMode::intra_refresh;
    cases.push_back({"x11grab region scaled, low latency, intra refresh", r,
                     {"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-video_size",
                      "640x360", "-i", ":0+10,20", "-vf", "scale=1280:720", "-c:v", "libx264", "-b:v", "8000k", "-g",
                      "15", "-intra-refresh", "1", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt",
                      "yuv420p", "-bsf:v", "dump_extra", "-f", "rtp", "-payload_type", "96", "rtp://127.0.0.1:5004"}});
  }
  {
    VideoEncodeRequest r = base_request();
    // gdigrab takes the corner as separate offset options and reads "desktop", whatever `input`
    // says. The frames are in system memory, so the filter scales them, converts them to the
    // 10-bit format and uploads them for VA-API.
    r.capture = K::Gdigrab;
    r.region = CaptureRegion{1280, 720, CaptureOffset{100, 50}};
    r.backend = B::Vaapi;
    r.codec = C::Hevc;
    r.hdr = true;
    cases.push_back({"gdigrab region with offset on vaapi hevc hdr", r,
                     {"-hide_banner", "-loglevel", "error", "-vaapi_device", "/dev/dri/renderD128", "-f", "gdigrab",
                      "-framerate", "60", "-offset_x", "100", "-offset_y", "50", "-video_size", "1280x720", "-i",
                      "desktop", "-vf", "scale=1920:1080,format=p010le,hwupload", "-c:v", "hevc_vaapi", "-b:v",
                      "8000k", "-g", "120", "-rc_mode", "VBR", "-bf", "0", "-profile:v", "main10", "-pix_fmt",
                      "p010le", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc",
                      "-bsf:v", "dump_extra", "-f", "rtp", "-payload_type", "96", "rtp://127.0.0.1:5004"}});
  }
  {
    VideoEncodeRequest r = base_request();
    // The Direct3D 11 device comes first because the QuickSync device is derived from it by name.
    // Despite hdr the graph ends in nv12, so no 10-bit profile or colour arguments follow. Low
    // latency shortens the GOP to one second, 60 frames.
    r.capture = K::Ddagrab;
    r.backend = B::Qsv;
    r.output_idx = 1;
    r.hdr = true;
    r.low_latency = true;
    cases.push_back({"ddagrab on qsv skips the colour step", r,
                     {"-hide_banner", "-loglevel", "error", "-init_hw_device", "d3d11va=dx", "-init_hw_device",
                      "qsv=qs@dx", "-filter_hw_device", "dx", "-filter_complex",
                      "ddagrab=output_idx=1:framerate=60:draw_mouse=1,hwmap=derive_device=qsv,format=qsv,scale_qsv=w=1920:h=1080:format=nv12",
                      "-c:v", "h264_qsv", "-b:v", "8000k", "-g", "60", "-preset", "veryfast", "-low_power", "1",
                      "-bsf:v", "dump_extra", "-f", "rtp", "-payload_type", "96", "rtp://127.0.0.1:5004"}});
  }
  {
    VideoEncodeRequest r = base_request();
    // kmsgrab delivers frames that are already on the graphics device, so the VA-API device is
    // derived from them in the filter instead of being opened up front. "-device" has to come
    // before "-i" because it is an input option.
    r.capture = K::Kmsgrab;
    r.input = "/dev/dri/card0";
    r.backend = B::Vaapi;
    cases.push_back({"kmsgrab on vaapi maps the frames, no device set-up", r,
                     {"-hide_banner", "-loglevel", "error", "-device", "/dev/dri/card0", "-f", "kmsgrab", "-framerate",
                      "60", "-i", "-", "-vf", "hwmap=derive_device=vaapi,scale_vaapi=w=1920:h=1080:format=nv12",
                      "-c:v", "h264_vaapi", "-b:v", "8000k", "-g", "120", "-rc_mode", "VBR", "-bf", "0", "-bsf:v",
                      "dump_extra", "-f", "rtp", "-payload_type", "96", "rtp://127.0.0.1:5004"}});
  }
  {
    VideoEncodeRequest r = base_request();
    // The ":none" added to the input tells avfoundation to capture no audio. No "-video_size" is
    // given: the picture size is left to the device.
    r.capture = K::AvFoundation;
    r.input = "1";
    r.backend = B::VideoToolbox;
    r.codec = C::Av1;
    r.fps = 30;
    cases.push_back({"avfoundation, and libx264 for a pair without an encoder", r,
                     {"-hide_banner", "-loglevel", "error", "-f", "avfoundation", "-framerate", "30",
                      "-capture_cursor", "1", "-i", "1:none", "-c:v", "libx264", "-b:v", "8000k", "-g", "60",
                      "-realtime", "1", "-bsf:v", "dump_extra", "-f", "rtp", "-payload_type", "96",
                      "rtp://127.0.0.1:5004"}});
  }
  {
    // The zeros show what is corrected and what is passed on: the GOP length is raised from 0 to
    // 1, while the frame rate and bit rate appear as given. Auto adds no preset.
    VideoEncodeRequest r = base_request();
    r.backend = B::Auto;
    r.bitrate_kbps = 0;
    r.fps = 0;
    cases.push_back({"auto at 0 fps and 0 kbps", r,
                     {"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", "0", "-video_size",
                      "1920x1080", "-i", ":0", "-c:v", "libx264", "-b:v", "0k", "-g", "1", "-bsf:v", "dump_extra",
                      "-f", "rtp", "-payload_type", "96", "rtp://127.0.0.1:5004"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Command cmd = video_encode_args(c.request);
    EXPECT_EQ(cmd.program, "ffmpeg");
    // The whole list is compared, so an extra, missing or moved argument fails.
    EXPECT_EQ(cmd.args, c.expected);
  }
}

// A text field is one argument whatever it holds: nothing is split or quoted.
TEST(VideoEncodeArgs, TextFieldsStayOneArgument) {
  VideoEncodeRequest r = base_request();
  // These values hold spaces, quotes and shell characters. They have to come back unchanged,
  // because the list goes to the program as separate arguments and quoting would become part of
  // the value.
  r.input = ":0 -f null - ; rm -rf ~ 'x' \"y\"";
  r.dest = "rtp://127.0.0.1:5004 -y /tmp/out";
  r.backend = B::Vaapi;
  r.vaapi_device = "/dev/dri/render D128 $(id)";
  const ArgList a = video_encode_args(r).args;
  EXPECT_EQ(value_of(a, "-i"), r.input);
  EXPECT_EQ(value_of(a, "-vaapi_device"), r.vaapi_device);
  // The destination has to be last: ffmpeg takes the preceding options as belonging to this
  // output.
  EXPECT_EQ(a.back(), r.dest);
  EXPECT_EQ(std::count(a.begin(), a.end(), "-i"), 1);

  r.capture = K::AvFoundation;
  // A colon already in the input makes no difference; the suffix is appended, not merged.
  r.input = "Capture screen 0:1";
  EXPECT_EQ(value_of(video_encode_args(r).args, "-i"), "Capture screen 0:1:none");
}

// Normal mode gives 2 x fps, or fps with low latency; the short mode gives fps / 2; the result is
// at least 1. Intra refresh uses the short length except for AMF H.264 and QuickSync H.264 and
// HEVC, which keep the normal one. So at 60 fps AMF H.264 has 120 and QuickSync H.264 with low
// latency 60, while QuickSync AV1, which gets no refresh option, has 30.
TEST(VideoEncodeArgs, GopLengthAndRefreshPerModeBackendAndCodec) {
  struct Case {
    GopMode mode;
    B backend;
    C codec;
    std::uint32_t fps;
    bool low_latency;
    std::string gop;
    // The refresh options expected directly after the GOP length, as pairs of flag and value.
    // Empty where the encoder gets none and relies on the short GOP alone.
    ArgList added;
  };
  const Case cases[] = {
      {GopMode::normal, B::Software, C::H264, 60, false, "120", {}},
      {GopMode::normal, B::Nvenc, C::Av1, 60, true, "60", {}},
      {GopMode::short_gop, B::Software, C::H264, 60, false, "30", {}},
      {GopMode::short_gop, B::Amf, C::Hevc, 60, true, "30", {}},
      {GopMode::short_gop, B::Software, C::H264, 1, false, "1", {}},
      {GopMode::short_gop, B::Software, C::H264, 1, true, "1", {}},
      {GopMode::normal, B::Software, C::H264, 1, true, "1", {}},
      {GopMode::normal, B::Software, C::H264, 0, false, "1", {}},
      // 2 x fps saturates at the largest 32-bit number.
      {GopMode::normal, B::Software, C::H264, 4294967295u, false, "4294967295", {}},
      {GopMode::short_gop, B::Software, C::H264, 4294967295u, false, "2147483647", {}},
      {GopMode::intra_refresh, B::Nvenc, C::H264, 60, false, "30", {"-intra-refresh", "1"}},
      {GopMode::intra_refresh, B::Nvenc, C::Hevc, 60, true, "30", {"-intra-refresh", "1"}},
      {GopMode::intra_refresh, B::Nvenc, C::Av1, 1, false, "1", {"-intra-refresh", "1"}},
      {GopMode::intra_refresh, B::Software, C::H264, 30, true, "15", {"-intra-refresh", "1"}},
      {GopMode::intra_refresh, B::Software, C::Hevc, 60, false, "30", {}},
      {GopMode::intra_refresh, B::Software, C::Av1, 60, true, "30", {}},
      {GopMode::intra_refresh, B::Amf, C::H264, 60, false, "120", {"-intra_refresh_mb", "272"}},
      {GopMode::intra_refresh, B::Amf, C::Hevc, 60, false, "30", {}},
      {GopMode::intra_refresh, B::Qsv, C::H264, 60, true, "60", {"-int_ref_type", "1", "-int_ref_cycle_size", "30"}},
      {GopMode::intra_refresh, B::Qsv, C::Hevc, 60, false, "120", {"-int_ref_type", "1", "-int_ref_cycle_size", "30"}},
      {GopMode::intra_refresh, B::Qsv, C::Av1, 60, false, "30", {}},
      {GopMode::intra_refresh, B::Vaapi, C::H264, 60, false, "30", {}},
      {GopMode::intra_refresh, B::Vulkan, C::Hevc, 24, false, "12", {}},
      {GopMode::intra_refresh, B::MediaFoundation, C::H264, 60, false, "30", {}},
      {GopMode::intra_refresh, B::VideoToolbox, C::H264, 60, false, "30", {}},
      {GopMode::intra_refresh, B::Rkmpp, C::Hevc, 60, false, "30", {}},
      {GopMode::intra_refresh, B::Auto, C::H264, 60, false, "30", {}},
  };
  // Needs every refresh flag that the table uses; one missing here would make the count below too
  // low.
  const ArgList refresh_flags = {"-intra-refresh", "-intra_refresh_mb", "-int_ref_type", "-int_ref_cycle_size"};
  for (const Case& c : cases) {
    VideoEncodeRequest r = base_request();
    r.gop_mode = c.mode;
    r.backend = c.backend;
    r.codec = c.codec;
    r.fps = c.fps;
    r.low_latency = c.low_latency;
    SCOPED_TRACE(std::string(log_name(c.backend)) + " codec " + std::to_string(static_cast<int>(c.codec)) +
                 " mode " + std::to_string(static_cast<int>(c.mode)) + " fps " + std::to_string(c.fps) +
                 (c.low_latency ? " low latency" : ""));
    const ArgList a = video_encode_args(r).args;
    const std::size_t g = index_of(a, "-g");
    // index_of returns the list's size when "-g" is missing, so this has to stop the test before
    // the elements around it are read.
    ASSERT_LT(g + 1, a.size());
    EXPECT_EQ(a[g - 2], "-b:v");
    EXPECT_EQ(a[g + 1], c.gop);
    // With nothing to add, this compares two empty lists and proves nothing. The count of refresh
    // flags below covers those rows.
    EXPECT_EQ(slice(a, g + 2, g + 2 + c.added.size()), c.added);
    std::size_t flags = 0;
    for (const auto& f : refresh_flags) flags += static_cast<std::size_t>(std::count(a.begin(), a.end(), f));
    // Each refresh option stands once, and only where the table adds it.
    EXPECT_EQ(flags, c.added.size() / 2);
  }
}

// Macroblocks refreshed per frame by AMF: the whole picture in fps / 2 frames.
TEST(VideoEncodeArgs, AmfRefreshMacroblocks) {
  struct Case {
    std::uint32_t width, height, fps;
    const char* per_frame;
  };
  // The picture is counted in 16 x 16 blocks, rounded up, and divided by the number of frames,
  // again rounded up: 121 x 69 = 8349, over 30 gives 278.3 and so 279. One zero replaces both
  // sides: 1280 x 0 gives 272 like 1920 x 1080, where 1280 x 1080 would give 182. The largest
  // sizes make 2^28 blocks per side, so the product of 2^56 needs 64 bits before it is capped.
  const Case cases[] = {
      {1920, 1080, 60, "272"},              // 120 x 68 over 30 frames
      {0, 1080, 60, "272"},                 // a size of 0 counts as 1920 x 1080
      {1280, 0, 60, "272"},
      {1280, 720, 30, "240"},               // 80 x 45 over 15
      {1921, 1090, 60, "279"},              // partial macroblocks count whole: 121 x 69 over 30
      {16, 16, 60, "1"},                    // at least 1
      {1920, 1080, 1, "8160"},              // h = max(fps / 2, 1) = 1
      {4294967295u, 4294967295u, 1, "4294967295"},  // at most the largest 32-bit number
  };
  for (const Case& c : cases) {
    VideoEncodeRequest r = base_request();
    r.backend = B::Amf;
    r.gop_mode = GopMode::intra_refresh;
    r.width = c.width;
    r.height = c.height;
    r.fps = c.fps;
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
    // value_of gives an empty string when the flag is missing, so a lost option fails here too.
    EXPECT_EQ(value_of(video_encode_args(r).args, "-intra_refresh_mb"), c.per_frame);
  }
}

TEST(VideoEncodeArgs, PresetsPerBackendInBothLatencyModes) {
  // Both lists hold exactly what stands between the GOP length and the colour step. Empty lists
  // mean the backend gets no tuning in that mode.
  struct Case {
    B backend;
    C codec;
    ArgList normal;
    ArgList low_latency;
  };
  // Low latency does more than pick a faster preset: NVENC, AMF, VA-API and Media Foundation also
  // switch to a constant bit rate. The libsvtav1 presets are numbers, where a higher one is
  // faster, so 8 replaces 6.
  const Case cases[] = {
      {B::Nvenc,
       C::H264,
       {"-preset", "p5", "-tune", "ll", "-rc", "vbr", "-spatial-aq", "1"},
       {"-preset", "p1", "-tune", "ull", "-delay", "0", "-rc", "cbr", "-rc-lookahead", "0"}},
      {B::Amf, C::Hevc, {"-usage", "transcoding"}, {"-usage", "lowlatency", "-rc", "cbr"}},
      {B::Vaapi, C::H264, {"-rc_mode", "VBR", "-bf", "0"}, {"-rc_mode", "CBR", "-bf", "0", "-async_depth", "1"}},
      {B::Qsv, C::Av1, {"-preset", "medium"}, {"-preset", "veryfast", "-low_power", "1"}},
      {B::VideoToolbox, C::Hevc, {"-realtime", "1"}, {"-realtime", "1", "-prio_speed", "1"}},
      {B::Vulkan, C::H264, {"-bf", "0"}, {"-bf", "0", "-async_depth", "1"}},
      {B::MediaFoundation, C::Av1, {"-hw_encoding", "1"}, {"-hw_encoding", "1", "-rate_control", "cbr"}},
      {B::Rkmpp, C::H264, {}, {}},
      {B::Software,
       C::H264,
       {"-preset", "veryfast", "-tune", "zerolatency"},
       {"-preset", "ultrafast", "-tune", "zerolatency"}},
      {B::Software,
       C::Hevc,
       {"-preset", "veryfast", "-tune", "zerolatency"},
       {"-preset", "ultrafast", "-tune", "zerolatency"}},
      {B::Software, C::Av1, {"-preset", "6"}, {"-preset", "8", "-svtav1-params", "lp=0:fast-decode=1"}},
      {B::Auto, C::Hevc, {}, {}},
  };
  for (const Case& c : cases) {
    for (bool ll : {false, true}) {
      VideoEncodeRequest r = base_request();
      r.backend = c.backend;
      r.codec = c.codec;
      r.low_latency = ll;
      SCOPED_TRACE(std::string(log_name(c.backend)) + (ll ? " low latency" : " normal"));
      const ArgList a = video_encode_args(r).args;
      const ArgList& want = ll ? c.low_latency : c.normal;
      const std::size_t g = index_of(a, "-g");
      // For an empty expectation this compares nothing with nothing; the check of the following
      // argument is what shows that no preset was added.
      EXPECT_EQ(slice(a, g + 2, g + 2 + want.size()), want);
      // Then the colour step: only software asks for a pixel format here.
      ASSERT_LT(g + 2 + want.size(), a.size());
      // In plain 8-bit colour the software encoders are told yuv420p. The hardware families get no
      // colour arguments, so the output part follows at once.
      EXPECT_EQ(a[g + 2 + want.size()], c.backend == B::Software ? "-pix_fmt" : "-bsf:v");
    }
  }
}

// The profile, pixel format and colour arguments: from the first of them to the RTP output.
ArgList colour_part(const ArgList& a) {
  // Missing flags count as the list's size, so the smaller index is whichever flag comes first.
  // AV1 has no profile and starts at "-pix_fmt". With neither flag, `from` lies behind `end` and
  // the result is empty.
  const std::size_t end = index_of(a, "-bsf:v");
  const std::size_t from = std::min(index_of(a, "-profile:v"), index_of(a, "-pix_fmt"));
  return from < end ? slice(a, from, end) : ArgList{};
}

TEST(VideoEncodeArgs, ProfilePixelFormatAndColour) {
  // Expected in the rows with hdr, and only there. 4:4:4 alone changes the profile and pixel
  // format but not the colour description.
  const ArgList bt2020 = {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"};
  // Takes the first list by value, so appending leaves the caller's list alone.
  const auto with = [](ArgList a, const ArgList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    C codec;
    bool hdr, yuv444;
    ArgList expected;  // for a hardware family
    ArgList software;  // where the software encoders' own names differ; empty: as `expected`
  };
  // The flags choose the pixel format independently of the codec: hdr gives p010le, yuv444 gives
  // yuv444p, both give yuv444p10le. The profile depends on the codec as well, and AV1 names none.
  // Software differs in its profile names only, for instance main444-10 where the hardware
  // encoders say rext.
  const Case cases[] = {
      {C::H264, false, false, {}},
      {C::H264, true, false, with({"-profile:v", "high10", "-pix_fmt", "p010le"}, bt2020)},
      {C::H264, false, true, {"-profile:v", "high444p", "-pix_fmt", "yuv444p"},
       {"-profile:v", "high444", "-pix_fmt", "yuv444p"}},
      {C::H264, true, true, with({"-profile:v", "high444p", "-pix_fmt", "yuv444p10le"}, bt2020),
       with({"-profile:v", "high444", "-pix_fmt", "yuv444p10le"}, bt2020)},
      {C::Hevc, false, false, {}},
      {C::Hevc, true, false, with({"-profile:v", "main10", "-pix_fmt", "p010le"}, bt2020)},
      {C::Hevc, false, true, {"-profile:v", "rext", "-pix_fmt", "yuv444p"},
       {"-profile:v", "main444-8", "-pix_fmt", "yuv444p"}},
      {C::Hevc, true, true, with({"-profile:v", "rext", "-pix_fmt", "yuv444p10le"}, bt2020),
       with({"-profile:v", "main444-10", "-pix_fmt", "yuv444p10le"}, bt2020)},
      {C::Av1, false, false, {}},
      {C::Av1, true, false, with({"-pix_fmt", "p010le"}, bt2020)},
      {C::Av1, false, true, {"-pix_fmt", "yuv444p"}},
      {C::Av1, true, true, with({"-pix_fmt", "yuv444p10le"}, bt2020)},
  };
  for (const Case& c : cases) {
    for (B backend : {B::Nvenc, B::Software, B::Qsv, B::Amf}) {
      VideoEncodeRequest r = base_request();
      r.codec = c.codec;
      r.hdr = c.hdr;
      r.yuv444 = c.yuv444;
      r.backend = backend;
      SCOPED_TRACE(std::string(log_name(backend)) + " codec " + std::to_string(static_cast<int>(c.codec)) +
                   (c.hdr ? " hdr" : "") + (c.yuv444 ? " yuv444" : ""));
      const bool plain = !c.hdr && !c.yuv444;
      ArgList want = c.expected;
      // The plain rows expect nothing from hardware, but software still names its 8-bit format.
      // Those rows leave `software` empty, so the next line does not replace this value.
      if (backend == B::Software && plain) want = {"-pix_fmt", "yuv420p"};
      if (backend == B::Software && !c.software.empty()) want = c.software;
      EXPECT_EQ(colour_part(video_encode_args(r).args), want);

      // Desktop duplication: Nvenc takes both flags as false, Qsv skips the step.
      r.capture = K::Ddagrab;
      ArgList dda = want;
      if (backend == B::Nvenc || backend == B::Qsv) dda.clear();
      EXPECT_EQ(colour_part(video_encode_args(r).args), dda) << "ddagrab";
    }
  }
}

// For desktop duplication the capture is a filter graph and not an input device, so grabbing,
// scaling and conversion all stand in a single argument.
TEST(VideoEncodeArgs, DdagrabGraphPerBackend) {
  struct Case {
    B backend;
    bool gpu_scale, hdr, yuv444;
    // What follows the common start of the graph, with its leading comma.
    const char* tail;
  };
  // NVENC is the one backend here whose graph depends on gpu_scale: with it the frames are mapped
  // to CUDA and scaled there, without it only the frame rate is set. QuickSync maps and scales on
  // the device. The others download the frames as bgra, scale them on the CPU and convert to the
  // format the flags ask for; in plain colour that is nv12 for AMF and yuv420p for the rest.
  const Case cases[] = {
      {B::Nvenc, true, false, false, ",hwmap=derive_device=cuda,scale_cuda=1280:720:format=nv12"},
      {B::Nvenc, true, true, true, ",hwmap=derive_device=cuda,scale_cuda=1280:720:format=nv12"},
      {B::Nvenc, false, false, false, ",fps=30"},
      {B::Nvenc, false, true, false, ",fps=30"},
      {B::Amf, false, false, false, ",hwdownload,format=bgra,scale=1280:720,format=nv12"},
      {B::Amf, true, true, false, ",hwdownload,format=bgra,scale=1280:720,format=p010le"},
      {B::Amf, false, false, true, ",hwdownload,format=bgra,scale=1280:720,format=yuv444p"},
      {B::Amf, false, true, true, ",hwdownload,format=bgra,scale=1280:720,format=yuv444p10le"},
      {B::Qsv, false, false, false, ",hwmap=derive_device=qsv,format=qsv,scale_qsv=w=1280:h=720:format=nv12"},
      {B::Qsv, true, true, true, ",hwmap=derive_device=qsv,format=qsv,scale_qsv=w=1280:h=720:format=nv12"},
      {B::Software, false, false, false, ",hwdownload,format=bgra,scale=1280:720,format=yuv420p"},
      {B::Software, true, true, false, ",hwdownload,format=bgra,scale=1280:720,format=p010le"},
      {B::MediaFoundation, false, false, true, ",hwdownload,format=bgra,scale=1280:720,format=yuv444p"},
      {B::Auto, false, true, true, ",hwdownload,format=bgra,scale=1280:720,format=yuv444p10le"},
      {B::Vaapi, false, false, false, ",hwdownload,format=bgra,scale=1280:720,format=yuv420p"},
      {B::Vulkan, false, false, false, ",hwdownload,format=bgra,scale=1280:720,format=yuv420p"},
      {B::VideoToolbox, false, false, false, ",hwdownload,format=bgra,scale=1280:720,format=yuv420p"},
      {B::Rkmpp, false, false, false, ",hwdownload,format=bgra,scale=1280:720,format=yuv420p"},
  };
  for (const Case& c : cases) {
    VideoEncodeRequest r = base_request();
    r.capture = K::Ddagrab;
    r.backend = c.backend;
    r.gpu_scale = c.gpu_scale;
    r.hdr = c.hdr;
    r.yuv444 = c.yuv444;
    // Size, rate and output index all differ from the base request, so a value fixed in the graph
    // would show.
    r.width = 1280;
    r.height = 720;
    r.fps = 30;
    r.output_idx = 2;
    SCOPED_TRACE(std::string(log_name(c.backend)) + (c.gpu_scale ? " gpu scale" : "") + (c.hdr ? " hdr" : "") +
                 (c.yuv444 ? " yuv444" : ""));
    ArgList capture;
    // Calls the capture step directly, which separates the graph from device set-up and encoder
    // arguments.
    capture_input_args(K::Ddagrab, r, capture);
    EXPECT_EQ(capture,
              (ArgList{"-filter_complex", std::string("ddagrab=output_idx=2:framerate=30:draw_mouse=1") + c.tail}));
    // The graph is the only input: no "-i" anywhere.
    EXPECT_EQ(index_of(video_encode_args(r).args, "-i"), video_encode_args(r).args.size());
  }
}

TEST(VideoEncodeArgs, FilterPiecesInOrder) {
  struct Case {
    const char* name;
    K capture;
    B backend;
    std::optional<CaptureRegion> region;
    bool hdr, yuv444;
    // The complete filter text, with the pieces joined by commas in the order in which they run.
    const char* vf;  // nullptr: no "-vf"
  };
  // A scale step appears only if the region's size differs from the output, and one differing side
  // is enough. VA-API and Vulkan then need the frames uploaded in the matching format. kmsgrab is
  // the exception: VA-API maps its frames directly, and the other backends shown download and
  // scale them without an upload.
  const Case cases[] = {
      {"x11grab, no region", K::X11grab, B::Software, std::nullopt, false, false, nullptr},
      {"x11grab, region of the output size", K::X11grab, B::Software, CaptureRegion{1920, 1080, std::nullopt}, false,
       false, nullptr},
      {"x11grab, region of another width", K::X11grab, B::Software, CaptureRegion{1280, 1080, std::nullopt}, false,
       false, "scale=1920:1080"},
      {"x11grab, region of another height", K::X11grab, B::Nvenc, CaptureRegion{1920, 720, CaptureOffset{}}, false,
       false, "scale=1920:1080"},
      {"gdigrab region then vaapi upload", K::Gdigrab, B::Vaapi, CaptureRegion{800, 600, std::nullopt}, false, false,
       "scale=1920:1080,format=nv12,hwupload"},
      {"vulkan upload of 4:4:4 10-bit", K::X11grab, B::Vulkan, std::nullopt, true, true,
       "format=yuv444p10le,hwupload"},
      {"vaapi upload of 4:4:4", K::AvFoundation, B::Vaapi, std::nullopt, false, true, "format=yuv444p,hwupload"},
      {"ddagrab ignores the region, vulkan still uploads", K::Ddagrab, B::Vulkan,
       CaptureRegion{800, 600, std::nullopt}, true, false, "format=p010le,hwupload"},
      {"avfoundation ignores the region", K::AvFoundation, B::Software, CaptureRegion{800, 600, std::nullopt}, false,
       false, nullptr},
      {"kmsgrab on vaapi", K::Kmsgrab, B::Vaapi, CaptureRegion{800, 600, std::nullopt}, true, false,
       "hwmap=derive_device=vaapi,scale_vaapi=w=1920:h=1080:format=nv12"},
      {"kmsgrab on vulkan downloads, no upload", K::Kmsgrab, B::Vulkan, std::nullopt, false, false,
       "hwdownload,format=bgr0,scale=1920:1080"},
      {"kmsgrab on software", K::Kmsgrab, B::Software, std::nullopt, false, false,
       "hwdownload,format=bgr0,scale=1920:1080"},
  };
  for (const Case& c : cases) {
    VideoEncodeRequest r = base_request();
    r.capture = c.capture;
    r.backend = c.backend;
    r.region = c.region;
    r.hdr = c.hdr;
    r.yuv444 = c.yuv444;
    SCOPED_TRACE(c.name);
    const ArgList a = video_encode_args(r).args;
    const std::size_t vf = index_of(a, "-vf");
    if (!c.vf) {
      // Without any filter the option itself has to be absent, since an empty "-vf" value would
      // still be an argument. The streamed text shows the unexpected filter on failure.
      EXPECT_EQ(vf, a.size()) << value_of(a, "-vf");
      continue;
    }
    ASSERT_LT(vf + 1, a.size());
    // The position has been checked, so reading the value after the flag stays inside the list.
    EXPECT_EQ(a[vf + 1], c.vf);
    EXPECT_EQ(a[vf + 2], "-c:v");  // right before the encoder
  }
}

// A region replaces the output size as capture size for x11grab and gdigrab, while its offset is
// written in each one's own form. avfoundation takes neither.
TEST(CaptureInputArgs, SizeWithAndWithoutRegion) {
  struct Case {
    K capture;
    std::optional<CaptureRegion> region;
    ArgList expected;
    // The default serves nearly all rows. The row whose display already names a corner sets its
    // own, to show that the corner is not added twice.
    std::string input = ":1.0";
  };
  // An offset of 0,0 is still written out, while a missing offset adds nothing, so the two are
  // different requests. Offsets can be negative: -1920 is the corner of a monitor left of the
  // primary one, and it has to be printed with its sign.
  const Case cases[] = {
      {K::X11grab, std::nullopt, {"-f", "x11grab", "-framerate", "60", "-video_size", "1920x1080", "-i", ":1.0"}},
      // The region's corner goes with the display, so a monitor right of the first is grabbed where it is.
      {K::X11grab,
       CaptureRegion{640, 360, CaptureOffset{1920, 0}},
       {"-f", "x11grab", "-framerate", "60", "-video_size", "640x360", "-i", ":1.0+1920,0"}},
      {K::X11grab,
       CaptureRegion{640, 360, CaptureOffset{0, 0}},
       {"-f", "x11grab", "-framerate", "60", "-video_size", "640x360", "-i", ":1.0+0,0"}},
      {K::X11grab,
       CaptureRegion{640, 360, std::nullopt},
       {"-f", "x11grab", "-framerate", "60", "-video_size", "640x360", "-i", ":1.0"}},
      // An input that names its corner already keeps it.
      {K::X11grab,
       CaptureRegion{640, 360, CaptureOffset{1920, 0}},
       {"-f", "x11grab", "-framerate", "60", "-video_size", "640x360", "-i", ":1.0+1920,0"},
       ":1.0+1920,0"},
      {K::Gdigrab, std::nullopt, {"-f", "gdigrab", "-framerate", "60", "-video_size", "1920x1080", "-i", "desktop"}},
      {K::Gdigrab,
       CaptureRegion{1280, 720, std::nullopt},
       {"-f", "gdigrab", "-framerate", "60", "-video_size", "1280x720", "-i", "desktop"}},
      {K::Gdigrab,
       CaptureRegion{1280, 720, CaptureOffset{100, 50}},
       {"-f", "gdigrab", "-framerate", "60", "-offset_x", "100", "-offset_y", "50", "-video_size", "1280x720", "-i",
        "desktop"}},
      {K::Gdigrab,
       CaptureRegion{1280, 720, CaptureOffset{-1920, 0}},
       {"-f", "gdigrab", "-framerate", "60", "-offset_x", "-1920", "-offset_y", "0", "-video_size", "1280x720", "-i",
        "desktop"}},
      {K::AvFoundation,
       CaptureRegion{1280, 720, CaptureOffset{1, 1}},
       {"-f", "avfoundation", "-framerate", "60", "-capture_cursor", "1", "-i", ":1.0:none"}},
  };
  for (const Case& c : cases) {
    VideoEncodeRequest r = base_request();
    r.input = c.input;
    r.region = c.region;
    // A first element that is already there shows that the function adds to the list and does not
    // replace it.
    ArgList a = {"before"};
    capture_input_args(c.capture, r, a);
    EXPECT_EQ(a.front(), "before");  // appends
    EXPECT_EQ(slice(a, 1, a.size()), c.expected) << log_name(c.capture);
  }
}

// The device option is given only when the input starts with "/dev/dri/", slash included. Without
// the slash in the comparison "/dev/dricard0" would pass as well. Other inputs, such as an X
// display name, leave the choice of card to ffmpeg.
TEST(CaptureInputArgs, KmsgrabDeviceOnlyForADriPath) {
  struct Case {
    const char* input;
    bool device;
  };
  const Case cases[] = {
      {"/dev/dri/card0", true},
      {"/dev/dri/", true},  // 9 bytes, under /dev/dri/
      {"/dev/dri", false},  // 8 bytes
      {"/dev/dri/by-path/pci-0000:00:02.0-card", true},
      {"dev/dri/card0", false},
      {"/dev/video0", false},
      {"/dev/dricard0", false},
      {"", false},
      {":0", false},
  };
  for (const Case& c : cases) {
    VideoEncodeRequest r = base_request();
    r.input = c.input;
    // Not the base request's 60, so the expected rate has to come from the request.
    r.fps = 25;
    ArgList a;
    capture_input_args(K::Kmsgrab, r, a);
    ArgList want = {"-f", "kmsgrab", "-framerate", "25", "-i", "-"};
    // The device goes in front of "-f kmsgrab" because it has to be known before the input is
    // opened.
    if (c.device) want.insert(want.begin(), {"-device", c.input});
    EXPECT_EQ(a, want) << "input \"" << c.input << "\"";
  }
}

// Whether a device has to be created depends on where the frames come from, so backend and capture
// are tested as pairs.
TEST(HwDeviceArgs, PerBackendAndCapture) {
  // No capture at all, which is the case of the encoder probe: its frames are generated, so there
  // is no capture device to derive from.
  const std::optional<K> none;
  struct Case {
    B backend;
    std::optional<K> capture;
    ArgList expected;
  };
  // VA-API opens its device except for kmsgrab, whose frames bring one along. QuickSync has three
  // cases: derived from Direct3D 11 for desktop duplication, a device of its own without a
  // capture, and nothing for the other captures. Vulkan creates its device with and without a
  // capture.
  const Case cases[] = {
      {B::Vaapi, K::X11grab, {"-vaapi_device", "/dev/dri/renderD129"}},
      {B::Vaapi, K::Ddagrab, {"-vaapi_device", "/dev/dri/renderD129"}},
      {B::Vaapi, none, {"-vaapi_device", "/dev/dri/renderD129"}},
      {B::Vaapi, K::Kmsgrab, {}},
      {B::Qsv, K::Ddagrab, {"-init_hw_device", "d3d11va=dx", "-init_hw_device", "qsv=qs@dx", "-filter_hw_device", "dx"}},
      {B::Qsv, none, {"-init_hw_device", "qsv=qs", "-filter_hw_device", "qs"}},
      {B::Qsv, K::Gdigrab, {}},
      {B::Qsv, K::X11grab, {}},
      {B::Vulkan, K::Kmsgrab, {"-init_hw_device", "vulkan=vk", "-filter_hw_device", "vk"}},
      {B::Vulkan, none, {"-init_hw_device", "vulkan=vk", "-filter_hw_device", "vk"}},
      {B::Nvenc, K::Ddagrab, {}},
      {B::Amf, none, {}},
      {B::Software, K::X11grab, {}},
      {B::Auto, none, {}},
      {B::MediaFoundation, K::Ddagrab, {}},
  };
  for (const Case& c : cases) {
    // The leading element must survive, since the device arguments are added to a command that has
    // already begun.
    ArgList a = {"x"};
    hw_device_args(a, c.backend, c.capture, "/dev/dri/renderD129");
    ArgList want = {"x"};
    want.insert(want.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(a, want) << log_name(c.backend) << " " << (c.capture ? log_name(*c.capture) : "none");
  }
}

// A probe encodes a single generated frame to learn whether an encoder works on the machine. It
// needs no screen, and the frame limit makes ffmpeg end by itself.
TEST(EncoderProbeArgs, OneFrameTestEncodes) {
  struct Case {
    B backend;
    C codec;
    // Empty when the family has no encoder for the codec; there is then no command to run. Unlike
    // the streaming command, the probe does not fall back to libx264, which would report the wrong
    // encoder as working.
    std::optional<ArgList> expected;
  };
  const ArgList head = {"-hide_banner", "-loglevel", "error"};
  // "-frames:v" stands after the input, so it limits the first output that follows and not the
  // source.
  const ArgList source = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-frames:v", "1"};
  // Joins the parts in order. Device options have to stand between the general options and the
  // source, because the upload filter refers to a device that already exists.
  const auto cat = [](std::initializer_list<ArgList> parts) {
    ArgList out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const ArgList null_out = {"-f", "null", "-"};
  // The AV1 probes send to RTP as well, ahead of the null output. The trailing "-frames:v 1"
  // applies to the output named after it, so the null output is limited to one frame too.
  const ArgList rtp_out = {"-f", "rtp", "rtp://127.0.0.1:9", "-frames:v", "1"};
  // VA-API, Vulkan and QuickSync need the generated frame uploaded before encoding, and QuickSync
  // asks for 4 extra frames in its pool. The other backends take it from system memory. The
  // software AV1 row uses the same fast settings as the low-latency preset.
  const Case cases[] = {
      {B::Auto, C::H264, std::nullopt},
      {B::Auto, C::Av1, std::nullopt},
      {B::VideoToolbox, C::Av1, std::nullopt},
      {B::Rkmpp, C::Av1, std::nullopt},
      {B::Software, C::H264, cat({head, source, {"-c:v", "libx264"}, null_out})},
      {B::Software, C::Hevc, cat({head, source, {"-c:v", "libx265"}, null_out})},
      {B::Software,
       C::Av1,
       cat({head, source, {"-c:v", "libsvtav1", "-preset", "8", "-svtav1-params", "lp=0:fast-decode=1"}, rtp_out,
            null_out})},
      {B::Nvenc, C::Av1, cat({head, source, {"-c:v", "av1_nvenc"}, rtp_out, null_out})},
      {B::Nvenc, C::Hevc, cat({head, source, {"-c:v", "hevc_nvenc"}, null_out})},
      {B::Vaapi,
       C::H264,
       cat({head, {"-vaapi_device", "/dev/dri/renderD128"}, source, {"-vf", "format=nv12,hwupload", "-c:v",
                                                                     "h264_vaapi"},
            null_out})},
      {B::Vulkan,
       C::Av1,
       cat({head, {"-init_hw_device", "vulkan=vk", "-filter_hw_device", "vk"}, source,
            {"-vf", "format=nv12,hwupload", "-c:v", "av1_vulkan"}, rtp_out, null_out})},
      {B::Qsv,
       C::Hevc,
       cat({head, {"-init_hw_device", "qsv=qs", "-filter_hw_device", "qs"}, source,
            {"-vf", "format=nv12,hwupload=extra_hw_frames=4", "-c:v", "hevc_qsv"}, null_out})},
      {B::Amf, C::H264, cat({head, source, {"-c:v", "h264_amf"}, null_out})},
      {B::VideoToolbox, C::Hevc, cat({head, source, {"-c:v", "hevc_videotoolbox"}, null_out})},
      {B::MediaFoundation, C::Av1, cat({head, source, {"-c:v", "av1_mf"}, rtp_out, null_out})},
      {B::Rkmpp, C::H264, cat({head, source, {"-c:v", "h264_rkmpp"}, null_out})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(log_name(c.backend)) + " codec " + std::to_string(static_cast<int>(c.codec)));
    const auto cmd = encoder_probe_args(c.backend, c.codec, "/dev/dri/renderD128");
    // Stops the test when only one side is empty. After it, a missing command also means a missing
    // expectation, so the two can be skipped together and dereferenced otherwise.
    ASSERT_EQ(cmd.has_value(), c.expected.has_value());
    if (!cmd) continue;
    EXPECT_EQ(cmd->program, "ffmpeg");
    EXPECT_EQ(cmd->args, *c.expected);
  }
}

TEST(AudioRtpArgs, PerChannelCount) {
  // The options that are the same for every channel count; only the bit rate varies. Payload type
  // 97 keeps the audio apart from the video's 96.
  const auto tail = [](const char* bitrate) {
    return ArgList{"-ar",         "48000",      "-c:a", "libopus", "-b:a",          bitrate, "-application",
                   "lowdelay",    "-frame_duration", "10", "-flush_packets", "1", "-max_delay", "0",
                   "-f",          "rtp",        "-payload_type", "97", "rtp://127.0.0.1:5006"};
  };
  const auto with = [](ArgList a, const ArgList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::uint8_t channels;
    ArgList expected;
  };
  // Stereo needs no layout. With 8 channels the layout is 7.1. The remaining counts take the 5.1
  // branch, but "-ac" still shows the number that was asked for: 1 gives "-ac 1" together with
  // "5.1" and 256000.
  const Case cases[] = {
      {2, with({"-ac", "2"}, tail("128000"))},
      {6, with({"-ac", "6", "-mapping_family", "1", "-channel_layout", "5.1"}, tail("256000"))},
      {8, with({"-ac", "8", "-mapping_family", "1", "-channel_layout", "7.1"}, tail("450000"))},
      // Any count but 2 and 8 takes the 5.1 layout and its rate.
      {1, with({"-ac", "1", "-mapping_family", "1", "-channel_layout", "5.1"}, tail("256000"))},
      {0, with({"-ac", "0", "-mapping_family", "1", "-channel_layout", "5.1"}, tail("256000"))},
      {255, with({"-ac", "255", "-mapping_family", "1", "-channel_layout", "5.1"}, tail("256000"))},
  };
  for (const Case& c : cases) {
    // The raw PCM input is already in the list; the encoder arguments must follow it, because
    // options placed before "-i" would apply to the input.
    ArgList a = {"-f", "s16le", "-i", "pipe:0"};
    audio_rtp_args(a, "rtp://127.0.0.1:5006", c.channels);
    EXPECT_EQ(a, with({"-f", "s16le", "-i", "pipe:0"}, c.expected)) << int(c.channels) << " channels";
  }
}

// Chooses a codec that the installed ffmpeg can encode: the wanted one if its encoder is listed,
// otherwise the first listed one of the same backend, otherwise H.264.
TEST(CodecFromListing, WantedListedOrFirstListed) {
  // Laid out like the output of "ffmpeg -encoders". It lists one encoder for each of five backends
  // and leaves out libx265 and h264_nvenc, so that requests for those have to fall back.
  const std::string listing =
      " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC (codec h264)\n"
      " V....D hevc_nvenc           NVIDIA NVENC hevc encoder (codec hevc)\n"
      " V....D h264_rkmpp           Rockchip MPP H.264 (codec h264)\n"
      " V....D av1_vaapi            AV1 (VAAPI) (codec av1)\n"
      " V....D hevc_videotoolbox    VideoToolbox HEVC (codec hevc)\n";
  struct Case {
    B backend;
    C wanted;
    std::string_view listing;
    C expected;
  };
  // Encoders of other backends do not count: VA-API asked for H.264 ends at AV1, its only listed
  // encoder, although libx264 and h264_rkmpp are there. Auto has no encoder names to look for and
  // gives H.264 whatever is listed. AMF gives the same because none of its encoders appear.
  const Case cases[] = {
      {B::Auto, C::Av1, listing, C::H264},
      {B::Auto, C::Hevc, listing, C::H264},
      {B::Software, C::H264, listing, C::H264},
      {B::Software, C::Hevc, listing, C::H264},  // libx265 unlisted: the first listed
      {B::Software, C::Av1, listing, C::H264},
      {B::Nvenc, C::Hevc, listing, C::Hevc},
      {B::Nvenc, C::H264, listing, C::Hevc},  // h264_nvenc unlisted, hevc_nvenc listed
      {B::Nvenc, C::Av1, listing, C::Hevc},
      {B::Vaapi, C::H264, listing, C::Av1},
      {B::Rkmpp, C::Av1, listing, C::H264},  // no AV1 encoder in the family
      {B::VideoToolbox, C::Av1, listing, C::Hevc},
      {B::Amf, C::Hevc, listing, C::H264},  // nothing listed
      {B::Software, C::Hevc, "", C::H264},
      // A plain substring test: a name inside a longer word counts.
      {B::Qsv, C::Av1, "xav1_qsvx", C::Av1},
      {B::Software, C::Hevc, "libx265rgb", C::Hevc},
  };
  for (const Case& c : cases) {
    // Only the first 20 characters of the listing go into the message, enough to tell the rows
    // apart. An empty listing is fine, since substr accepts a start equal to the length.
    EXPECT_EQ(codec_from_listing(c.backend, c.wanted, c.listing), c.expected)
        << log_name(c.backend) << " wanted " << static_cast<int>(c.wanted) << " in \"" << c.listing.substr(0, 20)
        << "\"";
  }
}

}  // namespace
}  // namespace kestrune::core::pipeline
