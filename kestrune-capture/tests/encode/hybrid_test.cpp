// The adapter walk, the hybrid bridge and the video processor on simulated
// adapters and devices.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kestrune-capture/encode/d3d_device.hpp"
#include "kestrune-capture/encode/nvenc_encoder.hpp"
#include "kestrune-capture/encode/video_processor.hpp"
#include "support/sim_encoder.hpp"

namespace kestrune::capture::encode {
namespace {

namespace pe = platform::encoder;
using platform::sim::GraphicsCall;
using platform::sim::SimAdapterSpec;
using testing::EncoderRig;
using testing::RigFrame;

// PCI vendor ids. The NVIDIA one, 0x10DE, is written out where the adapters are listed.
constexpr std::uint32_t kAmd = 0x1002;
constexpr std::uint32_t kMicrosoft = 0x1414;

// Fills in what the adapter walk logs and tests. Flags of 0 mean a hardware adapter; failures are
// set by the test on the returned spec, before it goes to set_adapters().
SimAdapterSpec adapter(std::u16string name, std::uint32_t vendor, std::uint32_t device, std::uint32_t flags = 0) {
  SimAdapterSpec s;
  s.description = std::move(name);
  s.vendor_id = vendor;
  s.device_id = device;
  s.flags = flags;
  return s;
}

// A rig whose capture device is another vendor's.
struct HybridRig : EncoderRig {
  HybridRig() { capture->set_vendor(kAmd); }
};

// The text is checked twice: against the constants the code uses, and as a literal, so that a
// changed constant is noticed too.
TEST(NvidiaDevice, NoNvidiaAdapterFailsTheBuildWithTheWrappedText) {
  HybridRig rig;
  rig.graphics.set_adapters({adapter(u"AMD Radeon", kAmd, 0x73BF)});
  auto e = rig.build();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), fmt::format(fmt::runtime(kNvidiaDeviceError), d3d::kNoNvidiaAdapter));
  EXPECT_EQ(e.error(), "hybrid: create NVIDIA device: no NVIDIA adapter found for NVENC");
  EXPECT_EQ(rig.log.front(), "--- Encoder::new 64x36@60 capture_vendor=0x1002 nvidia=false ---");
  // The walk fails before the encoder runtime is loaded, so no load may be recorded.
  EXPECT_TRUE(rig.runtime.journal().loads.empty());
}

TEST(NvidiaDevice, SoftwareAndOtherAdaptersAreLoggedAndSkipped) {
  HybridRig rig;
  // The second adapter has NVIDIA's vendor id and the software flag together, so matching on the
  // vendor alone would wrongly pick it.
  rig.graphics.set_adapters({adapter(u"Microsoft Basic Render Driver", kMicrosoft, 0x8C, pe::kAdapterFlagSoftware),
                             adapter(u"NVIDIA soft", 0x10DE, 0x1, pe::kAdapterFlagSoftware),
                             adapter(u"AMD Radeon", kAmd, 0x73BF),
                             adapter(u"NVIDIA GeForce RTX 4070", 0x10DE, 0x2786)});
  auto e = rig.build();
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_TRUE((*e)->hybrid());
  const std::vector<std::string> expected{
      "--- Encoder::new 64x36@60 capture_vendor=0x1002 nvidia=false ---",
      "adapter[0] vendor=0x1414 device=0x008C flags=0x2 \"Microsoft Basic Render Driver\"",
      "adapter[1] vendor=0x10DE device=0x0001 flags=0x2 \"NVIDIA soft\"",
      "adapter[2] vendor=0x1002 device=0x73BF flags=0x0 \"AMD Radeon\"",
      "adapter[3] vendor=0x10DE device=0x2786 flags=0x0 \"NVIDIA GeForce RTX 4070\"",
      std::string(d3d::kPickedLog) + "\"NVIDIA GeForce RTX 4070\"" + std::string(d3d::kPickedLogEnd),
  };
  // Guards the next line, which takes six entries from the log. More lines may follow once the
  // session is being set up.
  ASSERT_GE(rig.log.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(rig.log.begin(), rig.log.begin() + 6), expected);
  EXPECT_EQ(rig.log[5], "→ picked NVIDIA adapter \"NVIDIA GeForce RTX 4070\" for NVENC");
  const auto j = rig.graphics.journal();
  ASSERT_EQ(j.device_args.size(), 1u);
  EXPECT_EQ(j.device_args[0].flags, pe::kCreateDeviceBgraSupport | pe::kCreateDeviceVideoSupport);
  // Level 11_1 is asked for first, with 11_0 as the next choice.
  EXPECT_EQ(j.device_args[0].feature_levels[0], pe::FeatureLevel::Level11_1);
  EXPECT_EQ(j.device_args[0].feature_levels[1], pe::FeatureLevel::Level11_0);
  // The session runs on the device that was made, not on the capture device.
  platform::sim::SimDevice* made = rig.graphics.created_device(0);
  ASSERT_NE(made, nullptr);
  // Compares addresses: the device given to the encoder session must be the very one created on
  // the picked adapter.
  EXPECT_EQ(rig.runtime.journal().opens[0].device, static_cast<void*>(made->pair().device.get()));
}

