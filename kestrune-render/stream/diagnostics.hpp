#pragma once
// The viewer's diagnostics: whole lines on standard error behind one prefix.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kestrune-core/log/rate_limit.hpp"
#include "platform/clock.hpp"

namespace kestrune::render::stream {

inline constexpr std::string_view kDiagPrefix = "kestrune-render(win): ";

// Lines of one kind that an outside sender can set off for every unit or
// datagram: this many a second, as the node limits its warnings.
inline constexpr std::chrono::seconds kDiagWindow{1};
constexpr std::size_t kDiagBurst = 20;

// Receives one finished line: prefix, text and line feed.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes each line to standard error in one call, so lines of different
// threads never interleave.
DiagnosticSink stderr_sink();

// Prefix + text + line feed.
std::string diag_line(std::string_view text);

// The summary that stands for the lines of `key` held back.
std::string suppressed_line(std::string_view key, std::uint64_t suppressed);

// Diagnostics that repeat per unit or datagram, keyed by their fixed text:
// the first kDiagBurst lines of a key in a window go out, later ones are
// counted, and the next line that goes out comes after one summary line
// with that count. Safe from several threads.
class LimitedDiagnostics {
 public:
  explicit LimitedDiagnostics(DiagnosticSink sink, const platform::Clock& clock = platform::system_clock())
      : sink_(std::move(sink)), clock_(&clock) {}
  LimitedDiagnostics(const LimitedDiagnostics&) = delete;
  LimitedDiagnostics& operator=(const LimitedDiagnostics&) = delete;

  // `text` is the whole line after the prefix; `key` the part that is the
  // same from line to line.
  void say(std::string_view key, std::string_view text);
  const DiagnosticSink& sink() const { return sink_; }

 private:
  DiagnosticSink sink_;
  const platform::Clock* clock_;
  core::log::RateLimit limit_{kDiagWindow, kDiagBurst};
};

}  // namespace kestrune::render::stream
