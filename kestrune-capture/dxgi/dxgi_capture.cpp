/*
 * Builds and rebuilds the duplication of one output. create() gathers the display system, the
 * output and its device, then hands over to duplicate(), which recreate() also uses after a loss.
 * Each attempt first moves the thread to the input desktop, because the desktop may have changed
 * since the last one. A success refreshes the mode, the duplication and the composition buffer
 * together.
 */
#include "kestrune-capture/dxgi/dxgi_capture.hpp"

#include <new>

#include "kestrune-capture/dxgi/outputs.hpp"
#include "kestrune-core/log/once.hpp"

namespace kestrune::capture::dxgi {
namespace {

namespace pc = platform::capture;

// The input desktop this thread moved to, closed when it moves on.
struct DesktopSlot {
  pc::Desktops* owner = nullptr;
  pc::DesktopHandle handle = 0;
};
// A thread's desktop is its own setting, so each thread remembers the handle it moved to.
thread_local std::optional<DesktopSlot> t_input_desktop;

bool desktop_busy(std::uint32_t code) {
  return code == pc::kErrorAccessDenied || code == pc::kErrorNotCurrentlyAvailable;
}

}  // namespace

bool attach_input_desktop(pc::Desktops& desktops) {
  auto input = desktops.open_input_desktop();
  if (!input) return false;
  const auto mine = desktops.thread_desktop_name();
  const auto theirs = desktops.desktop_name(*input);
  // Already there, so the new handle is not needed. If either name cannot be read, the switch is
  // tried anyway.
  if (mine && theirs && *mine == *theirs) {
    desktops.close_desktop(*input);
    return true;
  }
  if (!desktops.set_thread_desktop(*input)) {
    desktops.close_desktop(*input);
    return false;
  }
  // Only the system that opened the previous one can close it.
  if (t_input_desktop && t_input_desktop->owner == &desktops) desktops.close_desktop(t_input_desktop->handle);
  t_input_desktop = DesktopSlot{&desktops, *input};
  return true;
}

Result<std::unique_ptr<DxgiCapture>, Error> DxgiCapture::create(std::uint32_t index, SharedCell<bool> stop,
                                                                bool rebuild, CaptureDeps deps) {
  auto factory = deps.displays->open();
  if (!factory) return err(std::move(factory).error());
  auto selected = select_output(**factory, index);
  if (!selected) return err(std::move(selected).error());
  auto device = (*factory)->create_device(selected->output);
  if (!device) return err(std::move(device).error());
  // Only the exact value "0" turns the raised priority off; an unset variable or other text leaves
  // it on.
  if (deps.env(kGpuPriorityEnv) != std::optional<std::string>("0")) {
    (*device)->set_gpu_thread_priority(kGpuThreadPriority);
  }
  auto source = std::make_unique<DxgiCapture>();
  source->factory = std::move(factory).value();
  source->device = std::move(device).value();
  source->output = std::move(selected->output);
  source->output_index = selected->index;
  source->stop = std::move(stop);
  source->deps = std::move(deps);
  // duplicate() works on the members, so the factory, device, output, stop cell and deps must all
  // be set before this call.
  auto made = source->duplicate(rebuild);
  if (!made) return err(std::move(made).error());
  return source;
}

Result<void, Error> DxgiCapture::duplicate(bool rebuild) {
  for (int attempt = 1;; ++attempt) {
    (void)attach_input_desktop(*deps.desktops);
    auto made = device->duplicate_output(output);
    if (made && *made) {
      mode = (*made)->desc();
      if (auto notice = (*made)->notice()) core::log::info_once(kDeviceTarget, *notice);
      duplication = std::move(made).value();
      try {
        // Four bytes per pixel; the widening to size_t comes first, so the product is not computed
        // in 32 bits. A 1920 × 1080 mode takes 8,294,400 bytes.
        composition.assign(std::size_t{mode.width} * mode.height * 4, 0);
      } catch (const std::bad_alloc&) {
        composition.clear();
        return err(Error{"composition buffer", "out of memory", pc::kErrorOutOfMemory});
      }
      output_rect.reset();
      return {};
    }
    // A success without a duplication counts as a failure without a code.
    Error e = made ? Error{"DuplicateOutput", "no duplication was returned", 0} : std::move(made).error();
    const bool busy = desktop_busy(e.code);
    if (busy) {
      // The output is looked up afresh before the next attempt; if the lookup fails, the old one
      // is tried again.
      if (auto again = select_output(*factory, output_index)) {
        output = std::move(again->output);
        output_index = again->index;
      }
    }
    const int limit = busy && !rebuild ? kBusyAttempts : kAttempts;
    if (attempt >= limit || (stop && stop->load())) {
      // The substituted code makes the frame loop treat a missing duplication as a busy desktop
      // and keep waiting. It is set after `busy` was computed, so here such a failure gets just 3
      // attempts.
      if (e.code == 0) e = Error{e.call, std::string(pc::kNotCurrentlyAvailableText), pc::kErrorNotCurrentlyAvailable};
      return err(std::move(e));
    }
    deps.sleeper->sleep_until(deps.clock->now() + kRetryPause);
  }
}

Result<void, Error> DxgiCapture::recreate() {
  deps.sleeper->sleep_until(deps.clock->now() + kRetryPause);
  if (auto again = select_output(*factory, output_index)) {
    output = std::move(again->output);
    output_index = again->index;
  }
  // Passing false allows the long retry: 25 busy attempts with 24 pauses of 200 ms, about 4.8 s
  // plus the time of the calls.
  return duplicate(false);
}

std::span<const std::uint8_t> DxgiCapture::desktop_image() const {
  if (!duplication) return {};
  return duplication->image();
}

}  // namespace kestrune::capture::dxgi
