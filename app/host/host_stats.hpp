#pragma once
// The status line of a running stream as the ffmpeg road keeps it current:
// replaced when the encoder supervisor settles on another encoder, and sent
// again with the measured encode time by the progress reader. Both only
// offer to the session's outbound queue; a full or closed queue drops the
// line and nothing ever waits.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/session_tables.hpp"
#include "app/process/child_progress.hpp"
#include "app/process/encoder_fallback.hpp"

namespace kestrune::app::host {

inline constexpr std::string_view kMsEncodeKey = "stream.msEncode";
inline constexpr std::string_view kStatsDot = " \u00b7 ";

// The line with the encode time: `line`, " · ", the milliseconds with one
// decimal, a space and the text of "stream.msEncode".
std::string encode_time_line(std::string_view line, double ms);

// Offers a Stats text; false when the queue was full or closed.
bool offer_stats(OutboundSender& outbound, std::string text);

class StatsSink : public process::HostStatistics, public process::EncodeStatsSink, public process::StatusChannel {
 public:
  StatsSink(std::string line, OutboundSender outbound);

  // Replaces the line, then offers it.
  void publish_status(std::string text);
  // Offers the line with the time; the line handed back when it could not be queued.
  std::optional<std::string> offer_encode_ms(float ms);

  std::string line() const;

  // The supervisor's and the reader's views.
  void host_line(std::string line) override { publish_status(std::move(line)); }
  void encode_ms(double ms) override { (void)offer_encode_ms(static_cast<float>(ms)); }
  // A notice for the viewer (the encoder failure); the line is kept.
  void offer(std::string text) override;

 private:
  mutable std::mutex mu_;  // guards line_; held to swap or copy one reference
  std::shared_ptr<const std::string> line_;
  OutboundSender outbound_;
};

}  // namespace kestrune::app::host
