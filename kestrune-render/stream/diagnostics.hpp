#pragma once
// The viewer's diagnostics: whole lines on standard error behind one prefix.

#include <functional>
#include <string>
#include <string_view>

namespace kestrune::render::stream {

inline constexpr std::string_view kDiagPrefix = "kestrune-render(win): ";

// Receives one finished line: prefix, text and line feed.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes each line to standard error in one call, so lines of different
// threads never interleave.
DiagnosticSink stderr_sink();

// Prefix + text + line feed.
std::string diag_line(std::string_view text);

}  // namespace kestrune::render::stream
