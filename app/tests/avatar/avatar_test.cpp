/*
 * Checks how an account picture or a desktop wallpaper becomes a small square avatar, from the
 * mode text down to the bytes that a session or a command hands out. The fixture builds a private
 * directory tree and a Sources value that points into it. Tests plant pictures of known colours
 * there, call the code under test and decode the result to see which source won and which part of
 * it was kept. The picture helpers write real PNG, JPEG and BMP files, so decoding is exercised as
 * well. A test that needs a wallpaper installs the gsettings script before it builds. The command
 * fixture adds application state and a dispatcher on a runtime that is shut down before the
 * members go.
 */
#include "app/avatar/avatar.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/avatar/commands.hpp"
#include "app/image/decode_image.hpp"
#include "app/state/app_state.hpp"
#include "app/tests/support/dispatch.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "app/tests/support/env.hpp"

namespace kestrune::app::avatar {
namespace {

namespace stdfs = std::filesystem;
using app::testing::put;
using app::testing::test_dir;

struct AvRgb {
  std::uint8_t r, g, b;
};
// Each pair of these colours differs by at least 160 in some channel, more than twice the default
// tolerance of av_near, so one pixel can never match two of them.
constexpr AvRgb kAvRed{220, 20, 20};
constexpr AvRgb kAvGreen{20, 200, 40};
constexpr AvRgb kAvBlue{20, 40, 220};
constexpr AvRgb kAvYellow{230, 220, 20};

// An RGB picture whose pixel colour `paint` chooses.
template <class Paint>
std::vector<std::uint8_t> av_pixels(std::uint32_t w, std::uint32_t h, Paint paint) {
  // Widening w before the product keeps the size out of 32-bit arithmetic. Rows run top to bottom,
  // three bytes a pixel, without padding, which is the layout the writers below expect.
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const AvRgb c = paint(x, y);
      // For w = 10, the pixel x = 2, y = 1 starts at byte (10 + 2) * 3 = 36.
      auto* p = &rgb[(std::size_t{y} * w + x) * 3];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  return rgb;
}

void av_write_png(const stdfs::path& file, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb) {
  stdfs::create_directories(file.parent_path());
  FILE* f = std::fopen(file.c_str(), "wb");
  // A fatal assertion returns from this helper only; the calling test goes on with its failure
  // already recorded. ASSERT_* also needs a void return type, hence no result here.
  ASSERT_TRUE(f);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // PNG is lossless at each level, so the fastest one still gives exact pixels and keeps the large
  // wallpapers cheap to write.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, rgb.data() + std::size_t{y} * w * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// JPEG is lossy, here with quality 90 and halved chroma resolution, so tests compare its colours
// with a tolerance and not for equality.
void av_write_jpeg(const stdfs::path& file, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb) {
  tjhandle tj = tjInitCompress();
  // A null buffer and no "no realloc" flag let TurboJPEG allocate the output itself, which is why
  // tjFree has to release it after put has taken the bytes.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &buf, &size,
                        TJSAMP_420, 90, 0),
            0);
  put(file, std::string(reinterpret_cast<char*>(buf), size));
  tjFree(buf);
  tjDestroy(tj);
}

// 24-bit BMP: a format our decoders do not read and ffmpeg does.
void av_write_bmp(const stdfs::path& file, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb) {
  // BMP rows are padded to a multiple of four bytes: w = 5 needs 15 bytes and takes (15 + 3) & ~3
  // = 16. The padding stays zero from the string's initial fill.
  const std::uint32_t row = (w * 3 + 3) & ~3u;
  const std::uint32_t data = row * h;
  std::string out(54 + data, '\0');
  // Header numbers are stored low byte first: 54 becomes 36 00 00 00 in hexadecimal.
  auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  // The pixel data begins at 54, after a 14-byte file header and a 40-byte info header. Header
  // fields not written below remain zero, which for the compression field means uncompressed.
  le32(2, 54 + data);
  le32(10, 54);
  le32(14, 40);
  le32(18, w);
  le32(22, h);
  out[26] = 1;
  out[28] = 24;
  le32(34, data);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto* p = &rgb[(std::size_t{h - 1 - y} * w + x) * 3];  // bottom row first
      const std::size_t at = 54 + std::size_t{y} * row + x * 3;
      // BMP stores a pixel as blue, green, red, so the channels are swapped on the way out.
      out[at] = static_cast<char>(p[2]), out[at + 1] = static_cast<char>(p[1]), out[at + 2] = static_cast<char>(p[0]);
    }
  put(file, out);
}

