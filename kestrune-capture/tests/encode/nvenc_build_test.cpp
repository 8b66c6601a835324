// Building the encoder on the simulated table: the order of the calls, the
// configuration record and the initialize parameters it hands over, the
// numbers derived from sizes, rate, bitrate and KESTRUNE_IDR_SEC, and every
// failure text.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kestrune-capture/encode/nvenc_config.hpp"
#include "kestrune-capture/encode/nvenc_encoder.hpp"
#include "kestrune-capture/rtp/destination.hpp"
#include "support/sim_encoder.hpp"

namespace kestrune::capture::encode {
namespace {

namespace pe = platform::encoder;
using platform::sim::EncodeEntry;
using testing::EncoderRig;

// The pattern is a run-time string, so fmt::runtime is needed to get round the compile-time check.
// Because the helper uses the encoder's own constant, the missing-entry test also compares one
// result with literal text.
std::string missing_text(std::string_view entry) { return fmt::format(fmt::runtime(nvenc::kMissingEntry), entry); }

TEST(EncoderBuild, CallsTheTableInItsOrderAndLogsTheSession) {
  EncoderRig rig;
  // Odd on purpose of the check: 1921 x 1081 must appear as 1920 x 1080 in the log, the registered
  // resource and the texture.
  rig.params.width = 1921;
  rig.params.height = 1081;
  auto e = rig.build();
  ASSERT_TRUE(e.ok()) << e.error();
  // A copy, so the checks describe the state right after the build whatever the rig does later.
  const auto j = rig.runtime.journal();
  EXPECT_EQ(j.loads, std::vector<std::string>{std::string(nvenc::kLibraryName)});
  // The preset comes before the initialize call because the configuration is built on top of it.
  // The input surface and the output buffer need an initialized session, so they come last.
  EXPECT_EQ(j.calls, (std::vector<EncodeEntry>{EncodeEntry::OpenSession, EncodeEntry::PresetConfig,
                                               EncodeEntry::Initialize, EncodeEntry::RegisterResource,
                                               EncodeEntry::CreateBitstream}));
  ASSERT_EQ(j.opens.size(), 1u);
  EXPECT_EQ(j.opens[0].version, pe::kOpenSessionParamsVersion);
  EXPECT_EQ(j.opens[0].api_version, pe::kApiVersion);
  EXPECT_EQ(j.opens[0].device_type, pe::DeviceType::DirectX);
  // The session must be opened on the capture's own device, compared here by address.
  EXPECT_EQ(j.opens[0].device, static_cast<void*>(rig.capture->pair().device.get()));

  const std::string device = fmt::format("{}", fmt::ptr(j.opens[0].device));
  // Comparing the whole vector also fails on an extra line or a different order, not just on wrong
  // text.
  EXPECT_EQ(rig.log, (std::vector<std::string>{
                         fmt::format(fmt::runtime(kEncoderNewLog), 1920, 1080, 60, 0x10DE, true),
                         fmt::format(fmt::runtime(nvenc::kOpenSessionLog), device, 0x0200000C, 0x7201000C),
                         fmt::format(fmt::runtime(nvenc::kOpenSessionStatusLog), 0)}));
  // Spelled out because the comparison above uses the same format constant as the encoder and
  // would follow any change to it.
  EXPECT_EQ(rig.log[0], "--- Encoder::new 1920x1080@60 capture_vendor=0x10DE nvidia=true ---");

  // The NV12 surface of the encode size is what gets registered.
  ASSERT_EQ(j.registers.size(), 1u);
  const pe::RegisterResource& r = j.registers[0];
  EXPECT_EQ(r.version, pe::kRegisterResourceVersion);
  EXPECT_EQ(r.width, 1920u);
  EXPECT_EQ(r.height, 1080u);
  EXPECT_EQ(r.pitch, 0u);
  EXPECT_EQ(r.sub_resource_index, 0u);
  EXPECT_EQ(r.buffer_format, pe::BufferFormat::Nv12);
  EXPECT_EQ(r.buffer_usage, pe::BufferUsage::InputImage);
  // Must be an ASSERT, since the next check casts this untyped pointer back to a texture and reads
  // through it.
  ASSERT_NE(r.resource_to_register, nullptr);
  EXPECT_EQ(static_cast<pe::Texture*>(r.resource_to_register)->desc().format, pe::TextureFormat::Nv12);
  EXPECT_EQ(j.bitstream_versions, std::vector<std::uint32_t>{pe::kCreateBitstreamBufferVersion});
  ASSERT_EQ(j.presets.size(), 1u);
  EXPECT_EQ(j.presets[0].version, pe::kPresetConfigVersion);
  EXPECT_EQ(j.presets[0].config_version, pe::kEncodeConfigVersion);

  // No bridge and no adapter walk for a capture device of the encoder's vendor.
  EXPECT_FALSE((*e)->hybrid());
  // The journal of the graphics side shows what was not done: no factory was created, and exactly
  // one NV12 texture of the encode size exists on the capture's device.
  EXPECT_EQ(rig.graphics.journal().count("create_factory"), 0u);
  EXPECT_EQ(rig.graphics.journal().count("create_texture dev=1 1920x1080 nv12 default bind=0x20 cpu=0x0"), 1u);
}

// The last two fields are left out by the cases without intra refresh and are then zero. They are
// not compared there; the preset's own values are expected instead. An empty idr_sec leaves the
// variable unset.
struct ConfigCase {
  const char* name;
  VideoCodec codec;
  bool low_latency;
  bool intra_refresh;
  std::uint32_t fps;
  std::uint32_t kbps;
  std::optional<std::string> idr_sec;
  // Expected.
  std::uint32_t gop;
  std::uint32_t idr_period;
  std::uint32_t bitrate;
  std::uint32_t refresh_period;
  std::uint32_t refresh_count;
};

class EncoderConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(EncoderConfig, RecordKeepsThePresetAndSetsOurFields) {
  const ConfigCase c = GetParam();
  EncoderRig rig;
  rig.params.codec = c.codec;
  rig.params.low_latency = c.low_latency;
  rig.params.intra_refresh = c.intra_refresh;
  rig.params.fps = c.fps;
  rig.params.bitrate_kbps = c.kbps;
  // Has to be in the rig's environment before build(), which is when the key picture interval is
  // worked out.
  if (c.idr_sec) rig.env[std::string(nvenc::kIdrSecondsEnv)] = *c.idr_sec;
  pe::EncodeConfig preset;
  // Each preset value differs from what the encoder sets or is a recognisable marker, so the
  // checks below can tell a field that was overwritten from one that was kept. A default-filled
  // preset would hide a record that was started from nothing.
  preset.gop_length = 250;
  preset.frame_interval_p = 3;
  preset.rc_params.rate_control_mode = pe::RateControlMode::Vbr;
  preset.rc_params.enable_aq = true;
  preset.rc_params.enable_lookahead = true;
  preset.rc_params.lookahead_depth = 16;
  preset.rc_params.multi_pass = pe::MultiPass::FullResolution;
  // 77 and 7 are the markers for the refresh fields, given to all three codecs so that one pair of
  // expected values serves whichever is under test.
  preset.h264.intra_refresh_period = preset.hevc.intra_refresh_period = preset.av1.intra_refresh_period = 77;
  preset.h264.intra_refresh_cnt = preset.hevc.intra_refresh_cnt = preset.av1.intra_refresh_cnt = 7;
  preset.h264.level = 42;
  preset.hevc.tier = 1;
  preset.av1.level = 9;
  rig.runtime.set_preset(preset);
  auto e = rig.build();
  ASSERT_TRUE(e.ok()) << e.error();

