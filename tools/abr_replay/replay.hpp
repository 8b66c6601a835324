#pragma once
// Replays a trace of statistics windows, packets and settings changes through
// the adaptive bitrate controller and prints what it decides, one line per
// step, so that a run can be read and compared byte for byte.
//
// One directive per line; blank lines and lines starting with "#" are skipped:
//   settings width= height= fps= max_kbps= start_kbps= startup_windows= codec= recovery_base= ladder= high_rate=
//   window rtt=A,B,...|- bytes= received= lost=
//   fast now=MS
//   packet ts=T at=MS
//   host_kbps N|-     fec_share X     max_kbps N     fixed_ladder 0|1

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-core/adapt/controller.hpp"

namespace kestrune::tools::abr_replay {

class Replay {
 public:
  // Runs one line, appending what it prints to `out`; the error is the reason
  // the line cannot be read.
  Result<void, std::string> run_line(std::string_view line, std::string& out);

 private:
  std::optional<core::adapt::RateController> controller_;
};

// Runs every line of `in`, writing to `out` as it goes. The error is
// "line N: " and the reason, for the first line that cannot be read.
Result<void, std::string> run_trace(std::istream& in, std::ostream& out);

}  // namespace kestrune::tools::abr_replay
