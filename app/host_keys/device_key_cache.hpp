#pragma once
// The process's cache of account device keys, the expected host keys of
// devices without a pin. A listed device is used however old the entry; a
// missing one is fetched at most once per 300 s.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "app/host_keys/device_key.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::host_keys {

inline constexpr std::chrono::seconds kRefetchAfter{300};

struct KnownKey {
  proto::PublicKey key{};
  bool v6 = false;
  friend bool operator==(const KnownKey&, const KnownKey&) = default;
};
// The account lists no such device, and it is too early to ask again.
struct KnownAbsent {
  friend bool operator==(const KnownAbsent&, const KnownAbsent&) = default;
};
// Nothing cached yet, or a missing device may be fetched now.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
using CachedKey = std::variant<Unknown, KnownAbsent, KnownKey>;

class DeviceKeyCache {
 public:
  explicit DeviceKeyCache(const platform::Clock& clock = platform::system_clock()) : clock_(clock) {}

  CachedKey cached_key(std::uint32_t id, bool refresh_allowed) const;
  // After a fetch: the whole content, filled now.
  void replace(DeviceKeyMap keys);
  // Keys a device list command fetched: added (an id replaced); an empty
  // cache is created with an instant already 300 s old, so a device it lacks
  // is still fetched at once.
  void add_listed(std::span<const DeviceKey> keys);
  void clear();

 private:
  struct Filled {
    platform::MonoTime at;
    DeviceKeyMap keys;
  };
  const platform::Clock& clock_;
  mutable std::mutex mu_;  // guards filled_; held for one lookup or replacement, never across a fetch
  std::optional<Filled> filled_;
};

// The process's one cache, on the system clock.
DeviceKeyCache& device_key_cache();

// The process cache's lookup.
CachedKey cached_key(std::uint32_t id, bool refresh_allowed);
// Empties the process cache (the account's local sign-out).
void clear_cache();

// The table's operations as the account layer names them.
// A device list command's "devices": its entries added.
void remember(const core::json::Value& devices);
// A fetch's lists in order, a later entry replacing an earlier one; the whole table, stamped now.
void replace(std::span<const core::json::Value> lists);
inline CachedKey cached(std::uint32_t id, bool refetch_on_miss) { return cached_key(id, refetch_on_miss); }
inline void forget() { clear_cache(); }

}  // namespace kestrune::app::host_keys
