/*
 * Opens a viewer's pad by opening the bus, plugging a target in and waiting until it is ready, in
 * that order, and turns a failure at any of these steps into a logged warning and a recording pad.
 */
#include "kestrune-core/input/types.hpp"

#include <fmt/format.h>

#include "kestrune-core/input/vigem.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::core::input {

std::unique_ptr<VirtualPad> open_virtual_pad(std::uint8_t kind, std::uint8_t target) {
  return open_virtual_pad(kind, target, platform::pad_bus::os_pad_bus(), platform::system_clock());
}

std::unique_ptr<VirtualPad> open_virtual_pad(std::uint8_t kind, std::uint8_t target, platform::pad_bus::PadBus& bus,
                                             const platform::Clock& clock) {
  auto unavailable = [&](const VigemError& e) -> std::unique_ptr<VirtualPad> {
    log::warn(kPadTypesTarget, fmt::format(fmt::runtime(kPadUnavailable), e.to_string()));
    return std::make_unique<RecordingPad>(kind);
  };
  auto handle = open_bus(bus);
  if (!handle) return unavailable(handle.error());
  VigemClient t = make_target(std::move(handle).value(), pad_type_for(kind, target));
  Result<void, VigemError> ready = plug_in(t);
  if (ready) ready = wait_ready(t);
  // When plug_in failed the serial is still 0, so unplug sends nothing; after a failed wait it
  // gives the serial back before the handle closes.
  if (!ready) {
    (void)unplug(t);
    t.bus->close();
    return unavailable(ready.error());
  }
  return std::make_unique<VigemPad>(std::move(t), kind, clock);
}

}  // namespace kestrune::core::input
