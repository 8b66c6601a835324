// The codec probe on the simulated table and adapters.

#include <gtest/gtest.h>

#include "kestrune-capture/encode/d3d_device.hpp"
#include "kestrune-capture/encode/nvenc_library.hpp"
#include "kestrune-capture/encode/nvenc_probe.hpp"
#include "platform/sim/encoder.hpp"
#include "platform/sim/encoder_devices.hpp"

namespace kestrune::capture::encode::nvenc {
namespace {

namespace pe = platform::encoder;
using core::pipeline::VideoCodec;
using platform::sim::EncodeEntry;

// Runs probe_codecs against a simulated encode runtime and simulated adapters, checking the codec
// list it returns and the exact text of its errors. Each case makes its own rig, changes the
// runtime or the adapter list, then calls probe(), which passes both by pointer. Session and
// object counts and the call journal then show what the probe did and whether it let go of what it
// opened.
struct ProbeRig {
  platform::sim::SimEncodeRuntime runtime;
  platform::sim::SimGraphics graphics;
  std::vector<std::string> log;
  ProbeRig() {
    platform::sim::SimAdapterSpec nvidia;
    nvidia.description = u"NVIDIA";
    nvidia.vendor_id = pe::kEncoderVendorId;
    graphics.set_adapters({nvidia});
  }
  Result<std::vector<VideoCodec>, std::string> probe() {
    ProbeDeps d;
    d.runtime = &runtime;
    d.graphics = &graphics;
    d.debug_log = [this](std::string_view l) { log.emplace_back(l); };
    return probe_codecs(d);
  }
};

TEST(ProbeCodecs, ListsInItsOwnOrderWhateverTheDriverSays) {
  struct Case {
    std::vector<pe::Guid> guids;
    std::vector<VideoCodec> expected;
  };
  // A GUID outside the three known codecs is dropped from the result and does not fail the probe.
  const pe::Guid unknown = pe::guid_of("codec/mpeg2");
  const Case cases[] = {
      {{pe::kCodecAv1Guid, pe::kCodecHevcGuid, pe::kCodecH264Guid}, {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}},
      {{pe::kCodecHevcGuid, pe::kCodecH264Guid}, {VideoCodec::H264, VideoCodec::Hevc}},
      {{unknown, pe::kCodecAv1Guid}, {VideoCodec::Av1}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ProbeRig rig;
    rig.runtime.set_codecs(c.guids);
    auto got = rig.probe();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.expected);
    // Released before it returns.
    EXPECT_EQ(rig.runtime.live_sessions(), 0u);
    EXPECT_EQ(rig.graphics.live_objects(), 0u);
    const auto j = rig.runtime.journal();
    // A count of 0 does not ask for the list.
    EXPECT_EQ(j.count(EncodeEntry::Guids), c.guids.empty() ? 0u : 1u);
  }
}

TEST(ProbeCodecs, FailuresHaveTheirTexts) {
  {
    ProbeRig rig;
    // Replaces the adapter that the constructor set, so the probe finds none to use.
    rig.graphics.set_adapters({});
    EXPECT_EQ(rig.probe().error(), d3d::kNoNvidiaAdapter);
  }
  for (const auto& [entry, name] : {std::pair{EncodeEntry::GuidCount, kGetEncodeGuidCount},
                                    std::pair{EncodeEntry::Guids, kGetEncodeGuids}}) {
    ProbeRig rig;
    rig.runtime.remove(entry);
    EXPECT_EQ(rig.probe().error(), missing(name));
  }
  {
    ProbeRig rig;
    rig.runtime.fail(EncodeEntry::GuidCount, pe::kErrGeneric);
    // The runtime's last error text follows the status in brackets; without one, as in the next
    // case, the message ends at the number.
    rig.runtime.set_last_error("busy");
    EXPECT_EQ(rig.probe().error(), "GetEncodeGUIDCount: nvenc status 20 (busy)");
  }
  {
    ProbeRig rig;
    // Relies on the runtime's default codec count not being 0, since a count of 0 skips this call.
    // The session is already open here, so the error path has to close it too.
    rig.runtime.fail(EncodeEntry::Guids, pe::kErrInvalidParam);
    EXPECT_EQ(rig.probe().error(), "GetEncodeGUIDs: nvenc status 8");
    EXPECT_EQ(rig.runtime.live_sessions(), 0u);
  }
  {
    ProbeRig rig;
    rig.runtime.fail_load("not found");
    EXPECT_EQ(rig.probe().error(), "nvenc dll: not found");
  }
}

}  // namespace
}  // namespace kestrune::capture::encode::nvenc
