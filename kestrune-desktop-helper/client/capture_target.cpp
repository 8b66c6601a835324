// Each steering operation: a cell swapped here, or one request queued to the helper.

#include "kestrune-desktop-helper/client/capture_target.hpp"

#include <algorithm>
#include <limits>

#include "common/overloaded.hpp"

namespace kestrune::desktop_helper {

void CaptureTarget::request_idr() {
  std::visit(overloaded{
                 [](Local& l) { l.handle.cells.control->idr.swap(true); },
                 [](DesktopHelper& h) { h.client.send(Request::RequestIdr{}); },
             },
             value);
}

void CaptureTarget::set_bitrate(std::uint32_t kbps) {
  std::visit(overloaded{
                 [&](Local& l) { l.handle.cells.control->bitrate_kbps.swap(std::max<std::uint32_t>(kbps, 1)); },
                 [&](DesktopHelper& h) { h.client.send(Request::SetBitrate{kbps}); },
             },
             value);
}

void CaptureTarget::switch_output(std::uint32_t idx) {
  std::visit(overloaded{
                 [&](Local& l) {
                   // The cell is signed and -1 means "no switch": an index past its
                   // range must not wrap into that (it names no output either way).
                   constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
                   l.handle.cells.control->switch_to.swap(static_cast<std::int32_t>(std::min(idx, kMax)));
                 },
                 [&](DesktopHelper& h) { h.client.send(Request::SwitchOutput{idx}); },
             },
             value);
}

std::uint32_t CaptureTarget::current_output() const {
  return std::visit(overloaded{
                        [](const Local& l) { return l.handle.cells.output->load(); },
                        [](const DesktopHelper& h) { return h.client.output(); },
                    },
                    value);
}

bool CaptureTarget::is_alive() const {
  return std::visit(overloaded{
                        [](const Local& l) { return l.handle.cells.alive->load(); },
                        [](const DesktopHelper& h) { return h.client.alive(); },
                    },
                    value);
}

void CaptureTarget::stop() {
  std::visit(overloaded{
                 [](Local& l) { l.handle.stop(); },
                 [](DesktopHelper& h) { h.client.stop(); },
             },
             value);
}

}  // namespace kestrune::desktop_helper