// With one colour throughout, scaling and cropping leave the middle unchanged, so a single pixel
// tells which file a result came from.
void av_solid_png(const stdfs::path& file, AvRgb c, std::uint32_t side = 64) {
  av_write_png(file, side, side, av_pixels(side, side, [&](auto, auto) { return c; }));
}

// Compares channel by channel with an inclusive bound and ignores alpha: with the default
// tolerance a red of 220 accepts 180 to 255. The slack takes up JPEG loss and resampling.
bool av_near(const std::uint8_t* p, AvRgb c, int tolerance = 40) {
  return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

// Uses EXPECT because a function with a return value cannot hold a fatal assertion. A failed
// decode marks the test as failed and returns an empty image.
image::DecodedImage av_decode(const Bytes& bytes) {
  auto d = image::decode_image_limited(bytes);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error());
  return d.ok() ? std::move(d).value() : image::DecodedImage{};
}

// Decoded pictures hold four bytes a pixel, unlike the three of av_pixels. The pointer refers into
// img, so it is valid only while that image lives.
const std::uint8_t* av_at(const image::DecodedImage& img, std::uint32_t x, std::uint32_t y) {
  return &img.rgba[(std::size_t{y} * img.width + x) * 4];
}

// Both checks look at the leading signature bytes only; av_decode is what proves that the rest is
// a picture.
bool av_is_png(const Bytes& b) { return b.size() > 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G'; }
bool av_is_jpeg(const Bytes& b) { return b.size() > 2 && b[0] == 0xFF && b[1] == 0xD8; }

// A temporary HOME, an account-service root, a gsettings stand-in on no
// PATH at all (named directly), the real ffmpeg and a private temporary folder of the test's own.
class Avatar : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_dir();
    home_ = dir_ / "home";
    accounts_ = dir_ / "accounts";
    stdfs::create_directories(home_);
    stdfs::create_directories(accounts_);
    tmp_parent_ = dir_ / "run";
    stdfs::create_directories(tmp_parent_);
    ::chmod(tmp_parent_.c_str(), 0700);
    // The place ignores the environment lookup it is given and returns the parent chosen above, so
    // temporary files land inside the test's own directory and av_temp_files can list them.
    private_tmp::Place place{[p = tmp_parent_](const core::fs::EnvLookup&) -> Result<stdfs::path, std::error_code> {
                               return p;
                             },
                             "tmp"};
    folder_ = std::make_unique<private_tmp::Folder>(place, core::fs::process_env);
    sources_.accounts_root = accounts_;
    // The login selects the account-service entries: tests put files at users/ann and icons/ann
    // below the accounts root.
    sources_.login = "ann";
    sources_.home = home_;
    sources_.ffmpeg = "/usr/bin/ffmpeg";
    // A borrowed pointer: folder_ keeps ownership. It is declared before sources_, so it is
    // destroyed after it.
    sources_.temp_folder = folder_.get();
  }

  // A stand-in for gsettings that prints the given URIs and notes each run.
  void av_gsettings(const std::string& light, const std::string& dark = "''") {
    // The script picks its answer by the third argument, the key, and fails for other keys. Each
    // run first appends a line to gsettings.runs, which later calls of this helper do not clear.
    // The values sit in double quotes for the shell, so the single quotes around a URI are printed
    // too, as gsettings does for strings.
    const auto script = dir_ / "bin" / "gsettings";
    put(script, "#!/bin/sh\necho run >> '" + (dir_ / "gsettings.runs").string() +
                    "'\ncase \"$3\" in\n  picture-uri) echo \"" + light + "\" ;;\n  picture-uri-dark) echo \"" + dark +
                    "\" ;;\n  *) exit 1 ;;\nesac\n");
    ::chmod(script.c_str(), 0755);
    sources_.gsettings = script.string();
  }
  // Adds the quotes and the scheme but no percent-encoding, so it suits paths without spaces or
  // percent signs. Tests that need such names spell the URI out.
  std::string av_uri(const stdfs::path& p) { return "'file://" + p.string() + "'"; }
  // Tells whether the script was ever started in this test, whatever it printed and however it
  // ended.
  bool av_gsettings_ran() const { return stdfs::exists(dir_ / "gsettings.runs"); }
  bool av_ffmpeg_here() const { return stdfs::exists(sources_.ffmpeg); }
  std::vector<std::string> av_temp_files() {
    std::vector<std::string> out;
    auto d = folder_->dir();
    // A folder that cannot be obtained counts as holding no files.
    if (!d) return out;
    for (const auto& e : stdfs::directory_iterator(d.value())) out.push_back(e.path().filename().string());
    return out;
  }

  stdfs::path dir_, home_, accounts_, tmp_parent_;
  std::unique_ptr<private_tmp::Folder> folder_;
  Sources sources_;
};

