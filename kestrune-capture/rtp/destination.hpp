#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/udp.hpp"

namespace kestrune::capture::rtp {

inline constexpr std::string_view kDestResolveError = "rtp dest resolve '{}': {}";
inline constexpr std::string_view kDestNoAddress = "rtp dest '{}' resolved to no address";

// "rtp://host:port/anything" or "host:port" to the first address it names.
Result<platform::IpEndpoint, std::string> resolve_dest(std::string_view text);

}  // namespace kestrune::capture::rtp
