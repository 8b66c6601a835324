/*
 * Decides from a device's running sessions and recent authentication whether it may open another
 * session, and with which right; a single view-only source makes the result view-only.
 */
#include "app/auth/same_device.hpp"

namespace kestrune::app::host {

Preauthorization same_device_preauthorized(const DeviceKey& peer_key, const SessionRegistry& registry,
                                           DeviceMembership& membership, const platform::Clock& clock) {
  bool found = false;
  bool view_only = false;
  membership.with_device(peer_key, [&](const DeviceEntryView* entry) {
    if (!entry) return;
    const auto now = clock.now();
    for (const auto& m : entry->members) {
      found = true;
      // The registry's current right wins; the stored one serves only when the registry has no
      // policy.
      const auto current = registry.policy(m.sid);
      view_only = view_only || (current ? current->view_only : m.view_only);
    }
    if (entry->recent) {
      // Cut to whole seconds: 89.9 s counts as 89 and passes, 90 s does not.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry->recent->at);
      if (age < kRecentAuthorization) {
        found = true;
        view_only = view_only || entry->recent->view_only;
      }
    }
  });
  if (!found) return Preauthorization::No;
  return view_only ? Preauthorization::ViewOnly : Preauthorization::WithControl;
}

}  // namespace kestrune::app::host
