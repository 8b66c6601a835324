#pragma once
// The account server decides which tunnels exist and where each runs; the
// sync fetches its list, reconciles the store with it, starts or stops the
// tunnel socket and builds the view the tunnel page shows.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/account/request.hpp"
#include "app/account/tunnels/store.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account::tunnels {

inline constexpr std::string_view kTunnelsPath = "/v1/tunnels";
inline constexpr std::string_view kNoListLog = "tunnels: no list from the server";
// The server's limit when its answer gives none that can be read.
inline constexpr std::uint64_t kDefaultMaxPerDevice = 8;

// Starts sync_task on the runtime and returns at once (the account link's hook).
void spawn_sync(const shell::AppHandle& app);
// The background sync: nothing asked without a stored entry of the user;
// "tunnels-changed" on success, one INFO record on failure.
core::runtime::Task<void> sync_task(shell::AppHandle app);
// The fresh tunnel view, or the account error of the request.
core::runtime::Task<Result<core::json::Value, AccountError>> sync_server(shell::AppHandle app);
// Under the tunnel lock: the store reconciled with the server's list (saved
// only when it changed); the view without "socket" and "service".
core::json::Value merge_server(const shell::AppHandle& app, bool available, std::string_view user,
                               std::span<const core::json::Value> server, const core::json::Value& answer);
// The socket task running exactly while the signed-in, non-guest user has an
// enabled tunnel and the server offers tunnels.
void ensure_socket(const shell::AppHandle& app);

// Each server tunnel with "target" set to the URL of the stored tunnel of
// that id serving `user`, or null; a null element becomes {"target": ...}.
core::json::Value with_local_targets(std::span<const core::json::Value> server, const Store& store,
                                     std::string_view user);

// Start-up: spawn_sync installed as the account link's tunnel hook.
void install_sync(const shell::AppHandle& app);

}  // namespace kestrune::app::account::tunnels
