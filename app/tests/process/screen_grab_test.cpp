// The grab's crop and command line; the command line run by the real ffmpeg
// against an Xvfb whose root is black on the left half and white on the right.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/process/probes.hpp"
#include "app/process/screen_grab.hpp"
#include "common/testing/proc.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/service/wire/jpeg_size.hpp"
#include "support/env.hpp"

namespace kestrune::app::process {
namespace {

namespace stdfs = std::filesystem;

// Checks how a grab request turns into ffmpeg arguments, first as plain text, then by running
// ffmpeg on a virtual X screen of known colours. The text cases call crop_filter and
// screen_grab_args directly and need no display. The live cases paint the screen through an X
// client, grab it, and judge the JPEG by its size and the raw thumbnail by its grey values. The
// last cases go through screen_grab itself, with GrabEnv supplying a private runtime folder, so
// that its error texts and the removal of its temporary files can be seen. Live cases are skipped
// where ffmpeg or Xvfb is missing.
TEST(ScreenGrabTest, CropOnlyWhenTheRegionIsNotTheWholePicture) {
  struct Case {
    GrabRegion region;
    std::string expected;
  };
  // The region is given as x, y, width, height in fractions of the picture, but ffmpeg's crop
  // takes width:height:x:y, so the numbers change places. Fractions are printed with six decimals:
  // 0.333333333 becomes 0.333333.
  const Case cases[] = {
      {{0, 0, 1, 1}, "next"},
      {{0.25, 0, 0.5, 1}, "crop=iw*0.500000:ih*1.000000:iw*0.250000:ih*0.000000,next"},
      {{0, 0.1, 1, 1}, "crop=iw*1.000000:ih*1.000000:iw*0.000000:ih*0.100000,next"},
      {{0, 0, 1, 0.333333333}, "crop=iw*1.000000:ih*0.333333:iw*0.000000:ih*0.000000,next"},
      // Outside the picture (from a request): written as given, ffmpeg judges.
      {{-0.5, 0, 2, 1}, "next"},
  };
  // The second argument is the rest of the filter chain. It comes back unchanged when there is no
  // crop, and after a comma when there is one.
  for (const auto& c : cases) EXPECT_EQ(crop_filter(c.region, "next"), c.expected);
}

TEST(ScreenGrabTest, TheCommandLine) {
  GrabRequest req;
  req.region = {0.25, 0, 0.5, 1};
  // Below the smallest width of 16, so the scale filter shows 16 and not 8. The height of -2 lets
  // ffmpeg keep the proportions and round to an even number.
  req.max_width = 8;
  // One input feeds two outputs. ffmpeg applies output options to the next file named, so the
  // frame count and the filter are repeated: the first set makes the JPEG, the second a 64x36 grey
  // thumbnail of the same crop.
  EXPECT_EQ(screen_grab_args(req, ":5", "/t/a.jpg", "/t/b.raw"),
            (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab",
                                      "-framerate", "1",
                                      "-i", ":5", "-frames:v", "1", "-vf",
                                      "crop=iw*0.500000:ih*1.000000:iw*0.250000:ih*0.000000,scale='min(iw,16)':-2",
                                      "-q:v", "4", "/t/a.jpg", "-frames:v", "1", "-vf",
                                      "crop=iw*0.500000:ih*1.000000:iw*0.250000:ih*0.000000,scale=64:36,format=gray",
                                      "-f", "rawvideo", "/t/b.raw"}));
  GrabRequest area;
  // Zero does not mean unlimited: it is raised to 16 like any other width that is too small.
  area.max_width = 0;
  area.area_given = true;
  // A monitor left of the main one has negative coordinates, so the sign must reach -grab_x
  // unchanged.
  area.area_x = -10;
  area.area_y = 20;
  area.area_width = 1920;
  area.area_height = 1080;
  const auto args = screen_grab_args(area, ":0", "j", "t");
  // The nine arguments before these are the same as in the first command line. The area options
  // must stand before -i, because ffmpeg applies them to the input that follows.
  const std::vector<std::string> head(args.begin() + 9, args.begin() + 17);
  EXPECT_EQ(head, (std::vector<std::string>{"-video_size", "1920x1080", "-grab_x", "-10", "-grab_y", "20", "-i",
                                            ":0"}));
  // The region was left at its default, which is the whole picture, so the chain starts with the
  // scale and has no crop.
  EXPECT_EQ(args[20], "scale='min(iw,16)':-2");
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they index.
std::vector<std::uint8_t> read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ScreenGrabTest, RealFfmpegGrabsTheXvfbScreen) {
  if (!stdfs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  auto server = kestrune::testing::Xvfb::start({.width = 640, .height = 360});
  if (!server) GTEST_SKIP() << "no Xvfb: " << server.error();
  auto client = kestrune::testing::XClient::connect((*server)->display_name());
  ASSERT_TRUE(client);
  // The dark half covers x from 0 to 319 and the bright half x from 320 to 639. The limits and
  // areas below rely on this split.
  client->fill_rect(0, 0, 320, 360, 0x000000);
  client->fill_rect(320, 0, 320, 360, 0xffffff);
  // The pointer, which the grab draws, into the far corner.
  client->warp_pointer(639, 359);
  // ffmpeg reads the screen over a connection of its own, and X keeps no order between
  // connections. The drawing has to be done before the grab starts.
  client->sync();
  const auto dir = testing::test_dir();
  const auto jpg = dir / "grab.jpg";
  const auto raw = dir / "thumb.raw";

  // Every call writes to the same two paths, which -y lets ffmpeg overwrite, so a result must be
  // read before the next grab.
  const auto grab = [&](const GrabRequest& req) {
    platform::SpawnSpec spec;
    spec.program = "/usr/bin/ffmpeg";
    spec.args = screen_grab_args(req, (*server)->display_name(), jpg.string(), raw.string());
    spec.input = platform::Stdio::Null;
    spec.output = platform::Stdio::Null;
    spec.error = platform::Stdio::Null;
    return run_probe_process(spec, {std::chrono::milliseconds(15000), std::chrono::milliseconds(40)});
  };

  GrabRequest whole;
  // At 200 wide a 640x360 screen would be 112.5 high. That is why only an even height is asked for
  // below.
  whole.max_width = 200;
  ASSERT_TRUE(grab(whole));
  const auto jpeg = read_all(jpg);
  ASSERT_GE(jpeg.size(), 2u);
  // A JPEG starts with the bytes FF D8.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  const auto size = core::service::wire::jpeg_size(jpeg);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 200);
  EXPECT_EQ(size->height % 2, 0);
  auto thumb = read_all(raw);
  // 64 x 36 pixels with one grey byte each make 2304.
  ASSERT_EQ(thumb.size(), 2304u);
  // Row 0 runs from the black half to the white one. The limits of 40 and 215 leave room for
  // scaling and colour conversion, and the pointer is far away in the bottom row.
  EXPECT_LT(thumb[0], 40);
  EXPECT_GT(thumb[63], 215);

  GrabRequest right;
  right.region = {0.5, 0, 0.5, 1};
  right.max_width = 1000;  // never scaled up
  ASSERT_TRUE(grab(right));
  // Half of 640 is 320, which is below max_width, so min(iw,1000) keeps the cropped width.
  EXPECT_EQ(core::service::wire::jpeg_size(read_all(jpg))->width, 320);
  thumb = read_all(raw);
  ASSERT_EQ(thumb.size(), 2304u);
  // All bright but for the few pixels of the pointer in the corner.
  EXPECT_LE(std::count_if(thumb.begin(), thumb.end(), [](std::uint8_t v) { return v <= 215; }), 6);

  GrabRequest area;
  area.max_width = 1000;
  area.area_given = true;
  area.area_x = 0;
  area.area_y = 0;
  // 100x50 from the top left corner lies wholly in the black half, so even the brightest thumbnail
  // pixel must be dark.
  area.area_width = 100;
  area.area_height = 50;
  ASSERT_TRUE(grab(area));
  EXPECT_EQ(core::service::wire::jpeg_size(read_all(jpg)), (core::service::wire::JpegSize{100, 50}));
  thumb = read_all(raw);
  ASSERT_EQ(thumb.size(), 2304u);
  EXPECT_LT(*std::max_element(thumb.begin(), thumb.end()), 40);
}

// A runtime folder of the test's own, and the display to grab.
struct GrabEnv {
  stdfs::path runtime;
  core::fs::EnvLookup env;
  // Optional because the folder is built from env, which is filled in the constructor's body.
  std::optional<private_tmp::Folder> folder;
  GrabEnv(const stdfs::path& dir, const std::string& display) : runtime(dir / "run") {
    stdfs::create_directories(runtime);
    // The runtime folder is made private to its owner, as the XDG rules ask of XDG_RUNTIME_DIR.
    stdfs::permissions(runtime, stdfs::perms::owner_all);
    env = testing::env_of({{"XDG_RUNTIME_DIR", runtime.string()}, {"DISPLAY", display}, {"HOME", dir.string()}});
    // Must come after env is set, since the folder finds its place through it.
    folder.emplace(env);
  }
  // Files left in the private temporary folder.
  std::size_t left() const {
    // Before the first use the folder may not exist, which counts as nothing left. Only direct
    // entries are counted.
    const auto tmp = runtime / "kestrune" / "tmp";
    if (!stdfs::exists(tmp)) return 0;
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(tmp), stdfs::directory_iterator()));
  }
};

