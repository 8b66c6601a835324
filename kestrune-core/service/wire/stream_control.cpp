/*
 * Converts viewer statistics to and from text and keeps both ends of the view-only policy in step
 * through a revision number.
 */
#include "kestrune-core/service/wire/stream_control.hpp"

#include <algorithm>
#include <limits>

namespace kestrune::core::service::wire {

bool MediaNack::is_key_frame_request() const { return std::find(value.begin(), value.end(), 0) != value.end(); }

std::string encode_client_stats(const ClientStats& stats) { return json::to_text(stats); }

json::Result<ClientStats> read_client_stats(std::string_view text) { return json::from_text<ClientStats>(text); }

std::optional<ClientStats> host_stats_from_text(std::string_view text) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto stats = read_client_stats(text);
  if (!stats.ok()) return std::nullopt;
  return std::move(stats).value();
}

SessionPolicy PolicyRevision::set(bool view_only) {
  // Setting the same value again keeps the revision; at the maximum it stays put instead of
  // wrapping to 0, which the gate would refuse as older.
  if (view_only != view_only_ && revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
  view_only_ = view_only;
  return current();
}

bool PolicyGate::accept(const SessionPolicy& policy) {
  // An equal revision is applied: after 5, another 5 passes and 4 does not.
  if (policy.revision < revision_) return false;
  revision_ = policy.revision;
  view_only_ = policy.view_only;
  return true;
}

}  // namespace kestrune::core::service::wire