TEST(NvidiaDevice, AFailedDeviceMovesOnAndOtherFailuresEndTheWalk) {
  {
    HybridRig rig;
    auto first = adapter(u"NVIDIA A", 0x10DE, 1);
    // A creation error belongs to this one adapter, so the walk goes on and picks B.
    first.create_error = pe::graphics_error(pe::kGraphicsFail);
    rig.graphics.set_adapters({first, adapter(u"NVIDIA B", 0x10DE, 2)});
    auto e = rig.build();
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_TRUE(rig.logged("→ picked NVIDIA adapter \"NVIDIA B\" for NVENC"));
  }
  {
    HybridRig rig;
    rig.graphics.set_adapters({adapter(u"NVIDIA A", 0x10DE, 1)});
    // An enumeration error, in contrast, ends the walk. The number in the text is the index that
    // failed, here 0.
    rig.graphics.script(GraphicsCall::EnumAdapter, {pe::GraphicsError{0x887A0001, "invalid call"}});
    EXPECT_EQ(rig.build().error(), "hybrid: create NVIDIA device: EnumAdapters1(0): invalid call (0x887A0001)");
  }
  {
    HybridRig rig;
    rig.graphics.script(GraphicsCall::CreateFactory, {pe::graphics_error(pe::kGraphicsOutOfMemory)});
    EXPECT_EQ(rig.build().error(), "hybrid: create NVIDIA device: CreateDXGIFactory1: " +
                                       pe::graphics_error(pe::kGraphicsOutOfMemory).to_string());
  }
  // Creation that reports success yet gives a null device or context ends the walk as well:
  // adapter B would work but is not tried.
  for (const bool null_device : {true, false}) {
    HybridRig rig;
    auto a = adapter(u"NVIDIA A", 0x10DE, 1);
    (null_device ? a.null_device : a.null_context) = true;
    rig.graphics.set_adapters({a, adapter(u"NVIDIA B", 0x10DE, 2)});
    EXPECT_EQ(rig.build().error(), fmt::format(fmt::runtime(kNvidiaDeviceError),
                                               null_device ? d3d::kNullDevice : d3d::kNullContext));
  }
}

TEST(NvidiaDevice, DescriptionsAreUtf16UpToTheFirstNul) {
  std::array<char16_t, 128> d{};
  // The rocket lies outside the basic plane and takes two UTF-16 units, so the surrogate pair has
  // to become one character. The zeroed rest of the array ends the text.
  const std::u16string text = u"GeForce \U0001F680 \u00E9";
  std::copy(text.begin(), text.end(), d.begin());
  EXPECT_EQ(d3d::description_text(d), "GeForce \U0001F680 \u00E9");
  // Clears the earlier text, which leaves d[4] as the first NUL. Each lone surrogate before it
  // becomes one replacement character, and the C after it is not read.
  d.fill(0);
  d[0] = u'A';
  d[1] = 0xD800;  // lone high surrogate
  d[2] = u'B';
  d[3] = 0xDC00;  // lone low surrogate
  d[5] = u'C';    // after the first NUL
  EXPECT_EQ(d3d::description_text(d), "A\uFFFDB\uFFFD");
  // The length must come from the array's size here, 128 units, since there is no terminator to
  // find.
  d.fill(u'x');  // no NUL at all
  EXPECT_EQ(d3d::description_text(d), std::string(128, 'x'));
}

TEST(Bridge, FourFailedAttemptsWaitThreeTimes150Milliseconds) {
  HybridRig rig;
  rig.graphics.set_adapters({adapter(u"NVIDIA", 0x10DE, 1)});
  // Given without a count, this answer stands for all four attempts, unlike the scripts below that
  // pass a number.
  rig.capture->script(GraphicsCall::CreateTexture, {pe::graphics_error(pe::kGraphicsOutOfMemory)});
  auto e = rig.build();
  ASSERT_FALSE(e.ok());
  // The message is nested: the staging text wraps the graphics error, and the bridge text wraps
  // that.
  const std::string cause =
      fmt::format(fmt::runtime(kStagingError), pe::graphics_error(pe::kGraphicsOutOfMemory).to_string());
  EXPECT_EQ(e.error(), fmt::format(fmt::runtime(kBridgeError), cause));
  // Pauses lie between attempts only, so four attempts make three and the last failure is reported
  // at once.
  EXPECT_EQ(rig.sleeper.pauses, (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(150))));
  for (int attempt = 0; attempt < 4; ++attempt) {
    EXPECT_TRUE(rig.logged(fmt::format("hybrid bridge attempt {} failed: {}", attempt, cause))) << attempt;
  }
}

