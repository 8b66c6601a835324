// The encoder on the machine's real encoders, with ffmpeg and ffprobe as the
// independent readers: RTP decoded from an SDP file, key pictures and their
// parameter sets in the dump, AV1 temporal units, colours after the round
// trip, refused sizes, bitrate changes. Hardware encoders run where the
// library opens them and are skipped with the reason otherwise.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <sstream>

#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"
#include "kestrune-capture/encode/dump_bitstream.hpp"
#include "kestrune-capture/encode/nvenc_encoder.hpp"
#include "kestrune-capture/rtp/nal_units.hpp"
#include "platform/encoder.hpp"
#include "platform/encoder_devices.hpp"
#include "platform/thread.hpp"

namespace kestrune::capture::encode {
namespace {

namespace pe = platform::encoder;
using namespace std::chrono_literals;
using kestrune::testing::read_file;
using kestrune::testing::run_shell;
using kestrune::testing::shell_quote;

// One picture is 640 x 360 x 4 = 921600 bytes in host memory. At 30 frames a second, picture 29 is
// the last one of the first second, which the key picture checks below depend on.
constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;
constexpr std::uint32_t kFps = 30;

// The name selects the encoder in the runtime and must match what backend_name() reports later.
// The hardware flag decides what a failed open means: a skip for hardware, a test failure for
// software.
struct Backend {
  const char* name;
  VideoCodec codec;
  bool hardware;
};

// Works only while a test is running, because GoogleTest returns null for the current test outside
// one. For a parameterised test the name ends in a slash and the backend's name.
std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A moving picture: a gradient that scrolls and a white square crossing it.
void paint(Bytes& image, std::uint64_t frame) {
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = image.data() + (std::size_t{y} * kWidth + x) * 4;
      // The left edge moves 8 pixels a frame and wraps at 640 - 64 = 576, so the square never
      // leaves the picture: frame 71 puts it at columns 568 to 631, frame 72 back at column 0.
      const bool square = x >= frame * 8 % (kWidth - 64) && x < frame * 8 % (kWidth - 64) + 64 && y >= 100 && y < 164;
      // The cast keeps the sum modulo 256, which makes the gradient repeat: x = 200, y = 100 in
      // frame 0 gives 300, stored as 44. The term in the frame number shifts it by 5 each picture.
      const auto v = static_cast<std::uint8_t>(x + y + frame * 5);
      // Bytes are in blue, green, red, alpha order, the same order the colour test fills in.
      p[0] = square ? 255 : v;
      p[1] = square ? 255 : static_cast<std::uint8_t>(255 - v);
      p[2] = square ? 255 : static_cast<std::uint8_t>(y * 255 / kHeight);
      p[3] = 255;
    }
  }
}

// `count` frames of the moving picture, a key picture asked for at `force_at`.
void encode_pattern(NvencEncoder& e, std::uint64_t count, std::uint64_t force_at) {
  // An ASSERT in a helper leaves only the helper, so callers wrap this in ASSERT_NO_FATAL_FAILURE
  // when they must stop too. A force_at at or beyond count asks for no key picture, as in the
  // calls that pass 99.
  Bytes image(std::size_t{kWidth} * kHeight * 4);
  pe::ImageTexture frame;
  for (std::uint64_t i = 0; i < count; ++i) {
    paint(image, i);
    frame.set(image, kWidth, kHeight);
    // The request is made before the submit of the same picture, so it is picture i itself that is
    // expected to become the key picture, not the next one.
    if (i == force_at) e.set_force_idr(true);
    ASSERT_TRUE(e.submit(frame, i).ok()) << i;
  }
  // Callers read the dump as soon as this returns, so the encoder is ended first. After a failed
  // submit this line is not reached, and the encoder is left to its owner.
  e.close();
}

// The encoder gets a raw pointer to the runtime and callbacks that hold this object's address. An
// EncodeRun must therefore be declared before the encoder it builds, outlive it, and stay where it
// is in memory.
struct EncodeRun {
  std::unique_ptr<pe::EncodeRuntime> runtime;
  std::map<std::string, std::string> env;
  std::string dir;
  std::string dump;

