#pragma once
// The page commands of annotations: the viewer's `annot_send`, and the
// host's `annot_sessions` and `annot_clear_session`.

namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::annot {

class AnnotState;

// `store`: null for the process's.
void register_annot_commands(commands::Registry& registry, AnnotState* store = nullptr);

}  // namespace kestrune::app::annot