TEST(Bridge, FailuresOfEachSurfaceAndARetryThatWorks) {
  {
    HybridRig rig;
    rig.graphics.set_adapters({adapter(u"NVIDIA", 0x10DE, 1)});
    // The answer has no error but a null texture, and holds for two calls. Attempts 0 and 1 fail,
    // attempt 2 succeeds, and two pauses are recorded.
    rig.capture->script(GraphicsCall::CreateTexture, {std::nullopt, true}, 2);
    auto e = rig.build();
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_TRUE((*e)->hybrid());
    EXPECT_TRUE(rig.logged("hybrid bridge attempt 1 failed: AMD staging texture null"));
    EXPECT_EQ(rig.sleeper.pauses.size(), 2u);
  }
  {
    HybridRig rig;
    auto a = adapter(u"NVIDIA", 0x10DE, 1);
    // Scripted on the NVIDIA adapter's device, not on the capture device, so the staging texture
    // is made and the upload texture is what fails.
    a.device_script[GraphicsCall::CreateTexture] = {pe::graphics_error(pe::kGraphicsInvalidArg)};
    rig.graphics.set_adapters({a});
    auto e = rig.build();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), fmt::format(fmt::runtime(kBridgeError),
                                     fmt::format(fmt::runtime(kUploadError),
                                                 pe::graphics_error(pe::kGraphicsInvalidArg).to_string())));
  }
  {
    HybridRig rig;
    auto a = adapter(u"NVIDIA", 0x10DE, 1);
    // The same surface again, this time with success reported and no texture returned, which has
    // its own text.
    a.device_script[GraphicsCall::CreateTexture] = {std::nullopt, true};
    rig.graphics.set_adapters({a});
    EXPECT_EQ(rig.build().error(), fmt::format(fmt::runtime(kBridgeError), kUploadNull));
  }
}

TEST(Bridge, EachFrameIsCopiedReadBackAndUploaded) {
  HybridRig rig;
  rig.graphics.set_adapters({adapter(u"NVIDIA", 0x10DE, 1)});
  auto built = rig.build();
  ASSERT_TRUE(built.ok()) << built.error();
  RigFrame frame;
  ASSERT_TRUE((*built)->submit(frame.texture, 0).ok());
  const auto j = rig.graphics.journal();
  std::vector<std::string> per_frame;
  // Keeps only the events of the frame's path and cuts each at its first space. Calling rfind with
  // position 0 tests the start of the string, so the map test does not also match unmap.
  for (const auto& ev : j.events) {
    if (ev.rfind("copy", 0) == 0 || ev.rfind("map", 0) == 0 || ev.rfind("update", 0) == 0 ||
        ev.rfind("unmap", 0) == 0 || ev.rfind("blt", 0) == 0) {
      per_frame.push_back(ev.substr(0, ev.find(' ')));
    }
  }
  // The unmap comes after the update because the upload reads from the mapped memory.
  EXPECT_EQ(per_frame, (std::vector<std::string>{"copy", "map", "update", "unmap", "blt"}));
  // The processor reads the upload surface, not the captured one.
  ASSERT_EQ(j.blt_inputs.size(), 1u);
  // A device cannot read the other device's texture here, so the blit's input must be the bridge's
  // own.
  EXPECT_NE(j.blt_inputs[0], &frame.texture);
  // Staging: capture device, CPU-readable; upload: NVIDIA device, shader resource and render target.
  pe::TextureDesc staging{64, 36, 1, 1, 1, pe::TextureFormat::Bgra8, pe::TextureUsage::Staging, 0, pe::kCpuAccessRead};
  pe::TextureDesc upload{64, 36, 1, 1, 1, pe::TextureFormat::Bgra8, pe::TextureUsage::Default,
                         pe::kBindShaderResource | pe::kBindRenderTarget};
  EXPECT_NE(std::find(j.textures.begin(), j.textures.end(), staging), j.textures.end());
  EXPECT_NE(std::find(j.textures.begin(), j.textures.end(), upload), j.textures.end());

  // Fails the next Map once only, after a first frame that worked.
  rig.capture->script(GraphicsCall::Map, {pe::graphics_error(pe::kGraphicsFail)}, 1);
  auto r = (*built)->submit(frame.texture, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format(fmt::runtime(kStagingMapError), pe::graphics_error(pe::kGraphicsFail).to_string()));
  // Still 1 from the first frame: a frame that failed is not counted.
  EXPECT_EQ((*built)->frame_counter(), 1u);
}