  const auto j = rig.runtime.journal();
  ASSERT_EQ(j.initializes.size(), 1u);
  const pe::InitializeParams& p = j.initializes[0].params;
  const pe::EncodeConfig& cfg = j.initializes[0].config;
  // The codec and profile are compared with the encoder's own choice function, which shows that
  // the choice is passed on. The preset and tuning are checked against fixed constants.
  const nvenc::CodecChoice choice = nvenc::codec_choice(c.codec, c.low_latency);

  ASSERT_EQ(j.presets.size(), 1u);
  EXPECT_EQ(j.presets[0].codec, choice.codec);
  EXPECT_EQ(j.presets[0].preset, c.low_latency ? pe::kPresetP1Guid : pe::kPresetP4Guid);
  EXPECT_EQ(j.presets[0].tuning, c.low_latency ? pe::TuningInfo::UltraLowLatency : pe::TuningInfo::LowLatency);

  EXPECT_EQ(p.version, pe::kInitializeParamsVersion);
  EXPECT_EQ(p.encode_guid, choice.codec);
  EXPECT_EQ(p.preset_guid, j.presets[0].preset);
  // The rig's default size is 64 x 36. The display aspect ratio is given as the same two numbers,
  // so pixels are square.
  EXPECT_EQ(p.encode_width, 64u);
  EXPECT_EQ(p.encode_height, 36u);
  EXPECT_EQ(p.dar_width, 64u);
  EXPECT_EQ(p.dar_height, 36u);
  // A rate of 0 counts as 1, which also keeps the buffer size below from dividing by zero.
  EXPECT_EQ(p.frame_rate_num, std::max<std::uint32_t>(1, c.fps));
  EXPECT_EQ(p.frame_rate_den, 1u);
  EXPECT_EQ(p.enable_encode_async, 0u);
  // Picture types are left to the encoder, and the call runs synchronously, so no completion event
  // is involved.
  EXPECT_EQ(p.enable_ptd, 1u);
  EXPECT_EQ(p.max_encode_width, 0u);
  EXPECT_EQ(p.max_encode_height, 0u);
  EXPECT_EQ(p.tuning_info, j.presets[0].tuning);

