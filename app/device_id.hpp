#pragma once
// Recognising a relay device id in text a person typed or pasted.

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::app {

inline constexpr std::size_t kDeviceIdDigits = 9;

// Every Unicode white-space character removed; the rest when it is exactly
// nine ASCII digits, otherwise nothing.
std::optional<std::string> is_device_id(std::string_view text);

}  // namespace kestrune::app
