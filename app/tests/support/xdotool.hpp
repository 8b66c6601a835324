#pragma once
// xdotool as the independent look at a test X server's windows.

#include <array>
#include <cstdio>
#include <string>

namespace kestrune::app::testing {

// xdotool's answer on `display`, trimmed; empty on failure.
inline std::string xdotool(const std::string& display, const std::string& args) {
  const std::string cmd = "DISPLAY=" + display + " xdotool " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace kestrune::app::testing
