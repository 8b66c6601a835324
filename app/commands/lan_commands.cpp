/*
 * Answers the page with the devices the LAN beacon has heard, as a JSON array. The command task
 * gathers the beacon's peers and this node's own key, then passes both to lan_device_entries,
 * which filters, merges and sorts without touching shared state. With no beacon running the answer
 * is an empty array, not an error.
 */
#include "app/commands/lan_commands.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "app/host/online_hooks.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/ids/device_id.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::commands {

namespace {

using core::discovery::LanPeer;
using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Answer<rows::lan_devices>> list_lan_devices(StatePtr st) {
  // Held as a local shared pointer so the beacon outlives the wait below even if the slot is
  // changed meanwhile.
  std::shared_ptr<host::LanBeacon> beacon = st->discovery ? st->discovery->get() : nullptr;
  if (!beacon) co_return Reply{"[]"};
  // Stays empty while there is no node; then no peer is filtered out as our own.
  std::optional<proto::PublicKey> own;
  if (st->node) {
    if (auto node = st->node->get()) own = node->public_key();
  }
  // The beacon's table is behind its own lock; waiting for it here never holds a worker.
  const std::vector<LanPeer> peers = co_await beacon->lookup();
  co_return Reply{lan_device_entries(peers, own).to_text()};
}

#pragma GCC diagnostic pop

}  // namespace

core::json::Value lan_device_entries(const std::vector<LanPeer>& peers, const std::optional<proto::PublicKey>& own_key) {
  // Points into peers, so nothing is copied until the entries are built; peers must stay unchanged
  // until then.
  std::vector<const LanPeer*> kept;
  for (const auto& peer : peers) {
    // Our own beacon comes back from the group: never list ourselves.
    if (own_key && peer.pubkey == *own_key) continue;
    // A newer sighting replaces the older one in place, so a key keeps the position where it was
    // first met. Sightings at times 5, 9 and 9 leave the second.
    auto same = std::find_if(kept.begin(), kept.end(), [&](const LanPeer* k) { return k->pubkey == peer.pubkey; });
    if (same == kept.end()) {
      kept.push_back(&peer);
    } else if (peer.seen > (*same)->seen) {
      *same = &peer;
    }
  }
  // Lower-cases each name once instead of in every comparison.
  std::vector<std::pair<std::string, const LanPeer*>> named;
  named.reserve(kept.size());
  for (const LanPeer* peer : kept) named.emplace_back(core::text::to_lower(peer->name), peer);
  // Stable, so names equal after lower-casing keep their first-met order: "Zed", "alpha", "Alpha"
  // becomes "alpha", "Alpha", "Zed".
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  core::json::Value out = core::json::Value::array();
  for (const auto& [lowered, peer] : named) {
    core::json::Value entry = core::json::Value::object();
    // A peer without an id gets an empty string here, and has_id states which case it is.
    entry.set("id", peer->id ? core::ids::format_device_id(*peer->id) : std::string());
    entry.set("has_id", peer->id.has_value());
    entry.set("name", peer->name);
    entry.set("addr", peer->addr.to_string());
    entry.set("platform", peer->platform);
    out.push_back(std::move(entry));
  }
  return out;
}

void register_lan_commands(Registry& registry) {
  registry.set<rows::lan_devices>([](StatePtr st) { return list_lan_devices(std::move(st)); });
}

}  // namespace kestrune::app::commands
