#pragma once
// Where the host's input goes: this process's desktop, or the secure desktop
// through an input-only helper client.

#include <variant>

#include "kestrune-core/input/injector.hpp"
#include "kestrune-desktop-helper/client/desktop_helper_client.hpp"

namespace kestrune::desktop_helper {

namespace input_backend {
struct Local {
  core::input::InputInjector injector;
};
struct DesktopHelper {
  DesktopHelperClient client;
};
}  // namespace input_backend

struct InputBackend {
  using Local = input_backend::Local;
  using DesktopHelper = input_backend::DesktopHelper;
  std::variant<Local, DesktopHelper> value;
};

}  // namespace kestrune::desktop_helper
