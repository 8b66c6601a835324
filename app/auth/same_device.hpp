#pragma once
// A device already connected, or fully authorised less than 90 s ago, may
// open a further session without a new proof or approval window.

#include <chrono>

#include "app/host/device_membership.hpp"
#include "app/host/session_registry.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::host {

inline constexpr std::chrono::seconds kRecentAuthorization{90};
inline constexpr std::string_view kPreauthorizedLog =
    "same-device session pre-authorized (existing authorized session) — skipping OTP + popup";

enum class Preauthorization { No, WithControl, ViewOnly };

// Takes the membership table's lock before the registry's (the registry's
// once per member), never the other way round.
Preauthorization same_device_preauthorized(const DeviceKey& peer_key, const SessionRegistry& registry,
                                           DeviceMembership& membership, const platform::Clock& clock);

}  // namespace kestrune::app::host
