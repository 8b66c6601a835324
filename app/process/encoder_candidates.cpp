/*
 * Builds the ordered list of encoder and capture pairs to fall back on. The listed encoders are
 * first filtered by capture kind, confirmation and an earlier NVENC failure. The planned pair then
 * goes first, the usable others follow in a fixed order, and software encoding closes the list if
 * it can produce the codec.
 */
#include "app/process/encoder_candidates.hpp"

#include <algorithm>

#include "app/process/encoder_listing.hpp"
#include "common/fatal.hpp"

namespace kestrune::app::process {

void CandidateList::push(Candidate c) {
  if (count_ >= kMax) fatal(kCandidateBoundFatal);
  items_[count_++] = c;
}

// The search respects case, hence the two spellings.
bool names_nvenc(std::string_view error_text) {
  return error_text.find("nvenc") != std::string_view::npos || error_text.find("nvEnc") != std::string_view::npos;
}

namespace {

template <class T>
bool has(const std::vector<T>& v, T x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

bool can_encode(EncoderBackend e, const CandidateInputs& in) {
  return has(handlers::listed_codecs(e, in.listing), in.codec);
}

}  // namespace

CandidateList fallback_candidates(const CandidateInputs& in) {
  const bool ddagrab = in.planned_capture == CaptureKind::Ddagrab;
  std::vector<EncoderBackend> usable;
  for (EncoderBackend e : in.listed) {
    if (ddagrab && (e == EncoderBackend::Vaapi || e == EncoderBackend::Vulkan)) continue;
    // Without a confirmed list nothing is filtered here; a present but empty one removes every
    // encoder.
    if (in.confirmed && !has(*in.confirmed, e)) continue;
    usable.push_back(e);
  }
  bool add_planned = true;
  // A confirmed NVENC outweighs the native failure. Otherwise it is removed, even as the planned
  // encoder.
  if (in.native_nvenc_failed && (!in.confirmed || !has(*in.confirmed, EncoderBackend::Nvenc))) {
    std::erase(usable, EncoderBackend::Nvenc);
    if (in.planned_encoder == EncoderBackend::Nvenc) add_planned = false;
  }
  CandidateList out;
  // The planned pair is not checked against the listing, the codec or the filters above.
  if (add_planned) out.push({in.planned_encoder, in.planned_capture});
  constexpr EncoderBackend kOrder[] = {EncoderBackend::Nvenc,        EncoderBackend::Amf,
                                       EncoderBackend::Qsv,          EncoderBackend::Vaapi,
                                       EncoderBackend::Vulkan,       EncoderBackend::VideoToolbox,
                                       EncoderBackend::MediaFoundation, EncoderBackend::Rkmpp,
                                       EncoderBackend::Software};
  for (EncoderBackend e : kOrder) {
    // Walking kOrder rather than the listed encoders fixes the order and keeps duplicates out.
    if (has(usable, e) && e != in.planned_encoder && can_encode(e, in)) out.push({e, in.planned_capture});
  }
  // Software needs only the codec here, not a place among the usable encoders.
  if (can_encode(EncoderBackend::Software, in)) {
    const bool have_software = std::any_of(out.begin(), out.end(),
                                           [](const Candidate& c) { return c.encoder == EncoderBackend::Software; });
    if (!have_software) out.push({EncoderBackend::Software, in.planned_capture});
    // With NVENC planned on Ddagrab and only AMF usable besides, both able to encode the codec,
    // the list is Nvenc, Amf and Software on Ddagrab, then Software on Gdigrab.
    if (ddagrab) out.push({EncoderBackend::Software, CaptureKind::Gdigrab});
  }
  return out;
}

}  // namespace kestrune::app::process
