/*
 * Reads the files of the drag under way through the platform's probe and logs how many there were;
 * a failure goes back unchanged and unlogged.
 */
#include "app/dragdrop/win/probe.hpp"

#include "kestrune-core/log/log.hpp"

namespace kestrune::app::dragdrop::win::probe {

Result<std::vector<std::filesystem::path>, std::string> read_drag(const platform::dragdrop::ProbeOptions& options) {
  auto paths = platform::dragdrop::read_drag(options);
  if (!paths) return paths;
  core::log::info(kLogTarget, kProbeRead, {{"n", static_cast<std::uint64_t>(paths->size())}});
  return paths;
}

void stop() { platform::dragdrop::stop(); }

}  // namespace kestrune::app::dragdrop::win::probe
