#include "app/commands/ui_log.hpp"

#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::commands {

void write_ui_log(std::string_view window, std::string_view level, std::string_view msg) {
  const std::string valid = core::text::to_valid_utf8(msg);
  const std::string line = "ui: " + std::string(core::text::cut_scalars(valid, kUiLogLimit));
  // Only the page's own word for an error is louder; "ERROR" or "warn" are not it.
  const auto at = level == "error" ? core::log::Level::Warn : core::log::Level::Info;
  core::log::write(at, kUiLogTarget, line, {{"window", window}});
}

void register_ui_log_command(Registry& registry) {
  registry.set<rows::ui_log>([](WindowHandle window, std::string level, std::string msg) -> Answer<rows::ui_log> {
    write_ui_log(window ? window->label() : std::string(), level, msg);
    return Reply::null();
  });
}

}  // namespace kestrune::app::commands
