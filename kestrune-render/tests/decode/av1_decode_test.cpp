// AV1 from libsvtav1, sent through the host's own packetiser and sender into
// our receiver, decoded by libdav1d.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kestrune-capture/rtp/destination.hpp"
#include "kestrune-capture/rtp/sender.hpp"
#include "kestrune-render/decode/mf_decoder.hpp"
#include "support/clips.hpp"
#include "support/obu_stream.hpp"

namespace kestrune::render::decode {
namespace {

using namespace std::chrono_literals;
using testing::ClipPart;

// Sends an AV1 clip through RtpSender over loopback, collects it with receive_units and decodes
// the result with MfDecoder. The clip changes size at unit 8, from 640x360 to 1280x720. The
// received units must equal the sent temporal units byte for byte before any decoding starts, so a
// later failure lies in decoding and not in transport. One decoder takes the whole stream, a unit
// at a time. A second one, built afresh, takes a joined unit, then garbage, then the key unit of
// the larger size.
TEST(Av1Decode, OurPacketiserToLibdav1d) {
  if (!testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = testing::scratch_dir("decode-av1");
  const std::vector<ClipPart> parts = {{640, 360, 8}, {1280, 720, 6}};
  const testing::Clip clip = testing::make_clip(dir, "libsvtav1", "obu", parts, "-preset 12");
  // A log that names the encoder is taken to mean that this ffmpeg cannot use it, which skips the
  // test. Any other failure to make the clip reaches the assertion below.
  if (clip.path.empty() && clip.log.find("libsvtav1") != std::string::npos) {
    GTEST_SKIP() << "ffmpeg cannot encode with libsvtav1: " << clip.log;
  }
  ASSERT_FALSE(clip.path.empty()) << clip.log;
  const std::vector<Bytes> sent = testing::temporal_units(testing::read_file(clip.path));
  // One temporal unit per encoded frame, here 8 + 6 = 14. The indices used further down rest on
  // this.
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(clip.frames));

  // One unit at a time, each taken off the queue before the next goes out.
  auto run = testing::receive_units(
      VideoCodec::Av1,
      [&](std::uint16_t port, const testing::ArrivedWait& arrived) {
        auto sender = capture::rtp::RtpSender::spawn(*capture::rtp::resolve_dest("127.0.0.1:" + std::to_string(port)),
                                                     VideoCodec::Av1, 30,
                                                     std::make_shared<capture::rtp::BitrateCell>(50000));
        if (!sender.ok()) return 1;
        std::uint32_t ts = 90'000;
        for (std::size_t i = 0; i < sent.size(); ++i) {
          sender->send(sent[i], ts);
          // RTP video counts at 90 kHz, so 3000 ticks are 1/30 s, which matches the rate of 30
          // given to the sender.
          ts += 3000;
          // Exit codes 1 and 2 tell a sender that did not start from a unit that did not arrive.
          if (!arrived(i + 1)) return 2;
        }
        return 0;
      },
      sent.size());
  ASSERT_EQ(run.sender_exit, 0);
  ASSERT_EQ(run.units.size(), sent.size()) << run.diag;
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(run.units[i].data, sent[i]) << "unit " << i;

  auto d = MfDecoder::create(process_device(), VideoCodec::Av1, 1920, 1080, 60, true);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  // A hardware decoder goes by another name, so the name is checked only for a software one.
  if (!d->hardware()) {
    EXPECT_EQ(d->decoder_name(), "libdav1d");
  }
  std::string sizes;
  for (const auto& unit : run.units) {
    auto pictures = d->decode(unit);
    ASSERT_TRUE(pictures.ok()) << pictures.error().to_string();
    EXPECT_EQ(pictures->size(), 1u) << "no picture is held back";
    for (const auto& p : *pictures) {
      sizes += std::to_string(p.width) + "x" + std::to_string(p.height) + " ";
      EXPECT_EQ(p.format, platform::PixelFormat::Yuv420p);
      EXPECT_EQ(p.plane_count, 3);
    }
  }
  EXPECT_EQ(sizes, "640x360 640x360 640x360 640x360 640x360 640x360 640x360 640x360 "
                   "1280x720 1280x720 1280x720 1280x720 1280x720 1280x720 ");

  // Two temporal units joined into one give both pictures; garbage costs its
  // unit only, and the next key unit decodes.
  auto fresh = MfDecoder::create(process_device(), VideoCodec::Av1, 1920, 1080, 60, true);
  ASSERT_TRUE(fresh.ok());
  std::size_t pictures = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    stream::AccessUnit unit = run.units[i];
    // Units 2 and 3 go in as one and the extra step passes over unit 3, so seven calls must give
    // eight pictures.
    if (i == 2) {
      unit.data.insert(unit.data.end(), run.units[3].data.begin(), run.units[3].data.end());
      ++i;
    }
    auto out = fresh->decode(unit);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    pictures += out->size();
  }
  EXPECT_EQ(pictures, 8u);
  const Bytes junk(700, 0xA5);
  EXPECT_FALSE(fresh->decode(stream::AccessUnit{junk, 0, false}).ok());
  // The first part fills units 0 to 7, so unit 8 opens the larger part and needs nothing decoded
  // before it.
  auto key = fresh->decode(run.units[8]);
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  ASSERT_EQ(key->size(), 1u);
  EXPECT_EQ((*key)[0].width, 1280);
}

}  // namespace
}  // namespace kestrune::render::decode
