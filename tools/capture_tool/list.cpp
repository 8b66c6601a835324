// list: the outputs as the capture library numbers them, one JSON array.

#include "kestrune-capture/dxgi/outputs.hpp"
#include "kestrune-core/json/writer.hpp"
#include "tools/capture_tool/commands.hpp"

namespace kestrune::tools::capture_tool {

// The JSON is built in memory and printed only once it is complete, so a failed enumeration leaves
// the output stream empty.
int run_list(Args args, ToolContext& context) {
  if (!args.empty()) return fail(context, "list takes no arguments");
  auto outputs = capture::dxgi::enumerate_outputs(context.displays);
  if (!outputs) return fail(context, outputs.error().to_string());
  core::json::Writer w;
  w.begin_array();
  for (const auto& o : *outputs) {
    w.begin_object();
    // The order of the keys is part of the output: the test compares the whole line as text.
    w.plain_key("name");
    w.string(o.name);
    w.plain_key("index");
    // This is the number that grab and stream take as --output.
    w.unsigned_integer(o.index);
    w.plain_key("width");
    w.unsigned_integer(o.width);
    w.plain_key("height");
    w.unsigned_integer(o.height);
    w.plain_key("primary");
    w.boolean(o.primary);
    w.end_object();
  }
  w.end_array();
  context.out << w.str() << "\n";
  return 0;
}

}  // namespace kestrune::tools::capture_tool
