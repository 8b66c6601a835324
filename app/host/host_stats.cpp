/*
 * Builds the stream's status texts and offers them to the outbound queue without waiting. Both
 * paths share the stored line: a new status replaces it, while an encode time is appended to a
 * copy, so times never pile up in it. The lock covers only the reference, not the formatting or
 * sending.
 */
#include "app/host/host_stats.hpp"

#include <cstdio>

#include "app/i18n/tr.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::host {

namespace wire = core::service::wire;

// With the line "1080p" and 4.26 ms this gives "1080p · 4.3 " followed by the translated text.
std::string encode_time_line(std::string_view line, double ms) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.1f", ms);
  std::string out(line);
  out.append(kStatsDot).append(digits).append(" ").append(i18n::tr(kMsEncodeKey));
  return out;
}

bool offer_stats(OutboundSender& outbound, std::string text) {
  return outbound.try_send(wire::DataMsg(wire::Stats{std::move(text)})) == core::runtime::TrySend::Sent;
}

StatsSink::StatsSink(std::string line, OutboundSender outbound)
    : line_(std::make_shared<const std::string>(std::move(line))), outbound_(std::move(outbound)) {}

void StatsSink::publish_status(std::string text) {
  // Allocated before the lock is taken; after the swap it holds the old line.
  auto copy = std::make_shared<const std::string>(text);
  {
    std::scoped_lock hold(mu_);
    line_.swap(copy);
  }
  // The old line is released here, outside the lock.
  copy.reset();
  (void)offer_stats(outbound_, std::move(text));
}

std::optional<std::string> StatsSink::offer_encode_ms(float ms) {
  std::shared_ptr<const std::string> current;
  {
    std::scoped_lock hold(mu_);
    // This reference keeps the text alive if a new status swaps the line meanwhile.
    current = line_;
  }
  auto text = encode_time_line(*current, ms);
  const auto sent = outbound_.try_send(wire::DataMsg(wire::Stats{text}));
  if (sent == core::runtime::TrySend::Sent) return std::nullopt;
  return text;
}

std::string StatsSink::line() const {
  std::scoped_lock hold(mu_);
  return *line_;
}

void StatsSink::offer(std::string text) { (void)offer_stats(outbound_, std::move(text)); }

}  // namespace kestrune::app::host
