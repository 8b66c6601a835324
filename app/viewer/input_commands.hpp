#pragma once
// The page's five input commands over a play session: pointer position,
// buttons, wheel, keys and typed characters, each one event handed to
// send_input. They answer null whatever became of the event.

#include <optional>
#include <string_view>

#include "kestrune-core/service/wire/input_event.hpp"

namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::viewer {

// The one character of `ch` when it holds exactly one Unicode scalar value
// (a letter with a combining accent is two); none otherwise.
std::optional<core::service::wire::Char> single_char(std::string_view ch);

class InputLog;

// `log` outlives the registry (the process's by default).
void register_input_commands(commands::Registry& registry, InputLog* log = nullptr);

}  // namespace kestrune::app::viewer
