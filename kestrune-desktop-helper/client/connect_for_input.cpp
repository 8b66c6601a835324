// Secure-desktop input through the helper, or local input when it cannot be had.

#include "kestrune-core/log/log.hpp"
#include "kestrune-desktop-helper/client/input_backend.hpp"

namespace kestrune::desktop_helper {

InputBackend DesktopHelperClient::connect_for_input(const client::Connections& connections,
                                                    platform::input::InputSystem& input) {
  // A failure to open the worker is carried into started, so both steps share one warning and one
  // fallback. Passing no initial request is what makes the client input-only. The choice is made
  // once: a helper that dies later is not replaced by local input here.
  auto worker = open_worker(connections);
  Result<DesktopHelperClient> started =
      worker ? start_capture(std::move(worker).value(), std::nullopt) : Result<DesktopHelperClient>(err(worker.error()));
  if (started) return InputBackend{InputBackend::DesktopHelper{std::move(started).value()}};
  core::log::warn(client::kClientTarget, client::kServiceUnavailable, {{"error", started.error().to_string()}});
  return InputBackend{InputBackend::Local{core::input::InputInjector(input)}};
}

}  // namespace kestrune::desktop_helper
