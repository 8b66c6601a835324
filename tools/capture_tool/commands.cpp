/*
 * Finds the entry in the command table whose name equals the first argument and runs its function
 * with the remaining arguments; what that function returns is the exit code. The usage text is
 * built from the same table, so a new entry appears in both.
 */
#include "tools/capture_tool/commands.hpp"

namespace kestrune::tools::capture_tool {

std::string usage_line() {
  std::string line = "usage: " + std::string(kProgram) + " ";
  bool first = true;
  for (const Command& c : kCommands) {
    if (!first) line += " | ";
    first = false;
    line += c.name;
    if (!c.usage.empty()) line += " " + std::string(c.usage);
  }
  return line;
}

int fail(ToolContext& context, std::string_view message) {
  context.err << kProgram << ": " << message << "\n";
  return kFailed;
}

int run_tool(Args args, ToolContext& context) {
  // Must come before the loop, which reads args[0].
  if (args.empty()) return fail(context, usage_line());
  for (const Command& c : kCommands) {
    if (args[0] == c.name) return c.run(args.subspan(1), context);
  }
  return fail(context, "unknown command \"" + args[0] + "\"; " + usage_line());
}

}  // namespace kestrune::tools::capture_tool
