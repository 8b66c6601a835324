#pragma once
// Host keys as the account server lists them: each online device of the
// account (and of its organisations) with its relay id, static public key
// and protocol version. The lists are outside input: anything of the wrong
// shape is skipped, never trusted.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrune-core/json/value.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::app::host_keys {

inline constexpr std::string_view kDevicesMember = "devices";
inline constexpr std::string_view kOnlineMember = "online";
inline constexpr std::string_view kRelayIdMember = "relay_id";
inline constexpr std::string_view kPublicKeyMember = "public_key";
inline constexpr std::string_view kProtocolMember = "protocol";
// Protocol versions above this one speak v6.
inline constexpr std::uint64_t kLastPreV6Protocol = 5;

struct DeviceKey {
  std::uint32_t id = 0;
  bool v6 = false;
  proto::PublicKey key{};
  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

using DeviceKeyMap = std::unordered_map<std::uint32_t, DeviceKey>;

// One device object: a "relay_id" that reads as a device id and a
// "public_key" of 64 hexadecimal digits once trimmed; none otherwise.
std::optional<DeviceKey> parse_device_key(const core::json::Value& device);

// The elements whose "online" is true and that parse, in order.
std::vector<DeviceKey> online_device_keys(std::span<const core::json::Value> elements);

// online_device_keys of an array; nothing for any other value.
std::vector<DeviceKey> device_keys_of(const core::json::Value& value);

// The keys of the first answer's "devices", then of the second's (when it
// came); a later entry replaces an earlier one of the same id.
DeviceKeyMap key_map_of_answers(const core::json::Value& first, const core::json::Value* second);

}  // namespace kestrune::app::host_keys
