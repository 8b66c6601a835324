/*
 * Builds prefixed diagnostic lines and passes them to a sink such as standard error. `say` asks
 * the rate limit first and, when lines of that key were held back, sends their count ahead of the
 * new line.
 */
#include "kestrune-render/stream/diagnostics.hpp"

#include <cstdio>

namespace kestrune::render::stream {

DiagnosticSink stderr_sink() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

std::string diag_line(std::string_view text) {
  std::string line;
  line.reserve(kDiagPrefix.size() + text.size() + 1);
  line.append(kDiagPrefix);
  line.append(text);
  line.push_back('\n');
  return line;
}

std::string suppressed_line(std::string_view key, std::uint64_t suppressed) {
  std::string text(core::log::kSuppressedLog);
  text += ": message=\"";
  text += key;
  text += "\" suppressed=";
  text += std::to_string(suppressed);
  return diag_line(text);
}

void LimitedDiagnostics::say(std::string_view key, std::string_view text) {
  // Without a sink nothing is counted either.
  if (!sink_) return;
  const auto pass = limit_.pass(key, clock_->now());
  if (!pass.out) return;
  // Two separate sink calls, so another thread's line may fall between them.
  if (pass.suppressed > 0) sink_(suppressed_line(key, pass.suppressed));
  sink_(diag_line(text));
}

}  // namespace kestrune::render::stream