  EXPECT_EQ(cfg.version, pe::kEncodeConfigVersion);
  EXPECT_EQ(cfg.profile_guid, choice.profile);
  EXPECT_EQ(cfg.gop_length, c.gop);
  // The preset asked for 3; 1 means every picture is a P picture or a key, with no B pictures to
  // wait for.
  EXPECT_EQ(cfg.frame_interval_p, 1);
  const pe::RateControlParams& rc = cfg.rc_params;
  EXPECT_EQ(rc.rate_control_mode, pe::RateControlMode::Cbr);
  EXPECT_EQ(rc.average_bit_rate, c.bitrate);
  EXPECT_EQ(rc.max_bit_rate, c.bitrate);
  // The buffer holds one picture's share of the bitrate, rounded down: 20000000 / 60 = 333333
  // bits. It starts full, as the initial delay is the same number.
  EXPECT_EQ(rc.vbv_buffer_size, c.bitrate / std::max<std::uint32_t>(1, c.fps));
  EXPECT_EQ(rc.vbv_initial_delay, rc.vbv_buffer_size);
  EXPECT_TRUE(rc.zero_reorder_delay);
  EXPECT_TRUE(rc.enable_aq) << "the preset's flags stay";
  EXPECT_TRUE(rc.enable_lookahead) << "the preset's flags stay";
  // The lookahead flag survives from the preset, but its depth drops from 16 to 0. The two are set
  // independently, so a change to one must not be assumed to cover the other.
  EXPECT_EQ(rc.lookahead_depth, 0);
  EXPECT_EQ(rc.multi_pass, pe::MultiPass::Disabled);

