// Frame submission on the simulated table: which pictures are IDR pictures,
// the picture parameters, the RTP timestamps, what each failure does to the
// counter and to a forced key picture, and the bitstream dump.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "common/testing/process.hpp"
#include "kestrune-capture/encode/dump_bitstream.hpp"
#include "kestrune-capture/encode/nvenc_encoder.hpp"
#include "support/sim_encoder.hpp"

namespace kestrune::capture::encode {
namespace {

namespace pe = platform::encoder;
using platform::sim::EncodeEntry;
using testing::EncoderRig;
using testing::RigFrame;

// Checks the flag and timestamp arithmetic on its own, then drives a whole NvencEncoder on the
// simulated runtime. A submitted frame is converted, mapped, encoded, locked and sent as RTP, and
// the tests read the outcome from the runtime's journal and the rig's sent packets. Two numbers
// run side by side: the encoder's own frame counter decides the scheduled IDR pictures, while the
// frame index given to submit() sets the timestamps. Failures, the dump path and held pictures are
// scripted on the rig, and the error, the counter and the forced request are then compared.
constexpr std::uint32_t kIdr = 6;

// Collects the counters below upto, itself excluded, that give an IDR picture without a forced
// request. It also checks that no flags other than 0 and kIdr appear.
std::vector<std::uint64_t> idr_counters(std::uint32_t fps, std::uint32_t interval, std::uint64_t upto) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t c = 0; c < upto; ++c) {
    const std::uint32_t f = picture_flags(false, c, fps, interval);
    EXPECT_TRUE(f == 0 || f == kIdr);
    if (f == kIdr) out.push_back(c);
  }
  return out;
}

TEST(PictureFlags, IdrPicturesInTheFirstSecondAndEveryInterval) {
  // The first second is the counters below fps, with an IDR picture every fps / 4: 60 / 4 = 15
  // gives 0, 15, 30 and 45. 60 is already outside, so the next ones are multiples of 600.
  EXPECT_EQ(idr_counters(60, 600, 1201), (std::vector<std::uint64_t>{0, 15, 30, 45, 600, 1200}));
  // 2 / 4 is 0 in whole numbers, so the step is raised to 1 and both counters of the first second
  // are IDR pictures.
  EXPECT_EQ(idr_counters(2, 20, 61), (std::vector<std::uint64_t>{0, 1, 20, 40, 60}));
  // Intra refresh: no interval, only the first second.
  EXPECT_EQ(idr_counters(30, 0xFFFFFFFF, 5000), (std::vector<std::uint64_t>{0, 7, 14, 21, 28}));
  // An interval of 0 counts as 1.
  EXPECT_EQ(idr_counters(60, 0, 3), (std::vector<std::uint64_t>{0, 1, 2}));
  // 601 is past the first second and no multiple of 600, so only the forced request can give the
  // flags.
  EXPECT_EQ(picture_flags(true, 601, 60, 600), kIdr);
  EXPECT_EQ(picture_flags(true, 601, 60, 0xFFFFFFFF), kIdr);
}

TEST(RtpTimestamp, NinetyKilohertzFromTheFrameIndexCutTo32Bits) {
  EXPECT_EQ(rtp_timestamp(3, 60), 4500u);
  EXPECT_EQ(rtp_timestamp(3, 30), 9000u);
  // A frame rate of 0 counts as 1: 3 × 90000 / 1 = 270000.
  EXPECT_EQ(rtp_timestamp(3, 0), 270000u);
  // 47722 × 90000 = 4294980000, past 2^32 by 12704.
  EXPECT_EQ(rtp_timestamp(47722, 1), 12704u);
  // The product is not cut before the division.
  EXPECT_EQ(rtp_timestamp(0xFFFFFFFFFFFFFFFFull, 1), static_cast<std::uint32_t>(0x100000000ull - 90000));
  // The division undoes the multiplication and gives back 2^64 - 1, whose low 32 bits are all
  // ones. A product wrapped to 64 bits would give another result, so the intermediate must be
  // wider.
  EXPECT_EQ(rtp_timestamp(0xFFFFFFFFFFFFFFFFull, 90000), 0xFFFFFFFFu);
}

