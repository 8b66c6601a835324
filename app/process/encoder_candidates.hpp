#pragma once
// The ordered encoder candidates a stream start tries through ffmpeg until
// one produces frames.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrune-core/pipeline/types.hpp"

namespace kestrune::app::process {

using core::pipeline::CaptureKind;
using core::pipeline::EncoderBackend;
using core::pipeline::VideoCodec;

inline constexpr std::string_view kCandidateBoundFatal = "encoder fallback candidate bound";

struct Candidate {
  EncoderBackend encoder = EncoderBackend::Auto;
  CaptureKind capture = CaptureKind::X11grab;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// At most ten, inline, in try order; an eleventh is a programming error.
class CandidateList {
 public:
  static constexpr std::size_t kMax = 10;
  void push(Candidate c);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Candidate* begin() const { return items_.data(); }
  const Candidate* end() const { return items_.data() + count_; }
  const Candidate& operator[](std::size_t i) const { return items_[i]; }
  std::vector<Candidate> to_vector() const { return {begin(), end()}; }

 private:
  std::array<Candidate, kMax> items_{};
  std::uint8_t count_ = 0;
};

struct CandidateInputs {
  EncoderBackend planned_encoder = EncoderBackend::Auto;
  CaptureKind planned_capture = CaptureKind::X11grab;
  std::vector<EncoderBackend> listed;  // handlers::listed_encoders of the listing
  std::string_view listing;            // the listing text itself
  VideoCodec codec = VideoCodec::H264;
  // The kinds the start-up probe confirmed for this codec, when cached.
  std::optional<std::vector<EncoderBackend>> confirmed;
  // The native capture path failed with an error naming NVENC.
  bool native_nvenc_failed = false;
};

CandidateList fallback_candidates(const CandidateInputs& in);

// Whether a native-path error text names NVENC ("nvenc" or "nvEnc").
bool names_nvenc(std::string_view error_text);

}  // namespace kestrune::app::process
