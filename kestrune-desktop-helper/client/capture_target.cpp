// Each steering operation: the local run's own steering, or one request
// queued to the helper.

#include "kestrune-desktop-helper/client/capture_target.hpp"

#include "common/overloaded.hpp"

namespace kestrune::desktop_helper {

// The visitor needs a lambda for both alternatives, so a new form of target fails to compile until
// every operation handles it.
void CaptureTarget::request_idr() {
  std::visit(overloaded{
                 [](Local& l) { l.handle.request_idr(); },
                 [](DesktopHelper& h) { h.client.send(Request::RequestIdr{}); },
             },
             value);
}

void CaptureTarget::set_bitrate(std::uint32_t kbps) {
  std::visit(overloaded{
                 [&](Local& l) { l.handle.set_bitrate(kbps); },
                 [&](DesktopHelper& h) { h.client.send(Request::SetBitrate{kbps}); },
             },
             value);
}

void CaptureTarget::switch_output(std::uint32_t idx) {
  std::visit(overloaded{
                 [&](Local& l) { l.handle.switch_output(idx); },
                 [&](DesktopHelper& h) { h.client.send(Request::SwitchOutput{idx}); },
             },
             value);
}

// The helper form returns the output from the worker's last state reply, so just after
// switch_output it can still give the old one. A moved-from client reads as 0.
std::uint32_t CaptureTarget::current_output() const {
  return std::visit(overloaded{
                        [](const Local& l) { return l.handle.output(); },
                        [](const DesktopHelper& h) { return h.client.output(); },
                    },
                    value);
}

// For the helper this turns false once its request thread has left its loop, for instance after a
// failed write or an unanswered request.
bool CaptureTarget::is_alive() const {
  return std::visit(overloaded{
                        [](const Local& l) { return l.handle.alive(); },
                        [](const DesktopHelper& h) { return h.client.alive(); },
                    },
                    value);
}

// The destructor calls this again after an explicit stop and also on a moved-from target, so both
// forms have to accept a repeated call.
void CaptureTarget::stop() {
  std::visit(overloaded{
                 [](Local& l) { l.handle.stop(); },
                 [](DesktopHelper& h) { h.client.stop(); },
             },
             value);
}

}  // namespace kestrune::desktop_helper