TEST(AvatarModes, ExactTextsOnly) {
  // The match is exact in case and length, so a trailing blank already misses. Text that is not
  // recognised means the user mode, not None.
  const std::vector<std::pair<std::string, Mode>> cases = {
      {"anonymous", Mode::None}, {"wallpaper", Mode::Wallpaper}, {"user", Mode::User},
      {"Wallpaper", Mode::User}, {"", Mode::User},               {"Anonymous", Mode::User},
      {"wallpaper ", Mode::User}, {"something", Mode::User},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(mode_of(text), mode) << "'" << text << "'";
}

TEST(AvatarDataUrl, MediaTypeFromTheFirstTwoBytes) {
  struct Case {
    Bytes bytes;
    std::string url;
  };
  // JPEG is reported only for FF D8 in that order; a lone FF, swapped bytes and empty input all
  // get the PNG type. The padding is checked too: FF splits into the bits 111111 and 11(0000),
  // giving "/" and "w", then "==" fills the group.
  const std::vector<Case> cases = {
      {{0xFF, 0xD8, 0xFF}, "data:image/jpeg;base64,/9j/"},
      {{0xFF}, "data:image/png;base64,/w=="},
      {{}, "data:image/png;base64,"},
      {{0xD8, 0xFF}, "data:image/png;base64,2P8="},
      {{0x89, 'P', 'N', 'G'}, "data:image/png;base64,iVBORw=="},
  };
  for (const auto& c : cases) EXPECT_EQ(data_url(c.bytes), c.url);
}

TEST_F(Avatar, AFaceOf448GivesA96PngWithinTheCap) {
  // Coordinates up to 447 halve to at most 223, so the gradient fits a byte. One result pixel
  // covers about 448 / 96 = 4.7 source pixels: column 2 averages to a red of roughly 6 and column
  // 93 to roughly 218, well inside the limits checked below.
  av_write_png(home_ / ".face", 448, 448, av_pixels(448, 448, [](std::uint32_t x, std::uint32_t y) {
                 return AvRgb{static_cast<std::uint8_t>(x / 2), static_cast<std::uint8_t>(y / 2), 90};
               }));
  auto bytes = build("user", sources_);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(av_is_png(*bytes));
  EXPECT_LE(bytes->size(), kMaxAvatarBytes);
  const auto img = av_decode(*bytes);
  EXPECT_EQ(img.width, kAvatarSide);
  EXPECT_EQ(img.height, kAvatarSide);
  // The gradient survives the scaling: dark at the top left, bright at the bottom right.
  EXPECT_LT(av_at(img, 2, 2)[0], 30);
  EXPECT_GT(av_at(img, 93, 93)[0], 190);
}

// The order under test is the Icon= file, the icon in the account service's folder, ~/.face, then
// ~/.face.icon. A source that is missing or does not decode hands over to the next.
TEST_F(Avatar, TheFirstAccountSourceThatDecodesWins) {
  const auto icon_file = dir_ / "pictures" / "me.png";
  const auto users = accounts_ / "users" / "ann";
  const auto icons = accounts_ / "icons" / "ann";
  const auto face = home_ / ".face";
  const auto face_icon = home_ / ".face.icon";
  struct Case {
    std::string name;
    std::vector<stdfs::path> good;    // solid pictures, the colours in this order
    std::vector<stdfs::path> broken;  // files that do not decode
    AvRgb expected;
  };
  const std::vector<Case> cases = {
      {"all four: the Icon= line", {icon_file, icons, face, face_icon}, {}, kAvRed},
      {"the icon of the account service", {icons, face, face_icon}, {}, kAvGreen},
      {"~/.face", {face, face_icon}, {}, kAvBlue},
      {"~/.face.icon", {face_icon}, {}, kAvYellow},
      {"an undecodable Icon= file is passed over", {icons, face}, {icon_file}, kAvGreen},
      {"undecodable icon and face", {face_icon}, {icons, face}, kAvYellow},
  };
  // Each source has a colour of its own, so one pixel of the result names the source that won.
  const std::map<stdfs::path, AvRgb> colours = {
      {icon_file, kAvRed}, {icons, kAvGreen}, {face, kAvBlue}, {face_icon, kAvYellow}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case have to go first, or an earlier source would still win. The users
    // entry is rewritten each time and always names icon_file, so the cases without that file also
    // cover an Icon= line that points to nothing.
    for (const auto& p : {icon_file, icons, face, face_icon}) stdfs::remove(p);
    put(users, "[User]\nLanguage=en\nIcon=" + icon_file.string() + "\nSystemAccount=false\n");
    for (const auto& p : c.good) av_solid_png(p, colours.at(p));
    for (const auto& p : c.broken) put(p, "not a picture at all");
    auto picture = account_picture(sources_);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(av_near(av_at(*picture, 10, 10), c.expected));
  }
  // The users entry stays in place while the pictures go, so this last check covers an account
  // that is known but has no usable picture.
  for (const auto& p : {icon_file, icons, face, face_icon}) stdfs::remove(p);
  EXPECT_FALSE(account_picture(sources_));
}

TEST_F(Avatar, AWideWallpaperGivesItsCentre) {
  struct Case {
    std::uint32_t w, h;
  };
  // The centre square is green, the rest red.
  for (const Case c : {Case{1920, 1080}, Case{3840, 1080}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto wall = dir_ / "walls" / ("wall paper " + std::to_string(c.w) + ".png");
    // For 1920 x 1080 this is (1920 - 1080) / 2 = 420, so green covers columns 420 to 1499; for
    // 3840 x 1080 it covers 1380 to 2459. A crop that is off centre would bring red into the
    // result.
    const std::uint32_t left = (c.w - c.h) / 2;
    av_write_png(wall, c.w, c.h, av_pixels(c.w, c.h, [&](std::uint32_t x, std::uint32_t) {
                   return x >= left && x < left + c.h ? kAvGreen : kAvRed;
                 }));
    // The file name contains spaces and the URI carries them as %20, so the build succeeds only if
    // the path is unescaped.
    av_gsettings("'file://" + (dir_ / "walls").string() + "/wall%20paper%20" + std::to_string(c.w) + ".png'");
    auto bytes = build("wallpaper", sources_);
    ASSERT_TRUE(bytes);
    const auto img = av_decode(*bytes);
    ASSERT_EQ(img.width, kAvatarSide);
    ASSERT_EQ(img.height, kAvatarSide);
    // Every pixel away from the edges is the centre's colour (Lanczos rings a little at the border).
    for (std::uint32_t y = 2; y < kAvatarSide - 2; y += 3)
      for (std::uint32_t x = 2; x < kAvatarSide - 2; x += 3)
        ASSERT_TRUE(av_near(av_at(img, x, y), kAvGreen)) << x << "," << y;
  }
}

TEST_F(Avatar, TheUserModeFallsBackToTheWallpaperAndOtherTextsAreTheUserMode) {
  const auto wall = dir_ / "wall.png";
  av_solid_png(wall, kAvBlue, 200);
  av_gsettings(av_uri(wall));
  for (std::string mode : {"user", "Wallpaper", "", "something else"}) {
    SCOPED_TRACE("'" + mode + "'");
    // Clears the face left by the previous round, so that the wallpaper is the only source for the
    // first build.
    stdfs::remove(home_ / ".face");
    auto from_wall = build(mode, sources_);
    ASSERT_TRUE(from_wall);
    // The decoded image is a temporary that lives until the end of this full expression, which is
    // long enough for the pointer from av_at.
    EXPECT_TRUE(av_near(av_at(av_decode(*from_wall), 48, 48), kAvBlue));
    // The wallpaper remains available here, so a red result shows that the account picture takes
    // precedence.
    av_solid_png(home_ / ".face", kAvRed);
    auto from_face = build(mode, sources_);
    ASSERT_TRUE(from_face);
    EXPECT_TRUE(av_near(av_at(av_decode(*from_face), 48, 48), kAvRed));
  }
  // The wallpaper mode never looks at the account picture.
  auto wall_only = build("wallpaper", sources_);
  ASSERT_TRUE(wall_only);
  EXPECT_TRUE(av_near(av_at(av_decode(*wall_only), 48, 48), kAvBlue));
}

TEST_F(Avatar, AnonymousAnswersNothingAndStartsNothing) {
  // Both a face and a wallpaper are on offer, so an empty answer can only come from the mode.
  av_solid_png(home_ / ".face", kAvRed);
  av_gsettings(av_uri(home_ / ".face"));
  EXPECT_FALSE(build("anonymous", sources_));
  // Called without the fixture's sources as well, since the anonymous mode has to answer before a
  // source matters.
  EXPECT_FALSE(build("anonymous"));
  EXPECT_FALSE(av_gsettings_ran());
  EXPECT_TRUE(av_temp_files().empty());
}

TEST_F(Avatar, ANoisyPhotographComesBackAsJpeg) {
  // A fixed seed makes the noise the same on each run. The lambda captures the generator by
  // reference, so its state moves on from pixel to pixel.
  std::mt19937 gen(7);
  av_write_png(home_ / ".face", 448, 448, av_pixels(448, 448, [&](auto, auto) {
                 return AvRgb{static_cast<std::uint8_t>(gen()), static_cast<std::uint8_t>(gen()),
                              static_cast<std::uint8_t>(gen())};
               }));
  auto bytes = build("user", sources_);
  ASSERT_TRUE(bytes);
  // Noise hardly compresses without loss, so this picture takes the JPEG route, while the smooth
  // gradient of the earlier test stays PNG.
  EXPECT_TRUE(av_is_jpeg(*bytes));
  EXPECT_LE(bytes->size(), kMaxAvatarBytes);
  const auto img = av_decode(*bytes);
  EXPECT_EQ(img.width, kAvatarSide);
  EXPECT_EQ(img.height, kAvatarSide);
}

TEST_F(Avatar, AWallpaperOurDecodersCannotReadGoesThroughFfmpeg) {
  if (!av_ffmpeg_here()) GTEST_SKIP() << "ffmpeg is not installed at " << sources_.ffmpeg;
  const auto wall = dir_ / "wall.bmp";
  // The centre square of 320 x 200 starts at (320 - 200) / 2 = 60 and ends before 260, just the
  // green columns.
  av_write_bmp(wall, 320, 200, av_pixels(320, 200, [](std::uint32_t x, std::uint32_t) {
                 return x >= 60 && x < 260 ? kAvGreen : kAvRed;
               }));
  // Shows that the built-in decoders refuse the file, so the avatar below must have come through
  // ffmpeg.
  EXPECT_FALSE(load_image(wall));
  av_gsettings(av_uri(wall));
  auto bytes = build("wallpaper", sources_);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(av_is_jpeg(*bytes));
  EXPECT_LE(bytes->size(), kMaxAvatarBytes);
  EXPECT_TRUE(data_url(*bytes).starts_with("data:image/jpeg;base64,"));
  const auto img = av_decode(*bytes);
  EXPECT_EQ(img.width, kAvatarSide);
  EXPECT_TRUE(av_near(av_at(img, 48, 48), kAvGreen));
  // Whatever the conversion put into the private folder has to be gone once build returns.
  EXPECT_TRUE(av_temp_files().empty());
}

TEST_F(Avatar, NoSourceAtAllGivesNothingAndLeavesNoTemporaryFile) {
  av_gsettings("''", "'not a uri'");
  EXPECT_FALSE(build("user", sources_));
  // The user mode did get as far as asking for a wallpaper, so the empty answer comes after the
  // whole search.
  EXPECT_TRUE(av_gsettings_ran());
  EXPECT_TRUE(av_temp_files().empty());
  // A candidate ffmpeg cannot read either.
  put(dir_ / "junk.jpg", "junk");
  av_gsettings(av_uri(dir_ / "junk.jpg"));
  // Listing candidates does not look at the contents: the junk file is named here, and only the
  // build fails on it.
  EXPECT_EQ(wallpaper_candidates(sources_), std::vector<stdfs::path>{dir_ / "junk.jpg"});
  EXPECT_FALSE(build("wallpaper", sources_));
  EXPECT_TRUE(av_temp_files().empty());
}

TEST_F(Avatar, CandidatesAreRegularFilesNamedByFileUris) {
  const auto a = dir_ / "a b.png";
  const auto b = dir_ / "b%.png";
  // One byte of text is enough, because candidates are not decoded at this stage.
  put(a, "x");
  put(b, "x");
  struct Case {
    std::string light, dark;
    std::vector<stdfs::path> expected;
  };
  // The light URI comes before the dark one, and two that name the same file give one entry.
  // Accepted are an empty host and localhost. Dropped are a missing file, a folder, another
  // scheme, a cut-off escape (%2), a plain path without a scheme and an encoded zero byte (%00).
  // The name b%.png has to be written as b%25.png.
  const std::vector<Case> cases = {
      {"'file://" + dir_.string() + "/a%20b.png'", "'file://" + dir_.string() + "/b%25.png'", {a, b}},
      {"'file://" + dir_.string() + "/a%20b.png'", "'file://" + dir_.string() + "/a%20b.png'", {a}},
      {"'file://localhost" + dir_.string() + "/a%20b.png'", "''", {a}},
      {"'file://" + dir_.string() + "/missing.png'", "'file://" + dir_.string() + "'", {}},  // a folder
      {"'https://example.com/a.png'", "'file://" + dir_.string() + "/a%2'", {}},
      {"'" + a.string() + "'", "'file://" + dir_.string() + "/a%00b.png'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.light + " " + c.dark);
    av_gsettings(c.light, c.dark);
    EXPECT_EQ(wallpaper_candidates(sources_), c.expected);
  }
  // With no gsettings command to ask, the list is empty and the call does not fail.
  sources_.gsettings.clear();
  EXPECT_TRUE(wallpaper_candidates(sources_).empty());
}

TEST_F(Avatar, AHostileHeaderAllocatesNothingAndIsPassedOver) {
  // A PNG that claims 100000 × 100000 pixels: refused from its header.
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
               0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 6, 0, 0, 0, 0, 0, 0, 0};
  // Width and height are the big-endian bytes 00 01 86 A0: 65536 + 34304 + 160 = 100000. Decoded
  // to four bytes a pixel that would be 40 billion bytes.
  put(home_ / ".face", std::string(png.begin(), png.end()));
  EXPECT_FALSE(load_image(home_ / ".face"));
  // The refused .face must not end the search, so the next source in order still supplies the
  // picture.
  av_solid_png(home_ / ".face.icon", kAvGreen);
  auto picture = account_picture(sources_);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(av_near(av_at(*picture, 1, 1), kAvGreen));
}

TEST_F(Avatar, AJpegWallpaperOfAnyShapeIsSquaredByTheBuiltInPath) {
  struct Case {
    std::uint32_t w, h;
  };
  // The shapes cover enlarging a single pixel, a wide strip whose centre square is 3 x 3, a tall
  // strip cropped the other way, and a picture that already has the target size.
  for (const Case c : {Case{1, 1}, Case{97, 3}, Case{3, 500}, Case{96, 96}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    av_write_jpeg(dir_ / "w.jpg", c.w, c.h, av_pixels(c.w, c.h, [](auto, auto) { return kAvGreen; }));
    auto picture = load_image(dir_ / "w.jpg");
    ASSERT_TRUE(picture);
    auto bytes = encode_avatar(*picture);
    ASSERT_TRUE(bytes);
    const auto img = av_decode(*bytes);
    EXPECT_EQ(img.width, kAvatarSide);
    EXPECT_EQ(img.height, kAvatarSide);
    EXPECT_TRUE(av_near(av_at(img, 48, 48), kAvGreen));
  }
  // An image without pixels has no centre square and gives no bytes.
  EXPECT_FALSE(encode_avatar(image::DecodedImage{}));
}

namespace wire = core::service::wire;

// What reaches a session's data queue within the limit; none when nothing came.
std::optional<wire::DataMsg> av_next(core::runtime::Receiver<wire::DataMsg>& rx) {
  // Polls a queue filled by another thread. The steady clock keeps the limit independent of
  // changes to the system time, and a message is returned as soon as it is there.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (auto m = rx.try_receive()) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST_F(Avatar, TheOwnPictureIsQueuedAsAvatarWithTheBuiltBytes) {
  av_solid_png(home_ / ".face", kAvGreen, 200);
  const auto expected = build("user", sources_);
  ASSERT_TRUE(expected);
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(4);
  send_own_picture("user", tx, sources_);
  auto got = av_next(rx);
  ASSERT_TRUE(got);
  const auto* avatar = std::get_if<wire::Avatar>(&*got);
  ASSERT_TRUE(avatar);
  // Equality of the bytes, not just of the look, means that building twice from the same file must
  // give identical output.
  EXPECT_EQ(avatar->value, *expected);
  EXPECT_EQ(own_picture_data_url("user", sources_), data_url(*expected));
}

TEST_F(Avatar, AFullOrClosedQueueDropsThePictureAndAnonymousQueuesNothing) {
  av_solid_png(home_ / ".face", kAvGreen, 200);
  {
    // Room for one message only, which the next line uses up, so the picture finds the queue full.
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(1);
    ASSERT_EQ(tx.try_send(wire::DataMsg{wire::PeerName{"first"}}), core::runtime::TrySend::Sent);
    send_own_picture("user", tx, sources_);
    // The picture of a 200-pixel face takes milliseconds; a job that waited
    // for room would put it in once the first message is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto first = rx.try_receive();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<wire::PeerName>(*first));
    // Taking the first message made room; this pause gives a job that was still waiting the time
    // to use it before the queue is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(rx.try_receive());
  }
  {
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(4);
    rx = {};  // closed: the picture is dropped and nothing fails
    send_own_picture("user", tx, sources_);
  }
  av_gsettings(av_uri(home_ / ".face"));
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(4);
  send_own_picture("anonymous", tx, sources_);
  // An absence cannot be polled for, so the test allows a fixed time in which a wrongly queued
  // picture would turn up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(rx.try_receive());
  EXPECT_FALSE(own_picture_data_url("anonymous", sources_));
  EXPECT_FALSE(av_gsettings_ran());
}

// Runs the self_avatar command through a real dispatcher over the same sources. The base SetUp has
// to come first because it fills sources_, which the registration takes.
class AvatarCommand : public Avatar {
 protected:
  void SetUp() override {
    Avatar::SetUp();
    st_ = state::AppState::create();
    auto registry = std::make_shared<commands::Registry>();
    register_commands(*registry, sources_);
    dispatcher_.emplace(registry, core::runtime::executor(runtime_), &runtime_);
  }
  // Stops the runtime while the state, the dispatcher and the temporary folder still exist, so no
  // job outlives what it uses.
  void TearDown() override { runtime_.shutdown(); }
  app::testing::CommandReply av_call(const std::string& mode) {
    // The command gets empty arguments; the mode reaches it through the stored settings, so they
    // are changed before the dispatch.
    st_->settings->with([&](core::config::Config& c) { c.avatar_mode = mode; });
    auto reply = app::testing::dispatch_command(*dispatcher_, "self_avatar", "{}", st_,
                                                std::make_shared<commands::Application>());
    // A missing reply becomes a failed one after 20 seconds, so a test fails on ok and does not
    // hang.
    return app::testing::reply_within(reply, std::chrono::seconds(20))
        .value_or(app::testing::CommandReply{false, "unanswered"});
  }

  std::shared_ptr<state::AppState> st_;
  core::runtime::Runtime runtime_{2, 1};
  std::optional<commands::Dispatcher> dispatcher_;
};

TEST_F(AvatarCommand, AnswersTheDataUrlAsAJsonStringOrNull) {
  auto none = av_call("user");
  EXPECT_TRUE(none.ok);
  // Having no picture is a successful answer of null, not an error.
  EXPECT_EQ(none.json, "null");
  av_solid_png(home_ / ".face", kAvGreen, 200);
  const auto bytes = build("user", sources_);
  ASSERT_TRUE(bytes);
  auto picture = av_call("user");
  EXPECT_TRUE(picture.ok);
  // The expected text goes through the same JSON writer, so quoting and escaping match without
  // being spelled out here.
  EXPECT_EQ(picture.json, core::json::Value(data_url(*bytes)).to_text());
  av_gsettings(av_uri(home_ / ".face"));
  auto anonymous = av_call("anonymous");
  EXPECT_TRUE(anonymous.ok);
  EXPECT_EQ(anonymous.json, "null");
  EXPECT_FALSE(av_gsettings_ran());
}

}  // namespace
}  // namespace kestrune::app::avatar
