// kestrune-abr-replay: runs a trace through the adaptive bitrate controller
// and prints its decisions.
//
//   kestrune-abr-replay [TRACE]      (without TRACE, or with "-", reads standard input)
//
// Exit status 2 with "line N: reason" on standard error for a line it cannot read.

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/abr_replay/replay.hpp"

namespace {

constexpr std::string_view kUsage = "usage: kestrune-abr-replay [TRACE | -]";

}  // namespace

int main(int argc, char** argv) {
  using kestrune::tools::abr_replay::run_trace;
  if (argc > 2) {
    std::cerr << kUsage << "\n";
    return 2;
  }
  const std::string path = argc == 2 ? argv[1] : "-";
  if (path == "--help" || path == "-h") {
    std::cout << kUsage << "\n";
    return 0;
  }
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) {
      std::cerr << "kestrune-abr-replay: cannot open " << path << "\n";
      return 2;
    }
  }
  auto r = run_trace(path == "-" ? std::cin : file, std::cout);
  if (!r) {
    std::cerr << r.error() << "\n";
    return 2;
  }
  return 0;
}