TEST(Submit, PicturesCarryTheirFlagsTimeStampsAndGoOutAsRtp) {
  EncoderRig rig;
  auto built = rig.build();
  ASSERT_TRUE(built.ok()) << built.error();
  NvencEncoder& e = **built;
  RigFrame frame;
  for (std::uint64_t i = 0; i < 20; ++i) {
    // Counter 17 is not on the schedule of every 15, so its IDR picture comes from this request
    // alone.
    if (i == 17) e.set_force_idr(true);
    // The index starts at 100 while the counter starts at 0, so a mix-up of the two would show in
    // the flags or the timestamps.
    ASSERT_TRUE(e.submit(frame.texture, 100 + i).ok());
  }
  EXPECT_FALSE(e.force_idr());
  EXPECT_EQ(e.frame_counter(), 20u);
  const auto j = rig.runtime.journal();
  ASSERT_EQ(j.pictures.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    const pe::PicParams& p = j.pictures[i];
    const bool idr = i == 0 || i == 15 || i == 17;
    EXPECT_EQ(p.encode_pic_flags, idr ? kIdr : 0u) << i;
    EXPECT_EQ(p.version, pe::kPicParamsVersion);
    EXPECT_EQ(p.input_width, 64u);
    EXPECT_EQ(p.input_height, 36u);
    EXPECT_EQ(p.input_pitch, 0u);
    EXPECT_EQ(p.frame_idx, 0u);
    EXPECT_EQ(p.input_time_stamp, 100 + i);
    EXPECT_EQ(p.input_duration, 0u);
    EXPECT_NE(p.input_buffer, nullptr);
    EXPECT_NE(p.output_bitstream, nullptr);
    EXPECT_EQ(p.completion_event, nullptr);
    EXPECT_EQ(p.buffer_fmt, pe::BufferFormat::Nv12);
    EXPECT_EQ(p.picture_struct, pe::PicStruct::Frame);
    EXPECT_EQ(p.picture_type, pe::PicType::P);
  }
  ASSERT_EQ(j.maps.size(), 20u);
  EXPECT_EQ(j.maps[0].version, pe::kMapInputResourceVersion);
  ASSERT_EQ(j.locks.size(), 20u);
  EXPECT_EQ(j.locks[0].version, pe::kLockBitstreamVersion);
  // The lock waits until the picture is finished instead of returning early.
  EXPECT_EQ(j.locks[0].do_not_wait, 0u);
  EXPECT_EQ(j.count(EncodeEntry::UnlockBitstream), 20u);
  EXPECT_EQ(j.count(EncodeEntry::UnmapInput), 20u);

  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 20u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // At 60 fps index 100 gives 100 × 90000 / 60 = 150000, and each later frame adds 1500.
    EXPECT_EQ(sent[i].rtp_timestamp, rtp_timestamp(100 + i, 60)) << i;
    const Bytes unit = platform::sim::sim_unit(i == 0 || i == 15 || i == 17, 100 + i);
    // The 4-byte start code is not carried in RTP, so the payload is the unit without it.
    EXPECT_EQ(sent[i].payload, Bytes(unit.begin() + 4, unit.end())) << i;
  }
}

