/*
 * Reads device lists from JSON into typed keys, dropping entries that do not fit. A list passes
 * from the array check to the online filter and then to the parser for one device, which gives up
 * at the first required member that is missing or malformed. Answers holding such lists are merged
 * into one map by device id.
 */
#include "app/host_keys/device_key.hpp"

#include "kestrune-core/config/peer_keys.hpp"
#include "kestrune-core/ids/device_id.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::host_keys {
namespace {

using core::json::Value;

void add_keys(DeviceKeyMap& map, const Value& answer) {
  const Value* devices = answer.find(kDevicesMember);
  if (!devices) return;
  for (const DeviceKey& key : device_keys_of(*devices)) map.insert_or_assign(key.id, key);
}

}  // namespace

std::optional<DeviceKey> parse_device_key(const Value& device) {
  const Value* relay_id = device.find(kRelayIdMember);
  const std::string* relay_text = relay_id ? relay_id->if_string() : nullptr;
  if (!relay_text) return std::nullopt;
  const auto id = core::ids::parse_device_id(*relay_text);
  if (!id) return std::nullopt;

  const Value* public_key = device.find(kPublicKeyMember);
  const std::string* key_text = public_key ? public_key->if_string() : nullptr;
  if (!key_text) return std::nullopt;
  // The one 64-digit key reader the pinned keys use too.
  const auto key = core::config::known_peers::parse_pin(core::text::trim(*key_text));
  if (!key) return std::nullopt;

  const Value* protocol = device.find(kProtocolMember);
  const auto version = protocol ? protocol->as_u64() : std::nullopt;
  // The protocol is optional: a missing or unreadable version still yields a key, with v6 false.
  // Version 5 gives false, 6 gives true.
  return DeviceKey{.id = *id, .v6 = version && *version > kLastPreV6Protocol, .key = *key};
}

std::vector<DeviceKey> online_device_keys(std::span<const Value> elements) {
  std::vector<DeviceKey> out;
  for (const Value& element : elements) {
    const Value* online = element.find(kOnlineMember);
    const bool* is_online = online ? online->if_bool() : nullptr;
    // A missing or non-boolean "online" counts as offline, so the entry is skipped before its key
    // is parsed.
    if (!is_online || !*is_online) continue;
    if (auto key = parse_device_key(element)) out.push_back(*key);
  }
  return out;
}

std::vector<DeviceKey> device_keys_of(const Value& value) {
  const auto* elements = value.if_array();
  if (!elements) return {};
  return online_device_keys(*elements);
}

DeviceKeyMap key_map_of_answers(const Value& first, const Value* second) {
  DeviceKeyMap map;
  add_keys(map, first);
  // Added second so that its entries win over the first answer's for the same id.
  if (second) add_keys(map, *second);
  return map;
}

}  // namespace kestrune::app::host_keys
