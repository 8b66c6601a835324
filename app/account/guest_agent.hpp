#pragma once
// A guest machine's calls to the account server, made with its guest key:
// the consent it tells the server, and the turn-off when it signs out.

#include <optional>
#include <string>
#include <string_view>

#include "app/account/account.hpp"
#include "app/account/request.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account::guest_agent {

inline constexpr std::string_view kTarget = "kestrune_app::account::guest_agent";
inline constexpr std::string_view kGuestPath = "/v1/guest";
inline constexpr std::string_view kCannotTurnOffLog = "account: cannot turn off the guest AI agent setting";

// One call with the guest key as bearer; no key held: the "not online yet"
// error with nothing sent. A 401 is an ordinary failure here.
core::runtime::Task<Result<core::json::Value, AccountError>> guest_request(shell::AppHandle app, std::string method,
                                                                           std::string path,
                                                                           std::optional<core::json::Value> body);

// PUT /v1/guest with this machine's consent (allow_shell only with
// allow_agent); the answer's "guest" becomes the guest record.
core::runtime::Task<Result<void, AccountError>> push_guest_settings(shell::AppHandle app);

// A detached PUT /v1/guest turning both permissions off, with its own copies
// of the server and the key; a failure is logged only.
void turn_off_guest_agent(const shell::AppHandle& app, GuestCredentials credentials);

// Fills the sign-out's turn-off hook.
void install_hooks(const shell::AppHandle& app);

}  // namespace kestrune::app::account::guest_agent
