#pragma once
// The tool's commands: one table, one file per command. A command gets its
// arguments (after its name) and answers the exit code; a failure is one
// line on the error stream and exit code 1.

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "platform/capture.hpp"

namespace kestrune::tools::capture_tool {

inline constexpr std::string_view kProgram = "kestrune-capture-tool";
inline constexpr int kFailed = 1;

struct ToolContext {
  std::ostream& out;
  std::ostream& err;
  platform::capture::DisplaySystem& displays;
};

using Args = std::span<const std::string>;

struct Command {
  std::string_view name;
  std::string_view usage;  // the arguments, for the usage line
  int (*run)(Args args, ToolContext& context);
};

int run_list(Args args, ToolContext& context);
int run_grab(Args args, ToolContext& context);
int run_encode(Args args, ToolContext& context);
int run_stream(Args args, ToolContext& context);

inline constexpr Command kCommands[] = {
    {"list", "", run_list},
    {"grab", "--output N [--mouse] --out FILE", run_grab},
    {"encode",
     "--codec h264|h265|av1 --size WxH --fps F --frames N [--bitrate KBPS] [--idr-at K[,K...]] --dest "
     "rtp://127.0.0.1:PORT",
     run_encode},
    {"stream",
     "(--output N | --window XID) --codec h264|h265|av1 --fps F --bitrate KBPS --seconds S --dest "
     "rtp://127.0.0.1:PORT [--mouse] [--switch-to M@SECONDS]",
     run_stream},
};

// "kestrune-capture-tool list | grab --output N [--mouse] --out FILE | encode ...".
std::string usage_line();

// Dispatches argv[1] to its command.
int run_tool(Args args, ToolContext& context);

// Prints "kestrune-capture-tool: <message>" and answers kFailed.
int fail(ToolContext& context, std::string_view message);

}  // namespace kestrune::tools::capture_tool