  // The runtime is given a list of one name, so no other encoder can quietly stand in for the one
  // under test.
  explicit EncodeRun(const Backend& b) : runtime(pe::libav_encode_runtime({b.name})) {
    dir = kestrune::testing::scratch_dir(std::string("libav-") + test_name() + "-" + b.name);
    dump = dir + "/dump";
    // Naming the dump path in this map is what gives the tests a bitstream file to read back.
    env[std::string(kDumpBitstreamEnv)] = dump;
  }

  // Read when build() fills in the parameters, so it has to be set before that call.
  bool intra_refresh = false;

  std::vector<std::string>* debug = nullptr;  // the encoder's debug lines, when wanted

  // Source and encode size are the same here, so no test in this file scales. Tests that read only
  // the dump pass port 9 and never look at the RTP that is sent.
  Result<std::unique_ptr<NvencEncoder>, std::string> build(const Backend& b, std::uint16_t port, std::uint32_t w = kWidth,
                                                           std::uint32_t h = kHeight, std::uint32_t kbps = 3000,
                                                           bool low_latency = true) {
    EncoderParams p;
    p.intra_refresh = intra_refresh;
    p.dest = "rtp://127.0.0.1:" + std::to_string(port);
    p.width = p.source_width = w;
    p.height = p.source_height = h;
    p.fps = kFps;
    p.bitrate_kbps = kbps;
    p.low_latency = low_latency;
    p.codec = b.codec;
    EncoderDeps deps;
    deps.runtime = runtime.get();
    // Lookups are answered from the map alone. A variable exported in the shell that runs the
    // tests, such as a key picture interval, is reported as unset and cannot change the result.
    deps.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // The pointer is looked at for each line, not when the encoder is built, and lines are dropped
    // while it is null. The vector it points to must outlive the encoder.
    deps.debug_log = [this](std::string_view line) {
      if (debug) debug->emplace_back(line);
    };
    return NvencEncoder::create(p, pe::host_memory_device(), deps);
  }
};