TEST(ScreenGrabTest, GrabsThroughTemporaryFilesAndLeavesNone) {
  if (!stdfs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  auto server = kestrune::testing::Xvfb::start({.width = 640, .height = 360});
  if (!server) GTEST_SKIP() << "no Xvfb: " << server.error();
  auto client = kestrune::testing::XClient::connect((*server)->display_name());
  ASSERT_TRUE(client);
  client->fill_rect(0, 0, 320, 360, 0x000000);
  client->fill_rect(320, 0, 320, 360, 0xffffff);
  client->warp_pointer(639, 359);
  client->sync();
  const auto dir = testing::test_dir();
  GrabEnv env(dir, (*server)->display_name());
  GrabRequest req;
  req.max_width = 8;
  auto got = screen_grab("/usr/bin/ffmpeg", req, std::chrono::milliseconds(20000), env.env, *env.folder);
  ASSERT_TRUE(got) << got.error();
  // The requested 8 is raised to 16 here too, so the limit holds in the real picture and not just
  // in the text.
  EXPECT_EQ(core::service::wire::jpeg_size(got->jpeg)->width, 16);
  ASSERT_TRUE(got->thumbnail);
  ASSERT_EQ(got->thumbnail->size(), 2304u);
  // Index 64 * 10 is the first pixel of row 10, in the black half. Adding 60 stays in that row and
  // lands in the white half, which starts at column 32.
  EXPECT_LT((*got->thumbnail)[64 * 10], 40);
  EXPECT_GT((*got->thumbnail)[64 * 10 + 60], 215);
  EXPECT_EQ(env.left(), 0u);
  // Exactly the owner's rights: a bit for group or others would make the values differ.
  EXPECT_EQ(stdfs::status(env.runtime / "kestrune" / "tmp").permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  // No X server is expected at :999, so ffmpeg starts but ends with code 1. The failed run must
  // clear its temporary files as well.
  GrabEnv nowhere(dir / "n", ":999");
  got = screen_grab("/usr/bin/ffmpeg", req, std::chrono::milliseconds(20000), nowhere.env, *nowhere.folder);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "ffmpeg failed (1): no display, or no screen-recording permission");
  EXPECT_EQ(nowhere.left(), 0u);
}

TEST(ScreenGrabTest, MissingOrHungFfmpeg) {
  const auto dir = testing::test_dir();
  GrabEnv env(dir, ":0");
  // The display does not matter here: the first program cannot start, and the second is a script
  // that ignores its arguments.
  auto got = screen_grab((dir / "missing").string(), {}, std::chrono::milliseconds(5000), env.env, *env.folder);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("ffmpeg did not start: ")) << got.error();
  EXPECT_EQ(env.left(), 0u);

  const auto hung = dir / "ffmpeg";
  // The shell writes its own process id and then becomes sleep through exec. The id stays the
  // same, so the process checked below is the very one that hangs.
  std::ofstream(hung) << "#!/bin/sh\necho $$ > '" << (dir / "pid").string() << "'\nexec sleep 60\n";
  stdfs::permissions(hung, stdfs::perms::owner_all);
  got = screen_grab(hung.string(), {}, std::chrono::milliseconds(300), env.env, *env.folder);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "screen grab timed out (ffmpeg)");
  // Stays 0 when the script wrote no id, and the check below then stops the test.
  int pid = 0;
  std::ifstream(dir / "pid") >> pid;
  ASSERT_GT(pid, 0);
  // The child must be gone and collected, not just given up on. Its sleep of 60 seconds could not
  // have ended by itself within these 2.
  EXPECT_TRUE(kestrune::testing::reaped_within(pid, std::chrono::milliseconds(2000)));
  EXPECT_EQ(env.left(), 0u);
}

}  // namespace
}  // namespace kestrune::app::process