TEST(Submit, EachFailureLeavesTheStateTheTableSays) {
  struct Case {
    const char* name;
    std::function<void(EncoderRig&)> script;
    std::string error;
    // Stays 0 when submission stops before or at the map, and is 1 from the encode step on, even
    // if that step fails.
    std::uint64_t counter_after;
    bool force_after;
    // Whether the input was mapped and so had to be unmapped on the way out.
    bool unmapped;
  };
  const std::string map_error = "nvEncMapInputResource: nvenc status 25 (not mapped)";
  const Case cases[] = {
      {"map_missing", [](EncoderRig& r) { r.runtime.remove(EncodeEntry::MapInput); },
       fmt::format(fmt::runtime(nvenc::kMissingEntryInSubmit), nvenc::kMapInputResource), 0, true, false},
      {"unmap_missing", [](EncoderRig& r) { r.runtime.remove(EncodeEntry::UnmapInput); },
       "nvEncUnmapInputResource missing", 0, true, false},
      {"map_fails",
       [](EncoderRig& r) {
         r.runtime.fail(EncodeEntry::MapInput, pe::kErrResourceNotMapped);
         r.runtime.set_last_error("not mapped");
       },
       map_error, 0, true, false},
      {"encode_missing", [](EncoderRig& r) { r.runtime.remove(EncodeEntry::EncodePicture); },
       "nvEncEncodePicture missing", 1, true, true},
      {"encode_fails", [](EncoderRig& r) { r.runtime.fail(EncodeEntry::EncodePicture, pe::kErrGeneric); },
       "nvEncEncodePicture: nvenc status 20", 1, true, true},
      {"lock_missing", [](EncoderRig& r) { r.runtime.remove(EncodeEntry::LockBitstream); },
       "nvEncLockBitstream missing", 1, true, true},
      {"unlock_missing", [](EncoderRig& r) { r.runtime.remove(EncodeEntry::UnlockBitstream); },
       "nvEncUnlockBitstream missing", 1, true, true},
      {"lock_fails", [](EncoderRig& r) { r.runtime.fail(EncodeEntry::LockBitstream, pe::kErrInvalidCall); },
       "nvEncLockBitstream: nvenc status 9", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderRig rig;
    // Scripted before build(), which must still succeed: a missing entry is reported by submit(),
    // not at construction.
    c.script(rig);
    auto built = rig.build();
    ASSERT_TRUE(built.ok()) << built.error();
    NvencEncoder& e = **built;
    e.set_force_idr(true);
    RigFrame frame;
    auto r = e.submit(frame.texture, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(e.frame_counter(), c.counter_after);
    EXPECT_EQ(e.force_idr(), c.force_after);
    const auto j = rig.runtime.journal();
    EXPECT_EQ(j.count(EncodeEntry::UnmapInput), c.unmapped ? 1u : 0u);
    EXPECT_EQ(j.count(EncodeEntry::UnlockBitstream), 0u) << "never locked";
    EXPECT_TRUE(rig.sent().empty());
  }
}

TEST(Submit, ForcedPictureStaysForcedUntilALockSucceeds) {
  EncoderRig rig;
  auto built = rig.build();
  ASSERT_TRUE(built.ok());
  NvencEncoder& e = **built;
  RigFrame frame;
  ASSERT_TRUE(e.submit(frame.texture, 0).ok());
  ASSERT_TRUE(e.submit(frame.texture, 1).ok());
  // Calls are counted from 0, so after two good submits this hits the lock of the third.
  rig.runtime.fail_call(EncodeEntry::LockBitstream, 2, pe::kErrGeneric);
  e.set_force_idr(true);
  EXPECT_FALSE(e.submit(frame.texture, 2).ok());
  EXPECT_TRUE(e.force_idr());
  ASSERT_TRUE(e.submit(frame.texture, 3).ok());
  EXPECT_FALSE(e.force_idr());
  const auto j = rig.runtime.journal();
  ASSERT_EQ(j.pictures.size(), 4u);
  // Counters 2 and 3 are off the schedule, so both flags come from the one request, which outlived
  // the failed lock.
  EXPECT_EQ(j.pictures[2].encode_pic_flags, kIdr);
  EXPECT_EQ(j.pictures[3].encode_pic_flags, kIdr);
}

TEST(Submit, EmptyBitstreamIsSuccessWithNothingSentAndClearsTheRequest) {
  EncoderRig rig;
  rig.env[std::string(kDumpBitstreamEnv)] = kestrune::testing::scratch_dir("encode-empty") + "/dump.264";
  auto built = rig.build();
  ASSERT_TRUE(built.ok());
  NvencEncoder& e = **built;
  // The next picture yields a bitstream of zero bytes. The lock itself succeeds, which is enough
  // to clear the request, and it still has to be unlocked.
  rig.runtime.queue_units({Bytes{}});
  e.set_force_idr(true);
  RigFrame frame;
  ASSERT_TRUE(e.submit(frame.texture, 0).ok());
  EXPECT_FALSE(e.force_idr());
  EXPECT_EQ(e.frame_counter(), 1u);
  EXPECT_TRUE(rig.sent().empty());
  // An empty unit does not even create the dump file.
  EXPECT_FALSE(std::filesystem::exists(rig.env[std::string(kDumpBitstreamEnv)]));
  EXPECT_EQ(rig.runtime.journal().count(EncodeEntry::UnlockBitstream), 1u);
}

TEST(Submit, HeldPicturesComeOutLateWithTheirOwnTimestampsAndAllAtClose) {
  EncoderRig rig;
  rig.runtime.hold_pictures(1);
  auto built = rig.build();
  ASSERT_TRUE(built.ok());
  NvencEncoder& e = **built;
  RigFrame frame;
  // The runtime keeps one picture back, so this submit succeeds with nothing to send yet.
  ASSERT_TRUE(e.submit(frame.texture, 10).ok());
  EXPECT_TRUE(rig.sent().empty());
  ASSERT_TRUE(e.submit(frame.texture, 11).ok());
  ASSERT_EQ(rig.sent().size(), 1u);
  // The packet carries the timestamp of index 10, 15000, and not the 16500 of the submit that
  // released it.
  EXPECT_EQ(rig.sent()[0].rtp_timestamp, rtp_timestamp(10, 60));
  e.close();
  const auto j = rig.runtime.journal();
  ASSERT_EQ(j.pictures.size(), 3u);
  // close() submits an extra picture with only the end-of-stream flag, which makes the runtime
  // give up the picture it still held.
  EXPECT_EQ(j.pictures[2].encode_pic_flags, pe::kPicFlagEos);
  const auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].rtp_timestamp, rtp_timestamp(11, 60));
}

