// Real decoding: streams made by ffmpeg, sent as RTP by ffmpeg into our
// receiver and assembler, decoded by MfDecoder on this machine's decoders.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "kestrune-render/decode/mf_decoder.hpp"
#include "support/clips.hpp"

namespace kestrune::render::decode {
namespace {

using testing::ClipPart;

// Runs the same decoding tests for H.264 and HEVC on a clip whose picture size changes midway.
// received_clip has ffmpeg encode the clip and send it as RTP, and keeps the units that arrive.
// Each test then builds its own MfDecoder and feeds it those units whole, mixed with garbage or
// joined in pairs. The cached units are shared between the tests of one process, so a test that
// alters a unit must work on a copy. The oversized picture has a test of its own, for H.264 only.
struct CodecCase {
  VideoCodec codec;
  const char* encoder;
  const char* format;
  const char* extra;
};

const CodecCase kH264{VideoCodec::H264, "libx264", "h264", ""};
// x265 writes a log of its own beside ffmpeg's, so it is given its own level to keep the clip's
// log to errors.
const CodecCase kHevc{VideoCodec::Hevc, "libx265", "hevc", "-x265-params log-level=error"};

// Units 0 to 11 are small and 12 to 21 large. The tests take the index of the second key unit from
// the first part's frame count, so a change here moves it along.
const std::vector<ClipPart> kSwitchingClip = {{640, 360, 12}, {1280, 720, 10}};

// A failure is kept as text and not asserted while the clip is made, so each test that asks for
// the clip can report the same reason.
struct ReceivedClip {
  std::vector<stream::AccessUnit> units;
  std::string failure;  // empty when the clip came through whole
};

// Made and received once per codec for the whole binary.
const ReceivedClip& received_clip(const CodecCase& c) {
  static std::map<std::string, ReceivedClip> made;
  // The entry exists before the work begins, so a clip that failed is remembered too and is not
  // tried again. References into a std::map stay valid when other codecs are added.
  auto [it, fresh] = made.try_emplace(c.format);
  if (!fresh) return it->second;
  ReceivedClip& r = it->second;
  // Each test may run in a process of its own, at the same time as the others.
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // A parameterised test is named like "EveryPictureComesOutInItsSize/h264". Left in, the slash
  // would split the directory name in two.
  std::replace(test.begin(), test.end(), '/', '-');
  const std::string dir = testing::scratch_dir(std::string("decode-") + c.format + "-" + test);
  const testing::Clip clip = testing::make_clip(dir, c.encoder, c.format, kSwitchingClip, c.extra);
  if (clip.path.empty()) {
    r.failure = "ffmpeg could not make the clip: " + clip.log;
    return r;
  }
  auto got = testing::receive_units(
      c.codec, [&](std::uint16_t port, const testing::ArrivedWait&) { return testing::ffmpeg_rtp_send(clip, c.format, port, dir + "/send.log"); },
      static_cast<std::size_t>(clip.frames));
  // The sender's exit is looked at first, because a sender that failed would also explain a wrong
  // number of units.
  if (got.sender_exit != 0) {
    r.failure = "ffmpeg could not send: " + testing::read_file(dir + "/send.log");
  } else if (got.units.size() != static_cast<std::size_t>(clip.frames)) {
    r.failure = "received " + std::to_string(got.units.size()) + " of " + std::to_string(clip.frames) +
                " units: " + got.diag;
  }
  // The units are kept even when the count is wrong. Callers must therefore check failure before
  // they index into them.
  r.units = std::move(got.units);
  return r;
}

// Writes the sizes in output order, as in "640x360 640x360 ", so one string comparison checks
// number, order and size together. The trailing space matches expected_sizes.
std::string sizes_of(const std::vector<DecodedPicture>& pictures) {
  std::string s;
  for (const auto& p : pictures) s += std::to_string(p.width) + "x" + std::to_string(p.height) + " ";
  return s;
}

// Gives one entry per frame of the clip, 22 in all, in the form sizes_of writes.
std::string expected_sizes() {
  std::string s;
  for (const auto& part : kSwitchingClip) {
    for (int i = 0; i < part.frames; ++i) s += std::to_string(part.width) + "x" + std::to_string(part.height) + " ";
  }
  return s;
}

// Every plane is there with rows long enough for its width.
void expect_whole(const DecodedPicture& p) {
  // The loop below indexes the planes by this count, so a wrong one ends the check. An ASSERT here
  // leaves only this helper, and the calling test goes on.
  ASSERT_EQ(p.plane_count, platform::plane_count(p.format));
  for (int i = 0; i < p.plane_count; ++i) {
    const auto& plane = p.planes[static_cast<std::size_t>(i)];
    ASSERT_NE(plane.data, nullptr);
    // Bytes used in one row: for the chroma plane of a 640 wide NV12 picture that is 320 positions
    // of 2 components at 1 byte, 640 bytes. The stride may be larger, since rows can be padded.
    const auto row = static_cast<std::size_t>(plane.width * platform::plane_components(p.format, i) *
                                              platform::bytes_per_sample(p.format));
    EXPECT_GE(plane.stride, row);
    EXPECT_EQ(plane.width, platform::plane_shape(p.format, i, p.width, p.height).width);
  }
}

class RealDecode : public ::testing::TestWithParam<CodecCase> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test of this suite needs the check
    // itself.
    if (!testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_P(RealDecode, EveryPictureComesOutInItsSize) {
  const ReceivedClip& clip = received_clip(GetParam());
  ASSERT_TRUE(clip.failure.empty()) << clip.failure;
  // Declared outside the decoder's scope so that the pictures are read after the decoder is
  // destroyed.
  std::vector<DecodedPicture> pictures;
  {
    // One decoder takes the whole clip, so the change to 1280x720 at unit 12 has to be followed
    // without building another.
    auto d = MfDecoder::create(process_device(), GetParam().codec, 1920, 1080, 60, true);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    for (const auto& unit : clip.units) {
      auto got = d->decode(unit);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      // No picture is held back for later input.
      EXPECT_EQ(got->size(), 1u);
      for (auto& p : *got) pictures.push_back(std::move(p));
    }
  }
  // The decoder is gone; its pictures are not.
  EXPECT_EQ(sizes_of(pictures), expected_sizes());
  std::uint64_t luma = 0;
  for (const auto& p : pictures) {
    expect_whole(p);
    EXPECT_FALSE(p.full_range);
    EXPECT_EQ(p.format, platform::PixelFormat::Yuv420p);
    // Reads the first luma byte of every seventh row, which touches plane memory from top to
    // bottom. Rows are stride bytes apart, not width. Black in limited range is 16 and not 0, so a
    // sum of zero would mean the planes were never filled.
    for (int y = 0; y < p.height; y += 7) luma += p.planes[0].data[static_cast<std::size_t>(y) * p.planes[0].stride];
  }
  EXPECT_GT(luma, 0u);
}

TEST_P(RealDecode, GarbageCostsItsUnitAndTheNextKeyUnitDecodes) {
  const ReceivedClip& clip = received_clip(GetParam());
  ASSERT_TRUE(clip.failure.empty()) << clip.failure;
  auto d = MfDecoder::create(process_device(), GetParam().codec, 1920, 1080, 60, true);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // A fixed seed gives the same garbage on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::size_t first_key = 0;
  const std::size_t second_key = static_cast<std::size_t>(kSwitchingClip[0].frames);
  // Both recovery points must really be key units, or the decoding that starts at them below would
  // prove nothing.
  ASSERT_TRUE(clip.units[first_key].key);
  ASSERT_TRUE(clip.units[second_key].key);

  // Garbage before any key unit, then in the middle of the stream, in
  // several shapes: random bytes, random bytes behind a start code, a
  // truncated key unit, a unit of zeros.
  auto garbage = [&](int kind) {
    Bytes g;
    switch (kind) {
      case 0: g.resize(3000); for (auto& b : g) b = static_cast<std::uint8_t>(byte(rng)); break;
      case 1: g = {0, 0, 0, 1}; for (int i = 0; i < 2000; ++i) g.push_back(static_cast<std::uint8_t>(byte(rng))); break;
      // Only the first 40 bytes of the larger key unit, so the unit begins properly and then
      // breaks off.
      case 2: g.assign(clip.units[second_key].data.begin(), clip.units[second_key].data.begin() + 40); break;
      default: g.assign(500, 0); break;
    }
    return stream::AccessUnit{g, 0, false};
  };
  int errors = 0;
  for (int kind = 0; kind < 4; ++kind) {
    auto got = d->decode(garbage(kind));
    // Refusing a unit and accepting it without output are both allowed, as what a kind of garbage
    // does depends on the codec. Only a picture made from garbage is wrong.
    if (!got) {
      ++errors;
    } else {
      EXPECT_TRUE(got->empty()) << "garbage kind " << kind << " gave pictures";
    }
  }
  EXPECT_GT(errors, 0) << "garbage before any key unit is refused";

  // Units 0 to 3 are enough to put the decoder in the middle of a running stream before the second
  // round of garbage.
  for (std::size_t i = first_key; i < 4; ++i) {
    auto got = d->decode(clip.units[i]);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->size(), 1u) << "unit " << i;
  }
  // The results are dropped on purpose, since what garbage gives in mid-stream is left open. Units
  // 4 to 11 are never fed, so the stream can only resume at key unit 12.
  for (int kind = 0; kind < 4; ++kind) (void)d->decode(garbage(kind));
  auto key = d->decode(clip.units[second_key]);
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  ASSERT_EQ(key->size(), 1u);
  EXPECT_EQ((*key)[0].width, 1280);
  // The rest of the stream must decode as well, which shows that the key unit restored the state
  // the later units refer to.
  for (std::size_t i = second_key + 1; i < clip.units.size(); ++i) {
    auto got = d->decode(clip.units[i]);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->size(), 1u) << "unit " << i;
  }
}

TEST_P(RealDecode, AMergedUnitNeitherCrashesNorStopsDecoding) {
  const ReceivedClip& clip = received_clip(GetParam());
  ASSERT_TRUE(clip.failure.empty()) << clip.failure;
  auto d = MfDecoder::create(process_device(), GetParam().codec, 1920, 1080, 60, true);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // A marked packet whose payload was discarded joins two pictures into one
  // unit: here units 3 and 4, and the last small picture with the key unit
  // of the larger size.
  const std::size_t last_small = static_cast<std::size_t>(kSwitchingClip[0].frames) - 1;
  std::vector<stream::AccessUnit> units;
  for (std::size_t i = 0; i < clip.units.size(); ++i) {
    units.push_back(clip.units[i]);
    // With the shared clip, units 3 and 4 become one, and so do 11 and 12. The extra step passes
    // over the unit that was appended, so 22 units become 20.
    if (i == 3 || i == last_small) {
      // units holds copies, so appending here leaves the cached clip as it was for the other
      // tests.
      auto& merged = units.back().data;
      merged.insert(merged.end(), clip.units[i + 1].data.begin(), clip.units[i + 1].data.end());
      ++i;
    }
  }
  ASSERT_EQ(units.size(), clip.units.size() - 2);
  std::vector<DecodedPicture> pictures;
  for (const auto& unit : units) {
    // The number of pictures per unit is not checked here, since a merged unit gives two. The
    // comparison at the end covers the total and the order.
    auto got = d->decode(unit);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    for (auto& p : *got) pictures.push_back(std::move(p));
  }
  // Both pictures of each merged unit come out, so nothing after them is lost.
  EXPECT_EQ(sizes_of(pictures), expected_sizes());
}

TEST_P(RealDecode, ThroughTheHardwareCandidateWhereThereIsOne) {
  bool node = false;
  std::error_code ec;
  // With an error code given, a missing /dev/dri yields an empty listing and not an exception, so
  // the test skips below.
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    // rfind with position 0 tests for a prefix, so "renderD128" counts and "card0" does not.
    node = node || e.path().filename().string().rfind("renderD", 0) == 0;
  }
  if (!node) GTEST_SKIP() << "no render node /dev/dri/renderD*: VAAPI decoding cannot run on this machine";
  const ReceivedClip& clip = received_clip(GetParam());
  ASSERT_TRUE(clip.failure.empty()) << clip.failure;
  auto d = MfDecoder::create(process_device(), GetParam().codec, 1920, 1080, 60, false);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // A render node does not mean that its driver knows this codec. Getting a software decoder is
  // then a skip and not a failure.
  if (!d->hardware()) {
    GTEST_SKIP() << "the render node's VAAPI driver cannot decode " << GetParam().format << "; " << d->decoder_name()
                 << " was chosen";
  }
  std::vector<DecodedPicture> pictures;
  for (const auto& unit : clip.units) {
    auto got = d->decode(unit);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    for (auto& p : *got) pictures.push_back(std::move(p));
  }
  EXPECT_EQ(sizes_of(pictures), expected_sizes());
  for (const auto& p : pictures) {
    expect_whole(p);
    // Hardware pictures are expected as two-plane NV12, where the software path in the tests above
    // gives three-plane Yuv420p.
    EXPECT_EQ(p.format, platform::PixelFormat::Nv12);
  }
}

