/*
 * Settles a stream's encoder family and codec by narrowing the choice in steps. choose_family
 * takes ffmpeg's listing once and hands it on, picks a family by name, lets the startup record
 * refine an automatic pick and corrects it for the capture input. Only then does it spend test
 * encodes, first on the family and then on the codec, which is last fitted to the viewer's
 * decoders. ffmpeg_candidates turns the finished choice into the list of pairs to try.
 */
#include "app/caps/family_choice.hpp"

#include <algorithm>

#include "app/process/encoder_listing.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/pipeline/command.hpp"

namespace kestrune::app::caps {

namespace log = core::log;

namespace {

template <class T>
bool has(const std::vector<T>& v, T x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

process::ProbeCache& cache_of(const process::ProbeContext& context) {
  return context.cache ? *context.cache : process::probe_cache();
}

// The codecs of a family that pass a test encode here; an empty result is how the callers
// recognise a family that does not work.
std::vector<VideoCodec> kind_test(const process::ProbeContext& context, EncoderKind kind) {
  return process::encoder_codecs(context.ffmpeg, kind, context.vaapi_device, context.nvenc_codecs,
                                 cache_of(context), context.timing);
}

}  // namespace

std::vector<EncoderKind> listed_kinds(std::string_view listing) { return handlers::listed_encoders(listing); }

EncoderKind pick_kind(EncoderKind preferred, const std::vector<EncoderKind>& kinds) {
  if (preferred != EncoderKind::Auto && has(kinds, preferred)) return preferred;
  if (kinds.empty()) return EncoderKind::Software;
  // The list's own order has no say: with Vaapi before Qsv in `kinds` and Auto preferred, Qsv is
  // returned because it comes earlier in kPreferenceOrder.
  for (EncoderKind k : kPreferenceOrder) {
    if (has(kinds, k)) return k;
  }
  // Reached only by a non-empty list with no family of the preference order in it, such as one
  // holding Auto alone.
  return EncoderKind::Software;
}

EncoderKind verify_kind(const process::ProbeContext& context, EncoderKind family, std::string_view listing) {
  if (family == EncoderKind::Software) return family;
  if (!kind_test(context, family).empty()) return family;
  const auto listed = listed_kinds(listing);
  for (EncoderKind k : kPreferenceOrder) {
    // The family itself has just failed its test, and a family ffmpeg does not list is not worth
    // one.
    if (k == family || !has(listed, k)) continue;
    // Software stands last in the order, so it is reached only after the listed hardware families
    // have failed.
    if (k == EncoderKind::Software) return k;
    if (!kind_test(context, k).empty()) return k;
  }
  return EncoderKind::Software;
}

VideoCodec resolve_codec(const process::ProbeContext& context, EncoderKind family, VideoCodec wanted) {
  return resolve_codec(context, family, wanted, handlers::ffmpeg_encoders(context.ffmpeg, context.timing.deadline));
}

VideoCodec resolve_codec(const process::ProbeContext& context, EncoderKind family, VideoCodec wanted,
                         std::string_view listing) {
  const auto works = [&](VideoCodec c) {
    return process::encoder_codec_works(context.ffmpeg, family, c, context.vaapi_device, listing,
                                        context.nvenc_codecs, cache_of(context), context.timing);
  };
  if (works(wanted)) return wanted;
  // The first check keeps a wanted H.264 that has just failed from being asked about twice.
  if (wanted != VideoCodec::H264 && works(VideoCodec::H264)) return VideoCodec::H264;
  const auto working = kind_test(context, family);
  if (!working.empty()) return working.front();
  // No codec passed a test, so this answer rests on the listing alone.
  return core::pipeline::codec_from_listing(family, wanted, listing);
}

namespace {

std::vector<EncoderKind> record_kinds(const LocalCaps& record, std::optional<VideoCodec> codec) {
  std::vector<EncoderKind> out;
  for (const auto& entry : record.encoders) {
    const EncoderKind k = parse_kind(entry.id);
    // An id that parse_kind does not know comes back as Auto; it names no family and is dropped.
    if (k == EncoderKind::Auto) continue;
    if (codec && !has(entry.codecs, std::string(process::codec_text(*codec)))) continue;
    out.push_back(k);
  }
  return out;
}

}  // namespace

std::optional<std::vector<EncoderKind>> probe_kinds(const LocalCaps* record) {
  // No record gives nullopt, while a record without a fitting entry gives an empty list, so a
  // caller can tell the two apart.
  if (!record) return std::nullopt;
  return record_kinds(*record, std::nullopt);
}

std::optional<std::vector<EncoderKind>> probe_kinds_for(const LocalCaps* record, VideoCodec codec) {
  if (!record) return std::nullopt;
  return record_kinds(*record, codec);
}

// Example with Hevc resolved: decoders {"h265", "av1"} keep Hevc, {"av1"} gives Av1, and {"av1",
// "h264"} gives H264. A text other than "av1" and "h265" counts as H.264, both in parse_codec and
// through all_named.
VideoCodec viewer_codec(VideoCodec resolved, const std::vector<std::string>& decode_codecs) {
  if (decode_codecs.empty()) return resolved;
  bool all_named = true;
  for (const auto& d : decode_codecs) {
    if (parse_codec(d) == resolved) return resolved;
    if (d != "av1" && d != "h265") all_named = false;
  }
  if (!all_named) return VideoCodec::H264;
  // Here the list holds only "av1" and "h265" texts and none matches the resolved codec, so the
  // viewer's first entry decides.
  return parse_codec(decode_codecs.front());
}

FamilyChoice choose_family(const process::ProbeContext& context, const FamilyRequest& request,
                           const LocalCaps* record) {
  FamilyChoice out;
  out.capture = request.capture;
  // 1.
  out.listing = handlers::ffmpeg_encoders(context.ffmpeg, context.timing.deadline);
  out.kinds = listed_kinds(out.listing);
  // 2.
  const EncoderKind preferred = parse_kind(request.encoder.empty() ? request.host_encoder : request.encoder);
  out.pick = pick_kind(preferred, out.kinds);
  // 3.
  if (preferred == EncoderKind::Auto) {
    // An empty record is passed over as well: pick_kind answers Software for an empty list, which
    // would throw away a listed hardware family.
    if (auto probed = probe_kinds(record); probed && !probed->empty()) {
      // Example: the listing names Nvenc, but the record holds only Vaapi and Software; the pick
      // moves from Nvenc to Vaapi.
      const EncoderKind refined = pick_kind(EncoderKind::Auto, *probed);
      if (refined != out.pick) {
        log::info(kHandlersTarget, kRefinedLog,
                  {{"name_pick", display_name(out.pick)}, {"probe_pick", display_name(refined)}});
      }
      out.pick = refined;
    }
  }
  // 4.
  if (out.capture == CaptureInput::Ddagrab && (out.pick == EncoderKind::Vaapi || out.pick == EncoderKind::Vulkan)) {
    const EncoderKind original = out.pick;
    // Both families leave the list, whichever was picked; otherwise pick_kind could answer Vulkan
    // right after Vaapi was ruled out.
    std::erase(out.kinds, EncoderKind::Vaapi);
    std::erase(out.kinds, EncoderKind::Vulkan);
    out.pick = pick_kind(EncoderKind::Auto, out.kinds);
    log::warn(kHandlersTarget, kDegradeLog,
              {{"original", display_name(original)}, {"resolved", display_name(out.pick)}});
  }
  // 5.
  out.family = verify_kind(context, out.pick, out.listing);
  // 6.
  out.codec = resolve_codec(context, out.family, parse_codec(request.codec), out.listing);
  // 7.
  out.codec = viewer_codec(out.codec, request.decode_codecs);
  return out;
}

process::CandidateList ffmpeg_candidates(const FamilyChoice& choice, const LocalCaps* record,
                                         bool native_nvenc_failed) {
  process::CandidateInputs in;
  in.planned_encoder = choice.family;
  in.planned_capture = choice.capture;
  in.listed = choice.kinds;
  in.listing = choice.listing;
  in.codec = choice.codec;
  // Narrowed to the chosen codec: a family recorded as working, but not for this codec, is not
  // passed on as confirmed.
  in.confirmed = probe_kinds_for(record, choice.codec);
  in.native_nvenc_failed = native_nvenc_failed;
  return process::fallback_candidates(in);
}

std::optional<capture::dxgi::ScreenRect> display_rect(std::uint32_t index,
                                                      platform::capture::DisplaySystem& system) {
  auto rect = capture::dxgi::output_rect(index, system);
  // A rectangle without area counts as no display, so a returned one has a positive width and
  // height.
  if (!rect || rect->width <= 0 || rect->height <= 0) return std::nullopt;
  return rect;
}

}  // namespace kestrune::app::caps