// Builds or skips: a software encoder must open; a hardware one is skipped
// with the reason when the machine has none or the library cannot open it.
#define BUILD_OR_SKIP(var, run, backend, port)                                        \
  if (auto why = pe::backend_unavailable((backend).name)) {                           \
    GTEST_SKIP() << (backend).name << ": " << *why;                                   \
  }                                                                                   \
  auto var##_built = (run).build((backend), (port));                                  \
  if (!var##_built && (backend).hardware) {                                           \
    GTEST_SKIP() << (backend).name << " does not open here: " << var##_built.error(); \
  }                                                                                   \
  ASSERT_TRUE(var##_built.ok()) << var##_built.error();                               \
  NvencEncoder& var = **var##_built;                                                  \
  ASSERT_EQ(var.backend_name(), (backend).name)

// Blank lines are dropped, so they never count as frames in probe_keys. A last line without a
// newline is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The indexes of the key frames ffprobe reads in a dump, and the frame count.
std::pair<std::vector<int>, int> probe_keys(const std::string& file, const char* format_args, const std::string& dir) {
  // The index of a key picture is its line number in ffprobe's output. With lines starting 1, 0,
  // 0, 1 the result is the keys {0, 3} and a count of 4. The checks are EXPECTs because ASSERT
  // cannot be used in a function that returns a value; a failed probe is recorded and the function
  // still returns what it could read.
  const std::string out = dir + "/frames.csv";
  // The format arguments go in unquoted because they may be several words, or none; only the paths
  // are quoted.
  EXPECT_EQ(run_shell("timeout 60 ffprobe -v error " + std::string(format_args) +
                      " -show_entries frame=key_frame,width,height -of csv=p=0 " + shell_quote(file) + " >" +
                      shell_quote(out) + " 2>" + shell_quote(dir + "/probe.log")),
            0)
      << read_file(dir + "/probe.log");
  std::vector<int> keys;
  int n = 0;
  for (const std::string& l : lines_of(read_file(out))) {
    // "1,640,360" (ffprobe's field order for frames: key_frame, width, height).
    if (l.rfind("1,", 0) == 0) keys.push_back(n);
    EXPECT_NE(l.find(std::to_string(kWidth) + "," + std::to_string(kHeight)), std::string::npos) << l;
    ++n;
  }
  return {keys, n};
}

class LibavEncode : public ::testing::TestWithParam<Backend> {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies can use both programs without
  // asking again.
  void SetUp() override {
    if (!kestrune::testing::have_program("ffmpeg") || !kestrune::testing::have_program("ffprobe")) {
      GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    }
  }
};

TEST_P(LibavEncode, RtpDecodesToEveryFrameAtItsSize) {
  const Backend b = GetParam();
  EncodeRun run(b);
  const std::uint16_t port = kestrune::testing::free_rtp_port();
  // Port 0 stands for no free port found; the test cannot go on with it, since the SDP file needs
  // a real number.
  ASSERT_NE(port, 0);
  const std::string sdp = run.dir + "/stream.sdp";
  // The SDP names payload type 96 and a 90 kHz clock but carries no parameter sets. The reader can
  // decode only if the encoder sends them in the RTP stream itself.
  kestrune::testing::write_file(sdp, "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=kestrune\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                         std::to_string(port) + " RTP/AVP 96\na=rtpmap:96 " +
                                         (b.codec == VideoCodec::H264 ? "H264" : "H265") +
                                         "/90000\na=fmtp:96 packetization-mode=1\n");
  const std::string yuv = run.dir + "/frames.yuv";
  // Declared outside the block so that it outlives the encoder, and after the strings its task
  // refers to, so they outlive it. A future from std::async waits in its destructor, so an early
  // return below still waits for ffmpeg, which the timeout command limits to 60 seconds.
  std::future<int> receiver;
  {
    // The encoder is built before the reader starts, and the reader waits 5 s
    // for a datagram: a slow encoder start or a stalled encode (libx265 on a
    // loaded machine) is no end of stream. Some ffmpeg builds never take a
    // silent input for its end, so the reader stops at the sixtieth picture,
    // decoding on one thread so that no picture waits in its pipeline.
    BUILD_OR_SKIP(e, run, b, port);
    // The passthrough mode keeps ffmpeg from repeating or dropping pictures to even out the rate.
    // Without it the size of the output would not show how many pictures arrived.
    receiver = std::async(std::launch::async, [&] {
      return run_shell("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -protocol_whitelist file,udp,rtp "
                       "-listen_timeout 5 -buffer_size 4194304 -threads 1 -i " +
                       shell_quote(sdp) + " -frames:v 60 -fps_mode passthrough -pix_fmt yuv420p -f rawvideo " + shell_quote(yuv) +
                       " 2>" + shell_quote(run.dir + "/decode.log"));
    });
    // A datagram sent before the port is bound is lost, and with it part of the first key picture
    // that all later pictures depend on. The port is polled every 20 ms for up to 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!kestrune::testing::udp_port_bound(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(kestrune::testing::udp_port_bound(port)) << "ffmpeg did not start listening";
    Bytes image(std::size_t{kWidth} * kHeight * 4);
    pe::ImageTexture frame;
    // Each picture waits for a point counted from this start, not for a fixed pause, so encoding
    // time does not add up. Picture 0 ends its wait after about 33 ms and picture 59 after about 2
    // seconds.
    const platform::MonoTime start = platform::system_clock().now();
    for (std::uint64_t i = 0; i < 60; ++i) {
      paint(image, i);
      frame.set(image, kWidth, kHeight);
      ASSERT_TRUE(e.submit(frame, i).ok());
      // Frames at their rate, as a capture gives them, so the paced sender keeps up.
      platform::sleep_until(start + std::chrono::nanoseconds(1'000'000'000 / kFps) * static_cast<std::int64_t>(i + 1));
    }
  }
  // The encoder's scope has ended by now, so nothing more is sent while the reader finishes. Its
  // exit status is not examined; the number of decoded bytes decides.
  receiver.wait();
  // A yuv420p picture has a full luma plane and two chroma planes of a quarter size each: 640 x
  // 360 x 3 / 2 = 345600 bytes. Sixty of them make 20736000.
  const std::size_t frame_bytes = std::size_t{kWidth} * kHeight * 3 / 2;
  EXPECT_EQ(read_file(yuv).size(), 60 * frame_bytes) << read_file(run.dir + "/decode.log");
}

TEST_P(LibavEncode, KeyPicturesInTheFirstSecondAndOnRequestCarryTheirParameterSets) {
  const Backend b = GetParam();
  EncodeRun run(b);
  BUILD_OR_SKIP(e, run, b, 9);
  ASSERT_NO_FATAL_FAILURE(encode_pattern(e, 45, 37));
  const auto [keys, count] = probe_keys(run.dump, "", run.dir);
  EXPECT_EQ(count, 45);
  // Within the first 30 pictures a key comes every 7. Picture 35 would be next but lies past the
  // first second, so it is not one. 37 is not a multiple of 7 and can only come from the request.
  EXPECT_EQ(keys, (std::vector<int>{0, 7, 14, 21, 28, 37}));

  // Each IDR picture is preceded by its parameter sets.
  const std::string stream = read_file(run.dump);
  const Bytes bytes(stream.begin(), stream.end());
  const bool h264 = b.codec == VideoCodec::H264;
  std::set<int> seen;
  int idr = 0;
  // True means that the unit before was not a slice, whatever the name suggests. It starts true so
  // that a stream opening with a slice still counts as the start of a picture.
  bool vcl_before = true;
  const rtp::NalUnits units = rtp::split_annexb(bytes);
  for (std::size_t n = 0; n < units.size(); ++n) {
    const std::uint8_t h = bytes[units[n].start];
    // H.264 keeps the type in the low five bits, HEVC in the six bits after the first. Byte 0x67
    // gives 7, an H.264 sequence parameter set; byte 0x40 gives 32, an HEVC video parameter set.
    const int type = h264 ? (h & 0x1F) : ((h >> 1) & 0x3F);
    // HEVC has two IDR types, 19 and 20, which differ in whether leading pictures may follow.
    // Either one is accepted.
    const bool is_idr = h264 ? type == 5 : (type == 19 || type == 20);
    const bool is_vcl = h264 ? (type >= 1 && type <= 5) : type < 32;
    // Only the first slice after a non-slice unit starts a picture, so a picture cut into several
    // slices is checked once. An IDR picture that follows a slice directly is not counted, which
    // shows up in the total of six at the end.
    if (is_vcl && vcl_before) {
      if (is_idr) {
        // H.264 needs its sequence and picture parameter sets (7 and 8); HEVC also needs the video
        // parameter set (32, 33 and 34). Other units in between, such as SEI, do no harm because
        // only inclusion is tested.
        const std::set<int> wanted = h264 ? std::set<int>{7, 8} : std::set<int>{32, 33, 34};
        EXPECT_TRUE(std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end())) << "IDR picture " << idr;
        ++idr;
      }
      // Cleared at every picture, key or not, so sets sent ahead of an earlier picture cannot
      // satisfy a later IDR picture.
      seen.clear();
    }
    vcl_before = !is_vcl;
    if (!is_vcl) seen.insert(type);
  }
  // Six is the length of the key list above: five in the first second and the requested one. It
  // ties the NAL unit walk to what ffprobe reported.
  EXPECT_EQ(idr, 6);
}

TEST_P(LibavEncode, IntraRefreshHasKeyPicturesOnlyInTheFirstSecondAndOnRequest) {
  const Backend b = GetParam();
  EncodeRun run(b);
  run.intra_refresh = true;
  BUILD_OR_SKIP(e, run, b, 9);
  ASSERT_NO_FATAL_FAILURE(encode_pattern(e, 100, 90));
  const auto [keys, count] = probe_keys(run.dump, "", run.dir);
  EXPECT_EQ(count, 100);
  // The run goes on for 62 pictures after 28 to show that intra refresh brings no key picture of
  // its own. 90 lies between 84 and 91, so it is no multiple of 7 and stems from the request.
  EXPECT_EQ(keys, (std::vector<int>{0, 7, 14, 21, 28, 90}));
}

TEST_P(LibavEncode, PureColoursComeBackWithinEight) {
  const Backend b = GetParam();
  EncodeRun run(b);
  BUILD_OR_SKIP(e, run, b, 9);
  struct Colour {
    std::uint8_t r, g, b;
  };
  const Colour colours[] = {{255, 0, 0}, {255, 255, 255}, {128, 128, 128}, {0, 0, 255}};
  Bytes image(std::size_t{kWidth} * kHeight * 4);
  pe::ImageTexture frame;
  std::uint64_t index = 0;
  for (const Colour& c : colours) {
    for (std::size_t i = 0; i < image.size(); i += 4) {
      image[i] = c.b;
      image[i + 1] = c.g;
      image[i + 2] = c.r;
      image[i + 3] = 255;
    }
    frame.set(image, kWidth, kHeight);
    // A few pictures of each, so the rate control settles on it.
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(e.submit(frame, index++).ok());
  }
  e.close();
  const std::string rgb = run.dir + "/frames.rgb";
  // Unlike the RTP test this one needs ffmpeg to succeed, because the pixels are indexed next.
  ASSERT_EQ(run_shell("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -i " + shell_quote(run.dump) +
                      " -fps_mode passthrough -pix_fmt rgb24 -f rawvideo " + shell_quote(rgb) + " 2>" +
                      shell_quote(run.dir + "/decode.log")),
            0)
      << read_file(run.dir + "/decode.log");
  const std::string pixels = read_file(rgb);
  const std::size_t frame_bytes = std::size_t{kWidth} * kHeight * 3;
  // Four colours of 8 pictures each. The exact size is asserted before any indexing, since a
  // missing picture would shift every later offset or run past the end.
  ASSERT_EQ(pixels.size(), 32 * frame_bytes);
  for (std::size_t i = 0; i < std::size(colours); ++i) {
    // Takes the centre pixel of the last of each colour's 8 pictures: for colour 1 that is picture
    // 15. Within a picture the offset is (180 x 640 + 320) x 3 = 346560 bytes.
    const std::size_t at = (i * 8 + 7) * frame_bytes + (std::size_t{kHeight / 2} * kWidth + kWidth / 2) * 3;
    // A char may be signed, so the value passes through an unsigned byte first; otherwise 255
    // would read as -1 and fail the comparison.
    const auto got = [&](int k) { return static_cast<int>(static_cast<std::uint8_t>(pixels[at + k])); };
    // The picture goes through a conversion to subsampled YUV and back as well as lossy coding, so
    // an exact match cannot be expected.
    EXPECT_NEAR(got(0), colours[i].r, 8) << "colour " << i;
    EXPECT_NEAR(got(1), colours[i].g, 8) << "colour " << i;
    EXPECT_NEAR(got(2), colours[i].b, 8) << "colour " << i;
  }
}

TEST_P(LibavEncode, BitrateChangesTakeEffectInPlaceOrByANewKeyPicture) {
  const Backend b = GetParam();
  EncodeRun run(b);
  BUILD_OR_SKIP(e, run, b, 9);
  // A fixed seed gives the same pictures in every run. Noise hardly compresses and nothing carries
  // over between pictures, so the sizes follow the rate control and not the content.
  std::mt19937 noise(7);
  Bytes image(std::size_t{kWidth} * kHeight * 4);
  pe::ImageTexture frame;
  std::vector<std::size_t> sizes;
  for (std::uint64_t i = 0; i < 80; ++i) {
    for (auto& v : image) v = static_cast<std::uint8_t>(noise());
    frame.set(image, kWidth, kHeight);
    if (i == 40) {
      ASSERT_TRUE(e.reconfigure_bitrate(300).ok());
      EXPECT_EQ(e.bitrate_cell()->load(), 300u);
    }
    // The dump does not exist before the first picture, which counts as size 0. Measuring around
    // each submit relies on the picture being in the file when submit returns; without a file by
    // then, the second file_size would throw.
    const auto before = std::filesystem::exists(run.dump) ? std::filesystem::file_size(run.dump) : 0;
    ASSERT_TRUE(e.submit(frame, i).ok());
    sizes.push_back(static_cast<std::size_t>(std::filesystem::file_size(run.dump) - before));
  }
  e.close();
  const auto [keys, count] = probe_keys(run.dump, "", run.dir);
  EXPECT_EQ(count, 80);
  // libx264 and the NVENC encoders change rate without a new key picture. The others are expected
  // to restart with one exactly at picture 40, the first encoded at the new rate.
  const bool in_place = std::string(b.name) == "libx264" || std::string(b.name).find("nvenc") != std::string::npos;
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 40), in_place ? 0 : 1) << "key pictures at 40 and after";
  std::size_t high = 0, low = 0;
  // Compares the ten pictures before the change with ten that start 30 pictures after it, which
  // leaves the rate control a second to settle. At 30 pictures a second 3000 kbit/s is about 12500
  // bytes a picture and 300 kbit/s about 1250; the check asks for a drop to under a third, not a
  // tenth.
  for (int i = 30; i < 40; ++i) high += sizes[i];
  for (int i = 70; i < 80; ++i) low += sizes[i];
  EXPECT_LT(low * 3, high) << "3000 kbit/s, then 300";
}

