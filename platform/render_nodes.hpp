#pragma once
// The machine's GPU render nodes, which hardware video decoders and encoders
// open.

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

// What a render node is called, for texts that say there is none.
inline constexpr std::string_view kRenderNodePattern = "/dev/dri/renderD*";

// The paths of the render nodes, sorted; empty when there are none.
std::vector<std::string> render_nodes();

}  // namespace kestrune::platform
