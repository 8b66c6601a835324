// MfDecoder over a scripted catalogue: construction, packet times, the
// drain loop, errors that cost one unit, pictures that outlive the decoder.

#include <gtest/gtest.h>

#include "kestrune-render/decode/mf_decoder.hpp"
#include "platform/sim/decoder.hpp"

namespace kestrune::render::decode {
namespace {

using platform::VideoSubtype;
using platform::sim::ScriptedDecoder;
using platform::sim::ScriptedDecoders;

// Drives MfDecoder with scripted decoders, so that start-up failures, start errors, empty steps
// and failing units come at chosen points. A test fills a ScriptedDecoders catalogue, wraps it in
// a DecodeDevice and creates the decoder from that. The catalogue records what reached it, and the
// tests check those records beside the results. The catalogue has to outlive the device and the
// decoder built on it.
const platform::DecoderError kBroken{0xC00D5212, "scripted decoder failure"};

TEST(PacketTime, IsTheRtpClockIn100NanosecondUnits) {
  // A tick of the 90 kHz clock is 10,000,000 / 90,000 = 111.1 units, given as 111, while 9 ticks
  // make exactly 1000. The largest 32-bit timestamp gives about 477 billion, so the calculation
  // has to be done in 64 bits.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
      {0, 0}, {1, 111}, {9, 1000}, {90'000, 10'000'000}, {3000, 333'333}, {4'294'967'295u, 477'218'588'333},
  };
  for (const auto& [ts, want] : cases) EXPECT_EQ(sample_time(ts), want) << ts;
}

TEST(MfDecoderCreate, StartupFailsOnceForTheWholeDevice) {
  ScriptedDecoders system;
  system.add(VideoSubtype::H264, {.name = "sw"});
  system.fail_startup({0x80004005, "the library would not start"});
  DecodeDevice device(system);
  // The device keeps the outcome of its first start-up. The second and third calls return the same
  // error without trying again, so the count below stays at 1.
  for (int i = 0; i < 3; ++i) {
    auto d = MfDecoder::create(device, VideoCodec::H264, 1920, 1080, 60, true);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message, "the library would not start");
  }
  EXPECT_EQ(system.startups(), 1u);
  // A failed start-up ends the creation before any decoder is looked for.
  EXPECT_TRUE(system.enumerations().empty());
}

TEST(MfDecoderCreate, HintsAndFailures) {
  {
    ScriptedDecoders system;
    system.add(VideoSubtype::Av1, {.name = "sw"});
    DecodeDevice device(system);
    // The size and the rate of 0 given here are traced through to the decoder's start below.
    auto d = MfDecoder::create(device, VideoCodec::Av1, 1920, 1080, 0, false);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->decoder_name(), "sw");
    ASSERT_EQ(system.starts().size(), 1u);
    EXPECT_EQ(system.starts()[0].width, 1920u);
    EXPECT_EQ(system.starts()[0].height, 1080u);
    EXPECT_EQ(system.starts()[0].fps, 1u) << "a rate of 0 is given as 1";
  }
  {
    ScriptedDecoders system;
    system.add(VideoSubtype::Hevc, {.name = "sw", .start_error = kBroken});
    DecodeDevice device(system);
    auto d = MfDecoder::create(device, VideoCodec::Hevc, 1920, 1080, 60, true);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), kBroken);
    // The decoder was found and then failed to start, so it must have been released on the error
    // path.
    EXPECT_EQ(system.live_decoders(), 0u);
  }
  {
    ScriptedDecoders system;  // nothing for HEVC
    system.add(VideoSubtype::H264, {.name = "sw"});
    DecodeDevice device(system);
    auto d = MfDecoder::create(device, VideoCodec::Hevc, 1920, 1080, 60, true);
    ASSERT_FALSE(d.ok());
    // With no decoder for the format, creation fails with the same code that the search gives when
    // it finds none.
    EXPECT_EQ(d.error().code, platform::kDecoderFailCode);
  }
}

// A decoder over one scripted H.264 entry. Members are built in the order they are declared and
// destroyed in reverse, so the device finds its catalogue alive and the decoder goes first.
// Reordering them would break that.
struct Fixture {
  explicit Fixture(ScriptedDecoder script) : device(system) {
    system.add(VideoSubtype::H264, std::move(script));
    auto d = MfDecoder::create(device, VideoCodec::H264, 1920, 1080, 60, true);
    if (!d) ADD_FAILURE() << d.error().to_string();
    decoder.emplace(std::move(*d));
  }
  Result<std::vector<DecodedPicture>, platform::DecoderError> feed(std::uint8_t first_byte, std::uint32_t ts = 0) {
    // The unit has a single start code, so it counts as one picture and is sent whole. The
    // scripted decoder paints its pictures with the first byte, which lets a test recognise which
    // unit a picture came from.
    Bytes unit{first_byte, 0, 0, 1, 0x65};
    return decoder->decode(stream::AccessUnit{unit, ts, false});
  }
  ScriptedDecoders system;
  DecodeDevice device;
  std::optional<MfDecoder> decoder;
};