  // Without intra refresh the two refresh fields must still hold the preset's markers, which shows
  // that the encoder leaves them alone and does not clear them.
  const std::uint32_t period = c.intra_refresh ? c.refresh_period : 77;
  const std::uint32_t count = c.intra_refresh ? c.refresh_count : 7;
  switch (c.codec) {
    case VideoCodec::H264:
      // Repeating the headers with key pictures lets a receiver that joins late start decoding.
      // The HEVC and AV1 branches check their own form of the same flag.
      EXPECT_TRUE(cfg.h264.repeat_sps_pps);
      EXPECT_EQ(cfg.h264.enable_intra_refresh, c.intra_refresh);
      EXPECT_EQ(cfg.h264.idr_period, c.idr_period);
      EXPECT_EQ(cfg.h264.intra_refresh_period, period);
      EXPECT_EQ(cfg.h264.intra_refresh_cnt, count);
      // One reference picture only, set in the decoded picture buffer field for HEVC and AV1.
      EXPECT_EQ(cfg.h264.max_num_ref_frames, 1u);
      EXPECT_EQ(cfg.h264.num_ref_l0, pe::NumRefFrames::One);
      EXPECT_EQ(cfg.h264.entropy_coding_mode, pe::EntropyCodingMode::Cabac);
      EXPECT_EQ(cfg.h264.chroma_format_idc, 1u);
      EXPECT_EQ(cfg.h264.level, 42u) << "no level is set";
      break;
    case VideoCodec::Hevc:
      EXPECT_TRUE(cfg.hevc.repeat_sps_pps);
      EXPECT_EQ(cfg.hevc.chroma_format_idc, 1u);
      EXPECT_EQ(cfg.hevc.enable_intra_refresh, c.intra_refresh);
      EXPECT_EQ(cfg.hevc.idr_period, c.idr_period);
      EXPECT_EQ(cfg.hevc.intra_refresh_period, period);
      EXPECT_EQ(cfg.hevc.intra_refresh_cnt, count);
      EXPECT_EQ(cfg.hevc.max_num_ref_frames_in_dpb, 1u);
      EXPECT_EQ(cfg.hevc.tier, 1u) << "no tier is set";
      break;
    case VideoCodec::Av1:
      EXPECT_TRUE(cfg.av1.repeat_seq_hdr);
      EXPECT_EQ(cfg.av1.chroma_format_idc, 1u);
      EXPECT_EQ(cfg.av1.enable_intra_refresh, c.intra_refresh);
      EXPECT_EQ(cfg.av1.idr_period, c.idr_period);
      EXPECT_EQ(cfg.av1.intra_refresh_period, period);
      EXPECT_EQ(cfg.av1.intra_refresh_cnt, count);
      EXPECT_EQ(cfg.av1.max_num_ref_frames_in_dpb, 1u);
      EXPECT_EQ(cfg.av1.level, 9u);
      break;
  }
  // The encoder reports the same interval it handed to the library, including the saturated value.
  EXPECT_EQ((*e)->idr_interval(), c.gop);
}

// The largest 32-bit value serves twice: as the limit where a product would overflow, and as the
// interval that stands for no periodic key pictures under intra refresh.
constexpr std::uint32_t kInf = 0xFFFFFFFF;

// The interval is seconds times rate: unset means 10 s, so 600 at 60; "+2" gives 120. Zero, text
// and 4294967296, one more than 32 bits hold, fall back to 10 s. 4294967295 is accepted, but times
// 60 it saturates, as does 5000000 kbit/s in bits. Under intra refresh the period is the rate and
// the count half of it, 30 and 15, with a count of at least 1 at rate 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderConfig,
    ::testing::Values(
        ConfigCase{"h264_idr_sec_unset", VideoCodec::H264, true, false, 60, 20000, std::nullopt, 600, 600,
                   20'000'000},
        ConfigCase{"hevc_idr_sec_plus_2", VideoCodec::Hevc, false, false, 60, 20000, "+2", 120, 120, 20'000'000},
        ConfigCase{"av1_idr_sec_0", VideoCodec::Av1, true, false, 60, 20000, "0", 600, 600, 20'000'000},
        ConfigCase{"h264_idr_sec_x", VideoCodec::H264, false, false, 60, 20000, "x", 600, 600, 20'000'000},
        ConfigCase{"h264_idr_sec_overflowing", VideoCodec::H264, true, false, 60, 20000, "4294967296", 600, 600,
                   20'000'000},
        ConfigCase{"h264_gop_saturates", VideoCodec::H264, true, false, 60, 20000, "4294967295", kInf, kInf,
                   20'000'000},
        ConfigCase{"h264_bitrate_saturates", VideoCodec::H264, true, false, 60, 5'000'000, std::nullopt, 600, 600,
                   kInf},
        ConfigCase{"h264_fps_0_counts_as_1", VideoCodec::H264, true, false, 0, 1000, std::nullopt, 10, 10,
                   1'000'000},
        ConfigCase{"h264_intra_refresh_30", VideoCodec::H264, true, true, 30, 8000, std::nullopt, kInf, kInf,
                   8'000'000, 30, 15},
        ConfigCase{"hevc_intra_refresh_30", VideoCodec::Hevc, true, true, 30, 8000, std::nullopt, kInf, kInf,
                   8'000'000, 30, 15},
        ConfigCase{"av1_intra_refresh_1", VideoCodec::Av1, true, true, 1, 8000, std::nullopt, kInf, kInf,
                   8'000'000, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The first row is the input and the second the expected result, in the same order except that
// rotation has none. The cases are filled by position, so the order of the fields matters.
struct GeometryCase {
  std::uint32_t width, height, source_width, source_height, rotation, fps;
  std::uint32_t ew, eh, sw, sh, efps;
};

TEST(EncoderGeometry, SizesRoundDownToEvenTurnAndFallBackToTheEncodeSize) {
  // Sizes round down to even but not below 2, so 1 becomes 2 and 5 becomes 4. A turn of 90 or 270
  // swaps the encode size; 180 does not. A given source size is not turned, as the third case
  // shows, while a source of 0 x 0 takes the encode size after the turn, 1080 x 1920 in the
  // second.
  const GeometryCase cases[] = {
      {1921, 1081, 0, 0, 0, 60, 1920, 1080, 1920, 1080, 60},
      {1921, 1081, 0, 0, 90, 60, 1080, 1920, 1080, 1920, 60},
      {1920, 1080, 1920, 1080, 270, 30, 1080, 1920, 1920, 1080, 30},
      {1, 1, 1, 1, 0, 0, 2, 2, 2, 2, 1},
      {3, 5, 1365, 767, 180, 1, 2, 4, 1364, 766, 1},
  };
  for (const auto& c : cases) {
    EncoderParams p;
    p.width = c.width;
    p.height = c.height;
    p.source_width = c.source_width;
    p.source_height = c.source_height;
    p.rotation = c.rotation;
    p.fps = c.fps;
    const auto g = nvenc::encode_geometry(p);
    EXPECT_EQ(g.width, c.ew) << c.width << "x" << c.height << " r" << c.rotation;
    EXPECT_EQ(g.height, c.eh) << c.width << "x" << c.height << " r" << c.rotation;
    EXPECT_EQ(g.source_width, c.sw) << c.width << "x" << c.height;
    EXPECT_EQ(g.source_height, c.sh) << c.width << "x" << c.height;
    EXPECT_EQ(g.fps, c.efps);
  }
}

TEST(EncoderParamsOfARun, CarryTheRunsChoicesWithRateAndBitrateAtLeastOne) {
  CaptureConfig c;
  c.dest = "rtp://127.0.0.1:5004";
  c.fps = 0;
  c.low_latency = true;
  c.intra_refresh = true;
  c.codec = VideoCodec::Av1;
  // The odd source size 1365 x 767 comes through unchanged: rounding belongs to encode_geometry,
  // not to this step. Both the rate in the configuration and the bitrate in the last argument are
  // 0 here and become 1.
  const EncoderParams p = encoder_params(c, 1364, 766, 1365, 767, 90, 0);
  EXPECT_EQ(p.dest, c.dest);
  EXPECT_EQ(p.width, 1364u);
  EXPECT_EQ(p.height, 766u);
  EXPECT_EQ(p.source_width, 1365u);
  EXPECT_EQ(p.source_height, 767u);
  EXPECT_EQ(p.rotation, 90u);
  EXPECT_EQ(p.fps, 1u);
  EXPECT_EQ(p.bitrate_kbps, 1u);
  EXPECT_TRUE(p.low_latency);
  EXPECT_TRUE(p.intra_refresh);
  EXPECT_EQ(p.codec, VideoCodec::Av1);
}

TEST(EncoderBuild, MissingEntriesAreReportedBeforeAnyCallIsMadeWithThem) {
  // The destroy and unregister entries are listed too, although a successful build does not call
  // them. Without DestroyEncoder, for instance, an opened session could not be closed again. The
  // reconfigure entry is absent because a build succeeds without it.
  const std::pair<EncodeEntry, std::string_view> cases[] = {
      {EncodeEntry::OpenSession, nvenc::kOpenEncodeSessionEx},
      {EncodeEntry::DestroyEncoder, nvenc::kDestroyEncoder},
      {EncodeEntry::PresetConfig, nvenc::kGetEncodePresetConfigEx},
      {EncodeEntry::Initialize, nvenc::kInitializeEncoder},
      {EncodeEntry::UnregisterResource, nvenc::kUnregisterResource},
      {EncodeEntry::RegisterResource, nvenc::kRegisterResource},
      {EncodeEntry::DestroyBitstream, nvenc::kDestroyBitstreamBuffer},
      {EncodeEntry::CreateBitstream, nvenc::kCreateBitstreamBuffer},
  };
  for (const auto& [entry, name] : cases) {
    // A new rig for each entry, so that one removed entry does not carry over into the next case.
    EncoderRig rig;
    rig.runtime.remove(entry);
    auto e = rig.build();
    ASSERT_FALSE(e.ok()) << name;
    EXPECT_EQ(e.error(), missing_text(name));
    // The error has to come from checking the entry, not from calling through it, so no call may
    // be recorded.
    EXPECT_EQ(rig.runtime.journal().count(entry), 0u) << name;
    // What was built is released again.
    EXPECT_EQ(rig.runtime.live_sessions(), 0u) << name;
  }
  // Pins the final wording once, as the loop above takes its text from the encoder's own constant.
  EXPECT_EQ(missing_text(nvenc::kInitializeEncoder), "nvenc: nvEncInitializeEncoder missing");
}

TEST(EncoderBuild, StatusErrorsCarryTheDriversLastErrorWhenASessionExists) {
  struct Case {
    EncodeEntry entry;
    std::optional<std::string> last_error;
    std::string expected;
  };
  // The driver's last error belongs to a session, so a failed open reports its status alone even
  // though the rig has a text ready. Later steps add the text in parentheses when there is one.
  const Case cases[] = {
      {EncodeEntry::OpenSession, "ignored", "nvEncOpenEncodeSessionEx: nvenc status 2"},
      {EncodeEntry::PresetConfig, "bad preset", "nvEncGetEncodePresetConfigEx: nvenc status 8 (bad preset)"},
      {EncodeEntry::Initialize, std::nullopt, "nvEncInitializeEncoder: nvenc status 8"},
      {EncodeEntry::Initialize, "", "nvEncInitializeEncoder: nvenc status 8"},
      {EncodeEntry::Initialize, "size too large", "nvEncInitializeEncoder: nvenc status 8 (size too large)"},
      {EncodeEntry::RegisterResource, "no", "nvEncRegisterResource: nvenc status 8 (no)"},
      {EncodeEntry::CreateBitstream, std::nullopt, "nvEncCreateBitstreamBuffer: nvenc status 8"},
  };
  for (const auto& c : cases) {
    EncoderRig rig;
    // fail() makes just this entry return the status, and the steps before it succeed. The two
    // constants account for the 2 and the 8 in the expected texts.
    rig.runtime.fail(c.entry, c.entry == EncodeEntry::OpenSession ? pe::kErrUnsupportedDevice : pe::kErrInvalidParam);
    rig.runtime.set_last_error(c.last_error);
    auto e = rig.build();
    ASSERT_FALSE(e.ok()) << c.expected;
    EXPECT_EQ(e.error(), c.expected);
    // Each failure after the open must also close the session, wherever in the build it happened.
    EXPECT_EQ(rig.runtime.live_sessions(), 0u) << c.expected;
  }
}

TEST(EncoderBuild, LoadingFailuresNameTheStep) {
  {
    // Loading has three steps, tried in this order: the library, the symbol in it, and the call
    // that fills the table. Each block fails one of them in its own rig and expects a prefix that
    // tells which.
    EncoderRig rig;
    rig.runtime.fail_load("The specified module could not be found. (os error 126)");
    EXPECT_EQ(rig.build().error(), "nvenc dll: The specified module could not be found. (os error 126)");
  }
  {
    EncoderRig rig;
    rig.runtime.fail_symbol("The specified procedure could not be found.");
    EXPECT_EQ(rig.build().error(), "nvenc CreateInstance sym: The specified procedure could not be found.");
  }
  {
    EncoderRig rig;
    rig.runtime.set_create_instance_status(pe::kErrInvalidVersion);
    // No session exists yet at this step, so the status stands alone.
    EXPECT_EQ(rig.build().error(), "NvEncodeAPICreateInstance: nvenc status 15");
  }
}

TEST(EncoderBuild, DestinationAndSenderFailuresEndTheBuildBeforeTheLibraryLoads) {
  {
    EncoderRig rig;
    rig.params.dest = "rtp://not-a-port";
    auto e = rig.build();
    ASSERT_FALSE(e.ok());
    // The resolver's own message is expected without any prefix, so the text is obtained from the
    // resolver and not repeated here.
    EXPECT_EQ(e.error(), rtp::resolve_dest("rtp://not-a-port").error());
    // An empty list of loads proves the order: a bad destination costs no library load and leaves
    // no session to clean up.
    EXPECT_TRUE(rig.runtime.journal().loads.empty());
  }
  {
    EncoderRig rig;
    // The change is made to a copy of the rig's dependencies, which is why create() is called
    // directly below; rig.build() would not see the replaced opener.
    auto deps = rig.deps();
    deps.sender.open = [](platform::IpFamily) -> Result<std::unique_ptr<platform::UdpSocket>, platform::NetError> {
      return err(platform::NetError{platform::NetErrorKind::Other, 24, "Too many open files"});
    };
    auto e = NvencEncoder::create(rig.params, rig.capture->pair(), deps);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), fmt::format(fmt::runtime(rtp::kBindErrorFormat),
                                     platform::NetError{platform::NetErrorKind::Other, 24, "Too many open files"}
                                         .to_string()));
    EXPECT_TRUE(rig.runtime.journal().loads.empty());
  }
}

TEST(EncoderReconfigure, SuccessChangesTheRateAndTheCellFailureKeepsBoth) {
  EncoderRig rig;
  rig.params.fps = 30;
  auto built = rig.build();
  ASSERT_TRUE(built.ok()) << built.error();
  NvencEncoder& e = **built;
  // Copied before the first change, to show further down that a new bitrate leaves the interval
  // between key pictures alone.
  const pe::EncodeConfig before = e.config();

  ASSERT_TRUE(e.reconfigure_bitrate(3000).ok());
  EXPECT_EQ(e.bitrate_cell()->load(), 3000u);
  // The numbers follow from 3000 kbit/s at 30 pictures a second: 3000000 bits a second, and a
  // buffer of one picture's share, 100000 bits. The buffer has to move with the rate, or it would
  // still be sized for the old one.
  auto j = rig.runtime.journal();
  ASSERT_EQ(j.reconfigures.size(), 1u);
  const auto& r = j.reconfigures[0];
  EXPECT_EQ(r.params.version, pe::kReconfigureParamsVersion);
  // Neither a reset nor a key picture is asked for, so the stream goes on without a burst when the
  // rate changes.
  EXPECT_EQ(r.params.reset_encoder, 0u);
  EXPECT_EQ(r.params.force_idr, 0u);
  EXPECT_EQ(r.params.re_init_encode_params.version, pe::kInitializeParamsVersion);
  EXPECT_EQ(r.params.re_init_encode_params.encode_width, 64u);
  EXPECT_EQ(r.config.rc_params.average_bit_rate, 3'000'000u);
  EXPECT_EQ(r.config.rc_params.max_bit_rate, 3'000'000u);
  EXPECT_EQ(r.config.rc_params.vbv_buffer_size, 100'000u);
  EXPECT_EQ(r.config.rc_params.vbv_initial_delay, 100'000u);
  EXPECT_EQ(r.config.gop_length, before.gop_length);

  // The failure stays in force until it is replaced, which is done with the success status before
  // the last case.
  rig.runtime.fail(EncodeEntry::Reconfigure, pe::kErrInvalidParam);
  rig.runtime.set_last_error("rate out of range");
  // Taken after the successful change, so it holds 3000 kbit/s. The refused 90000 must leave both
  // this record and the shared cell as they were; a half-applied change would make them disagree
  // with the driver.
  const pe::EncodeConfig kept = e.config();
  auto refused = e.reconfigure_bitrate(90000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "nvEncReconfigureEncoder(90000 kbps): nvenc status 8 (rate out of range)");
  EXPECT_EQ(e.config(), kept);
  EXPECT_EQ(e.bitrate_cell()->load(), 3000u);

  // 0 kbit/s asks for 1 bit/s, not for nothing.
  rig.runtime.fail(EncodeEntry::Reconfigure, pe::kSuccess);
  ASSERT_TRUE(e.reconfigure_bitrate(0).ok());
  // The earlier journal is a copy and does not grow, so it is fetched again to see the latest
  // call.
  j = rig.runtime.journal();
  EXPECT_EQ(j.reconfigures.back().config.rc_params.average_bit_rate, 1u);
}

TEST(EncoderReconfigure, MissingEntryAndClosedEncoder) {
  EncoderRig rig;
  // The build is expected to succeed here: this entry is looked for only when a bitrate change is
  // requested, unlike those in the missing-entry test.
  rig.runtime.remove(EncodeEntry::Reconfigure);
  auto e = rig.build();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->reconfigure_bitrate(100).error(), missing_text(nvenc::kReconfigureEncoder));
  (*e)->close();
  // The entry is still missing, yet the answer is now the one for a closed encoder, so that check
  // comes first.
  EXPECT_EQ((*e)->reconfigure_bitrate(100).error(), kReconfigureAfterClose);
}

TEST(EncoderClose, ReleasesOnceInOrderAndDropReleasesEverything) {
  EncoderRig rig;
  // The rig holds graphics objects of its own, so leaks are measured against this count and not
  // against zero.
  const std::size_t before = rig.graphics.live_objects();
  {
    auto built = rig.build();
    ASSERT_TRUE(built.ok());
    NvencEncoder& e = **built;
    testing::RigFrame frame;
    ASSERT_TRUE(e.submit(frame.texture, 0).ok());
    e.close();
    auto j = rig.runtime.journal();
    // Release runs in the reverse order of the build: the output buffer, then the registered
    // surface, then the session that both belong to. The build alone records five calls, so there
    // are always three to take.
    const std::vector<EncodeEntry> tail(j.calls.end() - 3, j.calls.end());
    EXPECT_EQ(tail, (std::vector<EncodeEntry>{EncodeEntry::DestroyBitstream, EncodeEntry::UnregisterResource,
                                              EncodeEntry::DestroyEncoder}));
    EXPECT_EQ(rig.runtime.live_sessions(), 0u);
    e.close();
    // The journal copied before the second close is the reference; one more call would mean that
    // something was released twice.
    EXPECT_EQ(rig.runtime.journal().calls.size(), j.calls.size()) << "a second close does nothing";
    // A submit after close must return an error and not reach the destroyed session.
    EXPECT_EQ(e.submit(frame.texture, 1).error(), kSubmitAfterClose);
  }
  EXPECT_EQ(rig.graphics.live_objects(), before);
  // Dropping without closing first closes too.
  {
    // The encoder is owned by the result, so leaving this block destroys it. The two checks after
    // it show that the destructor releases as much as an explicit close.
    auto built = rig.build();
    ASSERT_TRUE(built.ok());
  }
  EXPECT_EQ(rig.runtime.live_sessions(), 0u);
  EXPECT_EQ(rig.graphics.live_objects(), before);
}

}  // namespace
}  // namespace kestrune::capture::encode