TEST(VideoProcessor, ViewsAreKeptAndRotationIsSetOnce) {
  EncoderRig rig;
  rig.params.width = 1920;
  rig.params.height = 1080;
  rig.params.source_width = 1920;
  rig.params.source_height = 1080;
  // A quarter turn swaps the sides, so a 1920 × 1080 source is encoded as 1080 × 1920.
  rig.params.rotation = 270;
  auto built = rig.build();
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ((*built)->width(), 1080u);
  EXPECT_EQ((*built)->height(), 1920u);
  RigFrame a(1920, 1080), b(1920, 1080);
  // Five frames from two textures in the order a, a, b, a, a, to show when an input view is used
  // again.
  for (auto* t : {&a.texture, &a.texture, &b.texture, &a.texture, &a.texture}) {
    ASSERT_TRUE((*built)->submit(*t, 0).ok());
  }
  const auto j = rig.graphics.journal();
  ASSERT_EQ(j.contents.size(), 1u);
  EXPECT_EQ(j.contents[0].input_width, 1920u);
  EXPECT_EQ(j.contents[0].input_height, 1080u);
  EXPECT_EQ(j.contents[0].output_width, 1080u);
  EXPECT_EQ(j.contents[0].output_height, 1920u);
  EXPECT_EQ(j.contents[0].input_rate_num, 60u);
  EXPECT_EQ(j.contents[0].output_rate_num, 60u);
  EXPECT_EQ(j.count("create_output_view"), 1u);
  // Only the view of the last texture is kept. The repeats make none, but coming back to a after b
  // makes a new one, hence three views for five frames.
  EXPECT_EQ(j.input_views, (std::vector<const pe::Texture*>{&a.texture, &b.texture, &a.texture}));
  // One entry for five frames: the rotation is not set again for each blit.
  EXPECT_EQ(j.rotations, std::vector<pe::VideoRotation>{pe::VideoRotation::Rotate270});
  EXPECT_EQ(j.blt_inputs.size(), 5u);
}

TEST(VideoProcessor, EveryFailureHasItsText) {
  const pe::GraphicsError fail = pe::graphics_error(pe::kGraphicsFail);
  // A query or creation that succeeds but returns null is reported with this pointer error, except
  // where the table names a text of its own.
  const std::string pointer = pe::graphics_error(pe::kGraphicsPointer).to_string();
  struct Case {
    GraphicsCall call;
    // Marks a call that reports success but returns nothing, as against one that returns an error.
    bool null;
    std::string text;
    // Tells the two moments apart: the views are made with the first frame, so their failures
    // appear in submit() and not in build().
    bool at_build;
  };
  const Case cases[] = {
      {GraphicsCall::QueryVideoDevice, false, "QI ID3D11VideoDevice: " + fail.to_string(), true},
      {GraphicsCall::QueryVideoDevice, true, "QI ID3D11VideoDevice: " + pointer, true},
      {GraphicsCall::QueryVideoContext, false, "QI ID3D11VideoContext: " + fail.to_string(), true},
      {GraphicsCall::QueryVideoContext, true, "QI ID3D11VideoContext: " + pointer, true},
      {GraphicsCall::CreateEnumerator, false, "CreateVideoProcessorEnumerator: " + fail.to_string(), true},
      {GraphicsCall::CreateProcessor, false, "CreateVideoProcessor: " + fail.to_string(), true},
      {GraphicsCall::CreateProcessor, true, "CreateVideoProcessor: " + pointer, true},
      {GraphicsCall::CreateTexture, false, "CreateTexture2D(NV12): " + fail.to_string(), true},
      {GraphicsCall::CreateTexture, true, std::string(vp::kNv12Null), true},
      {GraphicsCall::CreateOutputView, false, "CreateVideoProcessorOutputView: " + fail.to_string(), false},
      {GraphicsCall::CreateOutputView, true, std::string(vp::kOutputViewNull), false},
      {GraphicsCall::CreateInputView, false, "CreateVideoProcessorInputView: " + fail.to_string(), false},
      {GraphicsCall::CreateInputView, true, std::string(vp::kInputViewNull), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EncoderRig rig;
    platform::sim::SimAnswer answer;
    if (c.null) {
      answer.null = true;
    } else {
      answer.error = fail;
    }
    // Applies to one call only, which is why the second submit() at the end can work.
    rig.capture->script(c.call, answer, 1);
    auto built = rig.build();
    if (c.at_build) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error(), c.text);
      // A failed build leaves no encoder, so there is no frame to submit.
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.error();
    RigFrame frame;
    auto r = (*built)->submit(frame.texture, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    // The caches keep what was made; the next frame tries again.
    EXPECT_TRUE((*built)->submit(frame.texture, 1).ok());
  }
}

}  // namespace
}  // namespace kestrune::capture::encode
