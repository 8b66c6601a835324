/*
 * Keeps the device keys with the time of the last full fill, and answers whether an id is known,
 * absent or worth fetching. A mutex guards both, and the free functions at the end act on one
 * shared instance. Only a full replacement renews the time.
 */
#include "app/host_keys/device_key_cache.hpp"

namespace kestrune::app::host_keys {

CachedKey DeviceKeyCache::cached_key(std::uint32_t id, bool refresh_allowed) const {
  std::scoped_lock lock(mu_);
  if (!filled_) return Unknown{};
  if (auto it = filled_->keys.find(id); it != filled_->keys.end()) return KnownKey{it->second.key, it->second.v6};
  // The age matters only for a miss: with a fill 299 s old the id is absent, at 300 s it is
  // Unknown if the caller allows a refresh.
  if (refresh_allowed && clock_.now() - filled_->at >= kRefetchAfter) return Unknown{};
  return KnownAbsent{};
}

void DeviceKeyCache::replace(DeviceKeyMap keys) {
  const auto now = clock_.now();
  std::scoped_lock lock(mu_);
  filled_ = Filled{now, std::move(keys)};
}

void DeviceKeyCache::add_listed(std::span<const DeviceKey> keys) {
  const auto now = clock_.now();
  std::scoped_lock lock(mu_);
  // An existing fill keeps its time, so adding listed keys does not put off the next fetch.
  if (!filled_) filled_ = Filled{now - kRefetchAfter, {}};
  for (const DeviceKey& key : keys) filled_->keys.insert_or_assign(key.id, key);
}

void DeviceKeyCache::clear() {
  std::scoped_lock lock(mu_);
  filled_.reset();
}

DeviceKeyCache& device_key_cache() {
  // Allocated and never freed, so it stays usable by code that runs during static destruction.
  static DeviceKeyCache* cache = new DeviceKeyCache;
  return *cache;
}

CachedKey cached_key(std::uint32_t id, bool refresh_allowed) { return device_key_cache().cached_key(id, refresh_allowed); }

void clear_cache() { device_key_cache().clear(); }

}  // namespace kestrune::app::host_keys

namespace kestrune::app::host_keys {

void remember(const core::json::Value& devices) {
  const auto keys = device_keys_of(devices);
  device_key_cache().add_listed(keys);
}

void replace(std::span<const core::json::Value> lists) {
  DeviceKeyMap map;
  for (const auto& list : lists)
    for (const DeviceKey& key : device_keys_of(list)) map.insert_or_assign(key.id, key);
  device_key_cache().replace(std::move(map));
}

}  // namespace kestrune::app::host_keys