// The backend's name becomes the end of the test's name. GoogleTest accepts only letters, digits
// and underscores there, and each name once.
INSTANTIATE_TEST_SUITE_P(Backends, LibavEncode,
                         ::testing::Values(Backend{"libx264", VideoCodec::H264, false},
                                           Backend{"libx265", VideoCodec::Hevc, false},
                                           Backend{"h264_nvenc", VideoCodec::H264, true},
                                           Backend{"hevc_nvenc", VideoCodec::Hevc, true},
                                           Backend{"h264_vaapi", VideoCodec::H264, true},
                                           Backend{"hevc_vaapi", VideoCodec::Hevc, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Kept apart from LibavEncode because these tests need no ffmpeg and the dump must be read as an
// OBU stream. The body checks for ffprobe itself.
class LibavAv1 : public ::testing::TestWithParam<Backend> {};

TEST_P(LibavAv1, TemporalUnitsOfEveryPictureWithKeyPicturesWhereAsked) {
  if (!kestrune::testing::have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  const Backend b = GetParam();
  EncodeRun run(b);
  BUILD_OR_SKIP(e, run, b, 9);
  ASSERT_NO_FATAL_FAILURE(encode_pattern(e, 45, 37));
  // The raw dump is announced as OBU data, so ffprobe does not have to guess its format from the
  // content.
  const auto [keys, count] = probe_keys(run.dump, "-f obu", run.dir);
  EXPECT_EQ(count, 45);
  EXPECT_EQ(keys, (std::vector<int>{0, 7, 14, 21, 28, 37}));
}

INSTANTIATE_TEST_SUITE_P(Backends, LibavAv1,
                         ::testing::Values(Backend{"libsvtav1", VideoCodec::Av1, false},
                                           Backend{"av1_nvenc", VideoCodec::Av1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LibavLifecycle, AnEncoderEndsWithoutPicturesAndTakesABitrateBeforeTheFirst) {
  for (const Backend b : {Backend{"libx264", VideoCodec::H264, false}, Backend{"libx265", VideoCodec::Hevc, false},
                          Backend{"libsvtav1", VideoCodec::Av1, false}}) {
    SCOPED_TRACE(b.name);
    // A skip returns from the whole test, so the backends after this one in the list are not tried
    // either.
    if (auto why = pe::backend_unavailable(b.name)) GTEST_SKIP() << b.name << ": " << *why;
    EncodeRun run(b);
    {
      // Closing an encoder that never saw a picture must neither hang nor fail. The block destroys
      // it before the same run, with its runtime and dump path, builds the next one.
      auto e = run.build(b, 9);
      ASSERT_TRUE(e.ok()) << e.error();
      (*e)->close();
    }
    auto e = run.build(b, 9);
    ASSERT_TRUE(e.ok()) << e.error();
    // For encoders that change rate by reopening, this is the case with nothing encoded yet. The
    // key list below shows that it adds no extra picture or key.
    ASSERT_TRUE((*e)->reconfigure_bitrate(1500).ok());
    ASSERT_NO_FATAL_FAILURE(encode_pattern(**e, 3, 99));
    const auto [keys, count] = probe_keys(run.dump, b.codec == VideoCodec::Av1 ? "-f obu" : "", run.dir);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(keys, std::vector<int>{0});
  }
}

TEST(LibavRefusal, ASizeTheLibraryRefusesFailsTheBuildWithItsText) {
  for (const Backend b : {Backend{"libx265", VideoCodec::Hevc, false}, Backend{"libsvtav1", VideoCodec::Av1, false}}) {
    if (auto why = pe::backend_unavailable(b.name)) GTEST_SKIP() << b.name << ": " << *why;
    EncodeRun run(b);
    // 2 x 2 is the smallest size the geometry rules can produce, so it passes unchanged through
    // the rounding and it is the library that refuses it.
    auto e = run.build(b, 9, 2, 2);
    ASSERT_FALSE(e.ok()) << b.name;
    // Only the beginning is compared. What follows is the library's own text, which may differ
    // between builds, while the prefix shows the failed call and the encoder's name.
    EXPECT_EQ(e.error().rfind("nvEncInitializeEncoder: nvenc status 12 (avcodec_open2(" + std::string(b.name) + "): ", 0),
              0u)
        << e.error();
  }
}

// The fastest software H.264 (ultrafast) signals the High profile it is
// set to: the 8x8 transform that preset turns off is turned back on.
TEST(LibavProfile, SoftwareH264SignalsHighAtEveryPreset) {
  if (!kestrune::testing::have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  const Backend b{"libx264", VideoCodec::H264, false};
  if (auto why = pe::backend_unavailable(b.name)) GTEST_SKIP() << b.name << ": " << *why;
  // The flag selects the preset, so both settings are run to cover the fastest one and the slower
  // one.
  for (const bool low_latency : {true, false}) {
    SCOPED_TRACE(low_latency ? "fastest" : "other");
    EncodeRun run(b);
    auto e = run.build(b, 9, kWidth, kHeight, 3000, low_latency);
    ASSERT_TRUE(e.ok()) << e.error();
    ASSERT_NO_FATAL_FAILURE(encode_pattern(**e, 5, 99));
    const std::string out = run.dir + "/profile.txt";
    ASSERT_EQ(run_shell("timeout 60 ffprobe -v error -show_entries stream=profile -of csv=p=0 " +
                        shell_quote(run.dump) + " >" + shell_quote(out)),
              0);
    // The exact text, newline included, also shows that ffprobe found a single stream.
    EXPECT_EQ(read_file(out), "High\n");
  }
}

// Once the library's log is quieted (as the program's start does), opening,
// reopening and closing the software encoders writes nothing on standard
// error: no encoder banner at every start or bitrate change. The encoder's
// debug line tells the host's memory for what it is: no NVIDIA adapter.
TEST(LibavQuiet, EncodersWriteNothingToStandardErrorAndTheVendorLineIsTrue) {
  pe::quiet_library_log();
  const Backend backends[] = {{"libx264", VideoCodec::H264, false},
                              {"libx265", VideoCodec::Hevc, false},
                              {"libsvtav1", VideoCodec::Av1, false}};
  // Every skip has to happen before standard error is redirected below, since a skip returns at
  // once and would leave the descriptor pointing at the file.
  for (const Backend& b : backends) {
    if (auto why = pe::backend_unavailable(b.name)) GTEST_SKIP() << b.name << ": " << *why;
  }
  const std::string dir = kestrune::testing::scratch_dir("libav-quiet");
  const std::string captured = dir + "/stderr.txt";
  // Flushed first so that text already buffered goes to the real standard error and is not taken
  // for encoder output. The redirection is made on descriptor 2 itself, which also catches what C
  // libraries write directly.
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  std::vector<std::string> debug;
  // Build errors are collected here and checked later. An ASSERT at this point would leave the
  // test before descriptor 2 is restored.
  std::vector<std::string> failures;
  for (const Backend& b : backends) {
    EncodeRun run(b);
    run.debug = &debug;
    for (int round = 0; round < 2; ++round) {
      auto e = run.build(b, 9);
      if (!e) {
        failures.push_back(std::string(b.name) + ": " + e.error());
        continue;
      }
      // Not wrapped in ASSERT_NO_FATAL_FAILURE: a failed submit is recorded by the helper, and
      // this test carries on to the lines that restore standard error.
      encode_pattern(**e, 3, 99);
    }
    auto e = run.build(b, 9);
    if (e) {
      // A bitrate change reopens some of them.
      Bytes image(std::size_t{kWidth} * kHeight * 4);
      pe::ImageTexture frame;
      paint(image, 0);
      frame.set(image, kWidth, kHeight);
      (void)(*e)->submit(frame, 0);
      (void)(*e)->reconfigure_bitrate(1500);
      (void)(*e)->submit(frame, 1);
      (*e)->close();
    }
  }
  // Anything still buffered must reach the captured file before the descriptor is put back, or it
  // would escape the check.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // The message is built only when the check fails, so front() is never called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(read_file(captured), "");
  // Without this, the loops below would pass without having checked a single line.
  ASSERT_FALSE(debug.empty());
  for (const auto& line : debug) {
    if (!line.starts_with("--- Encoder::new")) continue;
    EXPECT_EQ(line, "--- Encoder::new 640x360@30 capture_vendor=0x0000 nvidia=false ---");
  }
  for (const auto& line : debug) EXPECT_EQ(line.find("hybrid"), std::string::npos) << line;
}

TEST(LibavProbe, TheChainListsWhatOpensHere) {
  // These lists are expected to be equal on every machine: encode_backends gives the candidates in
  // order of preference, hardware first. Whether one of them can be used here is for
  // backend_unavailable to say.
  EXPECT_EQ(pe::encode_backends(pe::kCodecH264Guid),
            (std::vector<std::string>{"h264_nvenc", "h264_vaapi", "libx264"}));
  EXPECT_EQ(pe::encode_backends(pe::kCodecAv1Guid), (std::vector<std::string>{"av1_nvenc", "libsvtav1"}));
  EXPECT_EQ(pe::backend_unavailable("mpeg2video"), "not an encoder of this chain");
  // The first of the chain that opens serves; the software encoders open everywhere.
  for (const auto& [codec, software] : {std::pair{pe::kCodecH264Guid, "libx264"}, std::pair{pe::kCodecHevcGuid, "libx265"},
                                        std::pair{pe::kCodecAv1Guid, "libsvtav1"}}) {
    const auto chain = pe::encode_backends(codec);
    // Starts from the software encoder and takes the first name in the chain for which no reason
    // against it is reported.
    std::string expected = software;
    for (const auto& name : chain) {
      if (!pe::backend_unavailable(name)) {
        expected = name;
        break;
      }
    }
    // A hardware encoder that is there but does not open gives way to the next.
    const auto serving = pe::serving_backend(codec);
    ASSERT_TRUE(serving.has_value());
    // The names are compared only when no hardware is reported. A hardware encoder that is
    // reported as present may still fail to open, and then a later one serves, so its name cannot
    // be predicted here.
    if (expected == software) {
      EXPECT_EQ(*serving, software);
    }
  }
  // Placed last so that the checks above have run even where the test ends as skipped. The
  // dereference in the next line depends on this one having ruled out an empty result.
  if (!pe::backend_unavailable("h264_vaapi")) GTEST_SKIP() << "a render node exists here";
  EXPECT_EQ(*pe::backend_unavailable("h264_vaapi"), "no render node /dev/dri/renderD*");
}

}  // namespace
}  // namespace kestrune::capture::encode
