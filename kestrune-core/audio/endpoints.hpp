#pragma once
// Reading the machine's playback endpoints: the default one's id, and an
// endpoint found by a fragment of its name. Failures are texts made of the
// failing step's label, ": " and the system's text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-core/audio/host.hpp"

namespace kestrune::core::audio {

inline constexpr std::string_view kEnumeratorLabel = "MMDeviceEnumerator";
inline constexpr std::string_view kDefaultEndpointLabel = "GetDefaultAudioEndpoint";
inline constexpr std::string_view kEnumEndpointsLabel = "EnumAudioEndpoints";
inline constexpr std::string_view kGetCountLabel = "GetCount";
inline constexpr std::string_view kGetIdLabel = "GetId";
inline constexpr std::string_view kGetIdUtf16Label = "GetId utf16";
inline constexpr std::string_view kEndpointVolumeLabel = "IAudioEndpointVolume";
inline constexpr std::string_view kSetMuteLabel = "SetMute";
inline constexpr std::string_view kPolicyLabel = "CoCreateInstance(CPolicyConfigClient)";
// The system's text for an id whose bytes are not UTF-8.
inline constexpr std::string_view kIdNotUtf8 = "the endpoint id is not valid UTF-8";

struct EndpointMatch {
  std::string id;
  std::string display_name;  // as the endpoint stores it
  friend bool operator==(const EndpointMatch&, const EndpointMatch&) = default;
};

// "label: text".
std::string step_error(std::string_view label, const platform::audio::Error& error);
// Eight lowercase hexadecimal digits.
std::string hex8(std::uint32_t code);

// The id of the endpoint, checked as UTF-8.
Result<std::string, std::string> endpoint_id(platform::audio::Endpoint& endpoint);

// The enumerator, or "MMDeviceEnumerator: ...".
Result<std::unique_ptr<platform::audio::DeviceEnumerator>, std::string> open_enumerator(const AudioHost& host);

// None when the system has no default render endpoint for the console role.
Result<std::optional<std::string>, std::string> default_render_endpoint_id(const AudioHost& host = os_audio_host());

// The first active render endpoint one of whose names, in the order friendly
// name, interface friendly name, description, contains the fragment
// ignoring case. An empty fragment matches the first endpoint with a name.
Result<std::optional<EndpointMatch>, std::string> find_render_endpoint(std::string_view fragment,
                                                                       const AudioHost& host = os_audio_host());

}  // namespace kestrune::core::audio
