#pragma once
// Which ffmpeg encoder family, and which codec, a stream uses: what ffmpeg
// lists, what the viewer and the host settings ask for, what the startup
// probe found working, and short test encodes. Every step answers with a
// value; nothing here fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/caps/encoder_kind.hpp"
#include "app/caps/local_caps.hpp"
#include "app/process/encoder_candidates.hpp"
#include "app/process/probes.hpp"
#include "kestrune-capture/dxgi/outputs.hpp"

namespace kestrune::app::caps {

inline constexpr std::string_view kHandlersTarget = "kestrune_app::host::handlers";
inline constexpr std::string_view kRefinedLog = "auto encoder refined by startup probe";
inline constexpr std::string_view kDegradeLog = "ddagrab+Vulkan/VAAPI incompatible on Windows — degrading encoder";

// The families whose encoders the listing names, in listing order.
std::vector<EncoderKind> listed_kinds(std::string_view listing);

// The preferred family when it is not Auto and is in `kinds`; software for
// an empty list; else the first of the preference order in the list.
EncoderKind pick_kind(EncoderKind preferred, const std::vector<EncoderKind>& kinds);

// `context` carries the ffmpeg path, the hardware device text and the
// test-encode table.
// The family when it works here, else the first of the preference order
// that is listed and works; software without a test.
EncoderKind verify_kind(const process::ProbeContext& context, EncoderKind family, std::string_view listing);

// The wanted codec when the family encodes it here, else H.264 when that
// works, else the first working codec, else what the listing offers. It
// takes the listing itself.
VideoCodec resolve_codec(const process::ProbeContext& context, EncoderKind family, VideoCodec wanted);
// The same with a listing already taken (the stream start's, so that a start
// runs ffmpeg's listing once).
VideoCodec resolve_codec(const process::ProbeContext& context, EncoderKind family, VideoCodec wanted,
                         std::string_view listing);

// The families the startup record holds, in its order; none without one.
std::optional<std::vector<EncoderKind>> probe_kinds(const LocalCaps* record);
// The same, only the families whose codecs include `codec`.
std::optional<std::vector<EncoderKind>> probe_kinds_for(const LocalCaps* record, VideoCodec codec);

// What a stream start asks for.
struct FamilyRequest {
  std::string encoder;                      // the viewer's text; empty: the host default
  std::string codec;                        // "av1", "h265", else H.264
  std::vector<std::string> decode_codecs;   // the viewer's decoders; empty: no limit
  std::string host_encoder;                 // the host's default `encoder` text
  CaptureInput capture = CaptureInput::X11grab;
};

struct FamilyChoice {
  std::string listing;
  std::vector<EncoderKind> kinds;  // listed, after the capture's removals
  EncoderKind pick = EncoderKind::Software;
  EncoderKind family = EncoderKind::Software;
  VideoCodec codec = VideoCodec::H264;
  CaptureInput capture = CaptureInput::X11grab;
};

// The viewer's decoders applied to the resolved codec.
VideoCodec viewer_codec(VideoCodec resolved, const std::vector<std::string>& decode_codecs);

// The family and codec of a stream start, logging a refinement by the
// startup record and a degraded pick.
FamilyChoice choose_family(const process::ProbeContext& context, const FamilyRequest& request,
                           const LocalCaps* record);

// The (family, capture) pairs the encoder supervisor tries on the ffmpeg road.
process::CandidateList ffmpeg_candidates(const FamilyChoice& choice, const LocalCaps* record,
                                         bool native_nvenc_failed);

// The current position and size of the display with that capture index;
// nothing when it is not listed or has no size.
std::optional<capture::dxgi::ScreenRect> display_rect(
    std::uint32_t index, platform::capture::DisplaySystem& system = platform::capture::os_display_system());

}  // namespace kestrune::app::caps
