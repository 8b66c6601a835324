#pragma once
// Which codecs the machine's encoder offers: H.264, then HEVC, then AV1.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-capture/encode/nvenc_session.hpp"
#include "kestrune-core/pipeline/video_codec.hpp"
#include "platform/encoder.hpp"
#include "platform/encoder_devices.hpp"

namespace kestrune::capture::encode::nvenc {

inline constexpr std::string_view kGuidCountCall = "GetEncodeGUIDCount";
inline constexpr std::string_view kGuidsCall = "GetEncodeGUIDs";

struct ProbeDeps {
  platform::encoder::EncodeRuntime* runtime = &platform::encoder::os_encode_runtime();
  platform::encoder::GraphicsSystem* graphics = &platform::encoder::os_graphics();
  DebugLog debug_log;  // empty: the capture debug log
};

// On a device of the first adapter of the encoder's vendor; everything it
// made is released before it returns.
Result<std::vector<core::pipeline::VideoCodec>, std::string> probe_codecs(const ProbeDeps& deps = {});

}  // namespace kestrune::capture::encode::nvenc
