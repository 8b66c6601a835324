/*
 * Merges the vault's items from the server into the local password store, entry by entry, with the
 * later time winning. merge_items builds the file handle, and merge_into holds the store lock from
 * the read to the write, so no change made under that lock is lost in between.
 */
#include "app/account/vault/merge.hpp"

#include <mutex>
#include <string_view>

#include "app/peer_passwords/entries.hpp"
#include "kestrune-core/crypto/local_seal.hpp"

namespace kestrune::app::account::vault {

using peer_passwords::Entry;
using peer_passwords::Store;

std::uint64_t marker_cutoff(std::uint64_t now_ms) {
  // The subtraction is unsigned: without the test an early clock would wrap to a huge cutoff and
  // drop markers that are still young. A cutoff of 0 drops none.
  return now_ms < kMarkerLifetimeMs ? 0 : now_ms - kMarkerLifetimeMs;
}

// At equal times "abd" beats "abc" whichever side holds it, so two devices that merge each other's
// entries settle on the same password.
bool remote_wins(const Entry& local, const Entry& remote) {
  if (remote.t != local.t) return remote.t > local.t;
  if (!remote.p) return false;  // a marker never beats what is here on a tie
  if (!local.p) return true;
  // Byte order (char_traits compares as unsigned char); a prefix is the smaller.
  return std::string_view(*remote.p) > std::string_view(*local.p);
}

Store merge_maps(const Store& local, const Store& remote, std::uint64_t cutoff) {
  Store merged = local;
  for (const auto& [id, r] : remote) {
    // Only a password or a marker travels; a sealed text that does not open is neither.
    if (!r.p && r.sealed) continue;
    const Entry incoming{r.p, r.t, std::nullopt};
    auto it = merged.find(id);
    if (it == merged.end()) {
      merged.emplace(id, incoming);
    } else if (remote_wins(it->second, incoming)) {
      it->second = incoming;
    }
  }
  // Runs after the merge, so an old marker still overrides an even older password before it goes.
  // A marker exactly at the cutoff stays.
  std::erase_if(merged, [cutoff](const auto& kv) {
    const Entry& e = kv.second;
    return !e.p && !e.sealed && e.t < cutoff;
  });
  return merged;
}

Result<bool, std::string> merge_into(const peer_passwords::PasswordFile& file, const Store& remote) {
  std::lock_guard lock(peer_passwords::store_lock());
  auto local = file.read_for_sync();
  if (!local.ok()) return err(std::move(local).error());
  const Store merged = merge_maps(local.value(), remote, marker_cutoff(file.now_ms()));
  if (merged == local.value()) return false;
  auto written = file.write_store(merged);
  if (!written.ok()) return err(std::move(written).error());
  return true;
}

Result<bool, std::string> merge_items(const shell::AppHandle& app, const Store& remote,
                                      peer_passwords::PasswordFile::NowMs now_ms) {
  const peer_passwords::PasswordFile file(peer_passwords::store_path(app.env),
                                          core::crypto::local_seal_key_path(app.env), std::move(now_ms));
  return merge_into(file, remote);
}

}  // namespace kestrune::app::account::vault
