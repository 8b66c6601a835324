#pragma once
// The encoder listing of the local ffmpeg and what it offers.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/pipeline/types.hpp"

namespace kestrune::app::handlers {

// `ffmpeg -hide_banner -encoders`, invalid UTF-8 replaced; empty when it
// cannot run. The exit status is not looked at; a run longer than the
// deadline is ended and answers empty; a listing beyond 4 MiB is cut there.
std::string ffmpeg_encoders(std::string_view ffmpeg,
                            std::chrono::milliseconds deadline = std::chrono::milliseconds(15000));

// The families whose encoders the listing names, in the order Nvenc, Amf,
// Vaapi, Qsv, Vulkan, VideoToolbox, MediaFoundation, Rkmpp, Software.
std::vector<core::pipeline::EncoderBackend> listed_encoders(std::string_view listing);

// The codecs (h264, h265, av1) whose encoder of the family the listing names.
std::vector<core::pipeline::VideoCodec> listed_codecs(core::pipeline::EncoderBackend backend,
                                                      std::string_view listing);

}  // namespace kestrune::app::handlers
