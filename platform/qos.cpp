/*
 * Looks up the DSCP value for a traffic type in a fixed table and renders errors as text; an
 * unknown type gives nothing, which differs from best effort's valid 0.
 */
#include "platform/qos.hpp"

#include <string>

namespace kestrune::platform::qos {

std::string Error::to_string() const { return message + " (os error " + std::to_string(code) + ")"; }

std::optional<std::uint8_t> dscp_for(std::uint32_t traffic_type) {
  switch (traffic_type) {
    case kTrafficBestEffort: return 0;
    case kTrafficBackground: return 8;        // CS1
    case kTrafficExcellentEffort: return 24;  // CS3
    case kTrafficAudioVideo: return 40;       // CS5
    case kTrafficVoice: return 46;            // EF
    case kTrafficControl: return 48;          // CS6
    default: return std::nullopt;
  }
}

}  // namespace kestrune::platform::qos
