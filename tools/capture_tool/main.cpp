// kestrune-capture-tool: the capture library on the X display named by DISPLAY.
//
//   kestrune-capture-tool list
//   kestrune-capture-tool grab --output N [--mouse] --out FILE
//   kestrune-capture-tool encode --codec h264|h265|av1 --size WxH --fps F --frames N
//                                [--bitrate KBPS] [--idr-at K[,K...]] --dest rtp://127.0.0.1:PORT

#include <iostream>
#include <string>
#include <vector>

#include "tools/capture_tool/commands.hpp"

int main(int argc, char** argv) {
  using namespace kestrune::tools::capture_tool;
  const std::vector<std::string> args(argv + 1, argv + argc);
  ToolContext context{std::cout, std::cerr, kestrune::platform::capture::os_display_system()};
  return run_tool(args, context);
}
