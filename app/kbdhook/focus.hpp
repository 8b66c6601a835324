#pragma once
// What the viewer's keyboard capture hears of the application's focus.

namespace kestrune::app::kbdhook {

// Main thread, after every focus change and destruction of an application
// window: whether any of its windows still holds the focus.
void on_app_focus_changed(bool focused);

}  // namespace kestrune::app::kbdhook
