/*
 * Chooses a codec by narrowing the host's list. decodable_set works out what this machine can
 * decode, decoder_compatible tests each host codec against that set and the host's encoder
 * families, and plan picks from what passes. No state is kept between calls.
 */
#include "app/play/codec_plan.hpp"

#include <algorithm>

#include "app/play/log_list.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::play::codec_plan {

namespace log = core::log;
namespace wire = core::service::wire;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The fallback player decodes H.264 only; our viewer without a report is
// assumed to take the two codecs every decoder of ours has.
std::vector<std::string> decodable_set(bool native_viewer, const std::vector<DecoderProbe>& probe) {
  if (!native_viewer) return {std::string(wire::kCodecH264)};
  if (probe.empty()) return {std::string(wire::kCodecH264), std::string(wire::kCodecH265)};
  std::vector<std::string> out;
  // A report in which no record is ok gives an empty set, unlike an empty report, and every codec
  // of the host is then dropped.
  for (const auto& p : probe) {
    if (p.ok) out.push_back(p.codec);
  }
  return out;
}

}  // namespace

bool decoder_compatible(const std::vector<std::string>& decodable, const std::vector<DecoderProbe>& probe,
                        const wire::StreamCaps& caps, std::string_view codec) {
  if (decodable.empty() || !contains(decodable, codec)) return false;
  // Only the first usable record of a codec speaks for it.
  const auto rec =
      std::find_if(probe.begin(), probe.end(), [&](const DecoderProbe& p) { return p.ok && p.codec == codec; });
  // This happens when the set was assumed rather than probed; with no record, nothing speaks
  // against the codec.
  if (rec == probe.end()) return true;
  if (rec->incompatible_with.empty() || caps.encoders.empty()) return true;
  // One shared family is enough to drop the codec, even if the host also has encoders the record
  // does not list.
  for (const auto& bad : rec->incompatible_with) {
    if (contains(caps.encoders, bad)) {
      log::info(kLogTarget, kLogDropped, {{"codec", codec}, {"bad", log_list(rec->incompatible_with)}});
      return false;
    }
  }
  return true;
}

std::string preferred_codec(const std::vector<std::string>& codecs) {
  if (contains(codecs, wire::kCodecAv1)) return std::string(wire::kCodecAv1);
  if (contains(codecs, wire::kCodecH265)) return std::string(wire::kCodecH265);
  return std::string(wire::kCodecH264);
}

CodecPlan plan(std::string requested, bool forced, bool native_viewer, const std::vector<DecoderProbe>& probe,
               const wire::StreamCaps& caps) {
  CodecPlan out;
  out.decodable = decodable_set(native_viewer, probe);
  for (const auto& c : caps.codecs) {
    if (decoder_compatible(out.decodable, probe, caps, c)) out.allowed.push_back(c);
  }
  // With h264 and h265 allowed, a request for "av1" is changed to "h265", but stays "av1" when
  // forced. With nothing allowed, "auto" gives "h264".
  if (requested.empty() || requested == kAutoCodec) {
    out.picked = preferred_codec(out.allowed);
  } else if (forced || out.allowed.empty() || contains(out.allowed, requested)) {
    // An empty set keeps the request so that it still names a codec.
    out.picked = std::move(requested);
  } else {
    out.picked = preferred_codec(out.allowed);
    log::warn(kLogTarget, kLogDegraded,
              {{"requested", requested}, {"allowed", log_list(out.allowed)}, {"picked", out.picked}});
  }
  return out;
}

}  // namespace kestrune::app::play::codec_plan