TEST(MfDecoderDecode, PicturesPerUnit) {
  struct Case {
    int per_unit;
    int empty_steps;
  };
  // No pictures is a success with an empty list. In the last case four steps give nothing before
  // each picture, so a drain loop that stopped at the first empty step would lose both.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{3, 0}, Case{2, 4}}) {
    Fixture f({.name = "sw", .pictures_per_unit = c.per_unit, .empty_steps_per_picture = c.empty_steps});
    for (int unit = 0; unit < 5; ++unit) {
      auto got = f.feed(static_cast<std::uint8_t>(unit));
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->size(), static_cast<std::size_t>(c.per_unit)) << "per unit " << c.per_unit;
    }
  }
}

TEST(MfDecoderDecode, UnitsGoInWithTheirPacketTimes) {
  Fixture f({.name = "sw"});
  ASSERT_TRUE(f.feed(1, 90'000).ok());
  ASSERT_TRUE(f.feed(2, 4'294'967'295u).ok());
  ASSERT_EQ(f.system.sends().size(), 2u);
  EXPECT_EQ(f.system.sends()[0].time, 10'000'000);
  EXPECT_EQ(f.system.sends()[1].time, 477'218'588'333);
  EXPECT_EQ(f.system.sends()[1].bytes, 5u);
}

TEST(MfDecoderDecode, AnErrorCostsOneUnit) {
  // Both lists count units from 0: unit 1 fails as it goes in, unit 3 as its pictures are taken
  // out. Units 2 and 4 must give exactly two pictures again, so nothing of a failed unit may turn
  // up later.
  Fixture f({.name = "sw", .pictures_per_unit = 2, .failing_sends = {1}, .failing_receives = {3}, .failure = kBroken});
  std::vector<std::string> outcome;
  for (int unit = 0; unit < 5; ++unit) {
    auto got = f.feed(static_cast<std::uint8_t>(unit));
    outcome.push_back(got.ok() ? std::to_string(got->size()) : got.error().to_string());
  }
  const std::string failed = kBroken.to_string();
  EXPECT_EQ(outcome, (std::vector<std::string>{"2", failed, "2", failed, "2"}));
}

TEST(MfDecoderDecode, AUnitOf4GiBIsRefusedUnread) {
  Fixture f({.name = "sw"});
  const std::uint8_t byte = 0;
  // Only the length is looked at before the refusal; the bytes are never read.
  const ByteView huge(&byte, static_cast<std::size_t>(kUnitLimitBytes));
  auto got = f.decoder->decode(huge, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, platform::kDecoderInvalidArgCode);
  EXPECT_EQ(got.error().message, kUnitTooLarge);
  // The decoder was never given the unit, so its state is unchanged and the next one decodes.
  EXPECT_TRUE(f.system.sends().empty());
  EXPECT_TRUE(f.feed(7).ok()) << "the decoder is still usable";
}

TEST(MfDecoderDecode, PicturesOutliveTheDecoder) {
  std::vector<DecodedPicture> kept;
  {
    // Odd sizes show the rounding: chroma is (33 + 1) / 2 = 17 wide and (17 + 1) / 2 = 9 high.
    Fixture f({.name = "sw", .pictures_per_unit = 1, .width = 33, .height = 17, .format = platform::PixelFormat::Nv12});
    auto got = f.feed(0xAB);
    ASSERT_TRUE(got.ok());
    // The pictures are moved out before the decoder, the device and the catalogue are all
    // destroyed at the end of this block.
    kept = std::move(*got);
  }
  ASSERT_EQ(kept.size(), 1u);
  const DecodedPicture& p = kept[0];
  EXPECT_EQ(p.width, 33);
  EXPECT_EQ(p.height, 17);
  EXPECT_EQ(p.format, platform::PixelFormat::Nv12);
  ASSERT_EQ(p.plane_count, 2);
  EXPECT_EQ(p.planes[1].width, 17);
  EXPECT_EQ(p.planes[1].height, 9);
  EXPECT_EQ(p.planes[1].data[0], 0xAB);
  // Row 16, column 32 is the last luma pixel of a 33x17 picture, so the whole plane must still be
  // readable.
  EXPECT_EQ(p.planes[0].data[p.planes[0].stride * 16 + 32], 0xAB);
}

}  // namespace
}  // namespace kestrune::render::decode