TEST(Submit, NothingHeldMeansNoEndOfStreamAtClose) {
  EncoderRig rig;
  auto built = rig.build();
  ASSERT_TRUE(built.ok());
  RigFrame frame;
  ASSERT_TRUE((*built)->submit(frame.texture, 0).ok());
  (*built)->close();
  // An end of stream would be recorded as a second picture.
  EXPECT_EQ(rig.runtime.journal().pictures.size(), 1u);
}

TEST(Submit, ConversionFailureLeavesTheCounter) {
  EncoderRig rig;
  auto built = rig.build();
  ASSERT_TRUE(built.ok());
  // Fails a single blit, so the second submit below gets through.
  rig.capture->script(platform::sim::GraphicsCall::Blt, {pe::graphics_error(pe::kGraphicsInvalidArg)}, 1);
  RigFrame frame;
  auto r = (*built)->submit(frame.texture, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "VideoProcessorBlt: the parameter is incorrect (0x80070057)");
  // Conversion comes before the map and the counter, so the next frame still takes counter 0 and
  // its IDR picture.
  EXPECT_EQ((*built)->frame_counter(), 0u);
  EXPECT_TRUE(rig.runtime.journal().maps.empty());
  // The next frame tries again.
  EXPECT_TRUE((*built)->submit(frame.texture, 1).ok());
}

TEST(Dump, EveryUnitIsAppendedAndEveryFailureIgnored) {
  const std::string dir = kestrune::testing::scratch_dir("encode-dump");
  {
    EncoderRig rig;
    const std::string path = dir + "/stream.264";
    rig.env[std::string(kDumpBitstreamEnv)] = path;
    auto built = rig.build();
    ASSERT_TRUE(built.ok());
    RigFrame frame;
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE((*built)->submit(frame.texture, i).ok());
    // Read for every unit: a change takes effect at the next one.
    rig.env.erase(std::string(kDumpBitstreamEnv));
    // Encoded as usual but not written: the file must end with unit 2.
    ASSERT_TRUE((*built)->submit(frame.texture, 3).ok());
    Bytes expected;
    for (std::uint64_t i = 0; i < 3; ++i) {
      // The dump keeps whole units, start codes included, unlike the RTP payloads.
      const Bytes u = platform::sim::sim_unit(i == 0, i);
      expected.insert(expected.end(), u.begin(), u.end());
    }
    const std::string got = kestrune::testing::read_file(path);
    EXPECT_EQ(Bytes(got.begin(), got.end()), expected);
  }
  // A folder that does not exist, a name that is not valid UTF-8, and an empty path: in each case
  // submit() still succeeds and the packets still go out.
  for (const std::string& path : {dir + "/missing/folder/stream.264", std::string("\xFF\xFE.264"), std::string()}) {
    EncoderRig rig;
    rig.env[std::string(kDumpBitstreamEnv)] = path;
    auto built = rig.build();
    ASSERT_TRUE(built.ok());
    RigFrame frame;
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE((*built)->submit(frame.texture, i).ok());
    EXPECT_EQ(rig.sent().size(), 3u) << "encoding goes on";
    if (!path.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  // The dump does not create folders that are missing from its path.
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

}  // namespace
}  // namespace kestrune::capture::encode
