#pragma once
// The ffmpeg command lines of the host: screen capture and encode to RTP,
// the one-frame encoder probe, Opus audio to RTP, and the codec to ask of an
// ffmpeg build. Pure: no input or output, nothing can fail. Every text field
// of a request stays one argument, whatever it holds.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrune-core/pipeline/types.hpp"

namespace kestrune::core::pipeline {

// The whole capture-and-encode command.
Command video_encode_args(const VideoEncodeRequest& request);

// Appends the capture input of `capture` for the request.
void capture_input_args(CaptureKind capture, const VideoEncodeRequest& request, ArgList& args);

// Appends the hardware device set-up of the backend; `capture` is none for
// the probe, which captures nothing.
void hw_device_args(ArgList& args, EncoderBackend backend, std::optional<CaptureKind> capture,
                    std::string_view vaapi_device);

// A one-frame test encode of the pair; none when the family has no encoder
// for the codec (Auto; AV1 on VideoToolbox and Rkmpp).
std::optional<Command> encoder_probe_args(EncoderBackend backend, VideoCodec codec, std::string_view vaapi_device);

// Appends the Opus RTP output for a channel count (2, 6 for 5.1, 8 for 7.1).
void audio_rtp_args(ArgList& args, std::string_view dest, std::uint8_t channels);

// The codec to encode with, given what the build lists (the text of
// `ffmpeg -hide_banner -encoders`).
VideoCodec codec_from_listing(EncoderBackend backend, VideoCodec wanted, std::string_view listing);

}  // namespace kestrune::core::pipeline
