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

}  // namespace kestrune::render::stream