// A picture larger than the top levels of the codecs allow is refused, not
// allocated for, and the decoder goes on with the next stream.
TEST(RealDecodeLimits, AnOversizedPictureIsRefused) {
  if (!testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = testing::scratch_dir("decode-huge");
  const std::string huge = dir + "/huge.h264";
  // 8192x4400 is 512 by 275 macroblocks, 140,800 in all, just over the 139,264 that the highest
  // H.264 level allows. One grey frame is enough, and the timeout keeps a slow encoder from
  // holding up the run.
  ASSERT_EQ(testing::run_shell("timeout 120 ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                               "color=c=gray:size=8192x4400:rate=30 -frames:v 1 -pix_fmt yuv420p -c:v libx264 "
                               "-preset ultrafast -f h264 " + testing::shell_quote(huge)),
            0);
  const std::string stream = testing::read_file(huge);
  auto d = MfDecoder::create(process_device(), VideoCodec::H264, 1920, 1080, 60, true);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  auto got = d->decode(as_bytes(stream), 0);
  // An error and an empty result both count as a refusal. The message reads the width only when
  // there is a picture to read it from.
  EXPECT_TRUE(!got.ok() || got->empty()) << "a " << (got.ok() && !got->empty() ? (*got)[0].width : 0) << " wide picture";

  const ReceivedClip& clip = received_clip(kH264);
  ASSERT_TRUE(clip.failure.empty()) << clip.failure;
  // This is the same decoder that met the huge picture, so it must take a new stream without being
  // rebuilt.
  auto next = d->decode(clip.units[0]);
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_EQ(next->size(), 1u);
}

// The generator names each instance after its format, giving ".../h264" and ".../hevc" in place of
// bare indices.
INSTANTIATE_TEST_SUITE_P(Codecs, RealDecode, ::testing::Values(kH264, kHevc),
                         [](const auto& info) { return std::string(info.param.format); });

}  // namespace
}  // namespace kestrune::render::decode
