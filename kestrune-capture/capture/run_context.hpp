#pragma once
// What the run hands to a frame loop: the steering cells, the encoder, the
// pipeline's bitrate in effect, the frame index and the encode-time cell.
// Everything belongs to the run's thread except the cells.

#include <cstdint>

#include "kestrune-capture/capture/capture_handle.hpp"
#include "kestrune-capture/capture/cell.hpp"

namespace kestrune::capture::encode {
class NvencEncoder;
}

namespace kestrune::capture {

struct RunContext {
  CaptureControl& control;
  encode::NvencEncoder& encoder;
  std::uint32_t& bitrate_kbps;  // in effect: what the encoder was last configured with
  std::uint64_t& frame_index;   // never reset within a run
  Cell<std::uint32_t>& encode_us;
};

}  // namespace kestrune::capture
