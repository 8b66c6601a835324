#pragma once
// Folding the server's copy of the saved passwords into this device's store:
// per identifier the later write wins, ties broken the same way everywhere,
// removal markers kept for 90 days so that they reach the other devices.

#include <cstdint>

#include "app/peer_passwords/store.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"

namespace kestrune::app::account::vault {

inline constexpr std::uint64_t kMarkerLifetimeMs = 7776000000ull;  // 90 days

// The time below which a marker is dropped (0 while `now_ms` is smaller than the lifetime).
std::uint64_t marker_cutoff(std::uint64_t now_ms);
// True when `remote` replaces `local` (the same rule on every device).
bool remote_wins(const peer_passwords::Entry& local, const peer_passwords::Entry& remote);
// The local map with the remote one folded in and the expired markers removed.
peer_passwords::Store merge_maps(const peer_passwords::Store& local, const peer_passwords::Store& remote,
                                 std::uint64_t cutoff);

// Under the store lock: read (refusing a store that cannot be read), merge,
// and write only when the map changed. True when the file was rewritten.
Result<bool, std::string> merge_into(const peer_passwords::PasswordFile& file, const peer_passwords::Store& remote);
// The same on this user's store (the wall clock unless `now_ms` is given).
Result<bool, std::string> merge_items(const shell::AppHandle& app, const peer_passwords::Store& remote,
                                      peer_passwords::PasswordFile::NowMs now_ms = {});

}  // namespace kestrune::app::account::vault
