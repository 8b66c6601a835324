/*
 * Finds the published key for a device id, going to the account server only when the cache answers
 * Unknown. A fetch asks for both lists under one time limit, stores them in the cache, and the
 * result is then read back from there. A late or failed fetch leaves the cache as it was.
 */
#include "app/host_keys/lookup.hpp"

#include <vector>

#include "app/account/account.hpp"
#include "app/account/request.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"

namespace kestrune::app::host_keys {

namespace json = core::json;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

core::runtime::Task<std::pair<ListAnswer, ListAnswer>> fetch_device_lists(shell::AppHandle app) {
  ListAnswer mine = co_await account::request(app, "GET", "/v1/devices");
  ListAnswer shared = co_await account::request(app, "GET", "/v1/orgs/devices");
  co_return std::pair{std::move(mine), std::move(shared)};
}

namespace {

std::optional<KnownKey> known(const CachedKey& c) {
  if (const auto* k = std::get_if<KnownKey>(&c)) return *k;
  return std::nullopt;
}

json::Value devices_of(const json::Value& answer) {
  const json::Value* d = answer.find(kDevicesMember);
  return d ? *d : json::Value();
}

}  // namespace

core::runtime::Task<std::optional<KnownKey>> lookup(shell::AppHandle app, std::uint32_t id, core::runtime::Clock* clock) {
  auto& acct = account::state(app);
  if (!acct.is_signed_in()) co_return std::nullopt;
  const CachedKey first = cached(id, true);
  // A known key or a recorded absence ends here without a request; absence becomes none.
  if (!std::holds_alternative<Unknown>(first)) co_return known(first);
  auto& c = clock ? *clock : core::runtime::system_clock();
  auto fetched = co_await core::runtime::with_timeout(c, kFetchLimit, fetch_device_lists(app));
  if (!fetched) {
    core::log::info(kTarget, kKeysLateLog);
  } else if (fetched->first) {
    // The first list is required, the second optional: if only the second fails, the table is
    // still replaced and stamped, without the shared devices. If the first fails, nothing is
    // stored, so the next lookup may fetch again.
    std::vector<json::Value> lists{devices_of(fetched->first.value())};
    if (fetched->second) lists.push_back(devices_of(fetched->second.value()));
    replace(lists);
  }
  // Refresh is off because the fetch has had its turn. Unknown, left by a failed fetch into an
  // empty cache, also becomes none.
  co_return known(cached(id, false));
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::host_keys
