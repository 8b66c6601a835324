#include "app/kbdhook/focus.hpp"

namespace kestrune::app::kbdhook {

// No keyboard capture runs in this build, so there is nothing to keep or
// release when the focus moves.
void on_app_focus_changed(bool) {}

}  // namespace kestrune::app::kbdhook
