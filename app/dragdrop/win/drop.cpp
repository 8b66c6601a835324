/*
 * Passes the paths to the platform's drop, logs the report that comes back and reduces it to
 * dropped, not dropped or an error text.
 */
#include "app/dragdrop/win/drop.hpp"

#include "kestrune-core/log/log.hpp"

namespace kestrune::app::dragdrop::win::local_drop {

Result<bool, std::string> drop_paths(const std::vector<std::filesystem::path>& paths,
                                     const platform::dragdrop::DropOptions& options) {
  if (paths.empty()) return false;
  auto report = platform::dragdrop::drop_paths(paths, options);
  if (!report) return err(report.error());
  core::log::info(kLogTarget, kDropEnded,
                  {{"hr", report->outcome},
                   {"effect", report->effect},
                   {"feedback", static_cast<std::uint64_t>(report->feedback)},
                   {"last", report->last}});
  // A drop can run and still report an error. It is checked after the logging, so the outcome and
  // effect are on record either way.
  if (report->error) return err(*report->error);
  return report->dropped;
}

}  // namespace kestrune::app::dragdrop::win::local_drop
