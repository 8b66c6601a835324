#pragma once
// The viewer's statistics steer the parity rate of media over the session:
// loss raises it, small changes are ignored, and a run of clean reports
// switches it off. The rate lives in a cell the video forwarder reads for
// every packet.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kestrune-core/service/wire/stream_control.hpp"

namespace kestrune::app::host {

inline constexpr std::string_view kMediaStatsTarget = "kestrune_app::host";
inline constexpr std::string_view kClientStatsMessage = "client stats";

// Loss below this counts as a clean report.
inline constexpr float kCleanLoss = 0.005f;
// More clean reports in a row than this switch parity off.
inline constexpr std::uint32_t kCleanReportsBeforeOff = 4;

// Parity packets per thousand media packets; 0 sends none.
using ParityPermille = std::atomic<std::uint16_t>;

// The new parity rate (a fraction) for a loss fraction, the current rate
// and the count of consecutive clean reports (this one included).
double parity_target(float loss, double current, std::uint32_t clean_reports);

// The session's statistics entry.
class MediaStatsEntry {
 public:
  explicit MediaStatsEntry(std::shared_ptr<ParityPermille> permille);

  // Applies one report: the clean count, the parity rate, the log record.
  void on_stats(const core::service::wire::ClientStats& stats);

  std::uint32_t clean_reports() const { return clean_; }

 private:
  std::shared_ptr<ParityPermille> permille_;
  std::uint32_t clean_ = 0;
};

}  // namespace kestrune::app::host
