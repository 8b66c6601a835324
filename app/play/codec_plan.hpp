#pragma once
// Which video codec a play session asks the host for: what the user wants,
// what the host can encode and what this machine can decode meet here. Never
// fails; at worst the answer is "h264".

#include <string>
#include <string_view>
#include <vector>

#include "app/caps/records.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"

namespace kestrune::app::play::codec_plan {

inline constexpr std::string_view kLogTarget = "kestrune_app::play::codec_plan";
inline constexpr std::string_view kLogDropped = "codec dropped: client decoder incompatible with host encoder family";
inline constexpr std::string_view kLogDegraded = "requested codec not in negotiated set — degraded";

// "auto" and the empty text: no preference.
inline constexpr std::string_view kAutoCodec = "auto";

// One decoder record of the local capability report (the viewer program's
// probe, in its order); the plan reads its codec, ok and incompatible_with.
using DecoderProbe = caps::DecoderCap;

struct CodecPlan {
  std::string picked;                // goes into the stream request
  std::vector<std::string> allowed;  // the host's codecs both ends can use, in the host's order
  std::vector<std::string> decodable;
  friend bool operator==(const CodecPlan&, const CodecPlan&) = default;
};

// Whether `codec` of the host survives this machine's decoders and the host's encoder families.
bool decoder_compatible(const std::vector<std::string>& decodable, const std::vector<DecoderProbe>& probe,
                        const core::service::wire::StreamCaps& caps, std::string_view codec);

// av1 over h265 over h264; "h264" for a list with none of them.
std::string preferred_codec(const std::vector<std::string>& codecs);

// `forced`: the codec was forced from the environment and is kept even when
// the host does not offer it. `native_viewer`: the session is shown by our
// own viewer program rather than the fallback player. Names compare exactly.
CodecPlan plan(std::string requested, bool forced, bool native_viewer, const std::vector<DecoderProbe>& probe,
               const core::service::wire::StreamCaps& caps);

}  // namespace kestrune::app::play::codec_plan
