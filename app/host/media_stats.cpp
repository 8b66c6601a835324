/*
 * Turns each viewer report into a parity rate and writes it to the shared cell. The report first
 * updates the run of clean reports, then that count, the loss and the cell's present rate decide
 * the target, which is stored as a per mille value and logged.
 */
#include "app/host/media_stats.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::host {

namespace wire = core::service::wire;

double parity_target(float loss, double current, std::uint32_t clean_reports) {
  if (loss < kCleanLoss) {
    if (clean_reports > kCleanReportsBeforeOff) return 0.0;
    return current > 0.0 ? current : 0.0;
  }
  // Loss 0.05 gives 0.175, while 0.02 and less stays at 0.1 and 0.1 and more at 0.3. With 0.15 in
  // force, 0.175 is too close to replace it.
  const double t = std::clamp(static_cast<double>(loss) * 2.5 + 0.05, 0.1, 0.3);
  if (current > 0.0 && std::fabs(t - current) < 0.05) return current;
  return t;
}

MediaStatsEntry::MediaStatsEntry(std::shared_ptr<ParityPermille> permille) : permille_(std::move(permille)) {}

void MediaStatsEntry::on_stats(const wire::ClientStats& stats) {
  const float loss = stats.loss;
  const std::uint16_t before = permille_->load();
  const double current = before / 1000.0;
  // Counted before the target is computed, so the fifth clean report in a row is the one that
  // switches parity off.
  clean_ = loss < kCleanLoss ? clean_ + 1 : 0;
  const double target = parity_target(loss, current, clean_);
  const double scaled = std::round(target * 1000.0);
  // A NaN loss passes through the clamp as NaN; it becomes 0 here because converting NaN to an
  // integer is undefined.
  const auto permille = static_cast<std::uint16_t>(std::isnan(scaled) ? 0.0 : std::clamp(scaled, 0.0, 65535.0));
  if (permille != before) permille_->store(permille);
  core::log::info(kMediaStatsTarget, kClientStatsMessage,
                  {{"loss_pct", static_cast<double>(loss) * 100.0},
                   {"rtt", static_cast<double>(stats.rtt_ms)},
                   {"jitter", static_cast<double>(stats.jitter_ms)},
                   {"kbps", stats.kbps},
                   {"point", stats.point},
                   {"recovery", core::json::EnumCodec<wire::GopMode>::name_of(stats.recovery)},
                   {"nack_sent", stats.nack_sent},
                   {"nack_ok", stats.nack_ok},
                   {"fec_ok", stats.fec_ok},
                   {"fec_pct", permille / 10.0}});
}

}  // namespace kestrune::app::host
