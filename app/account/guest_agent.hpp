#pragma once
// A guest machine's calls to the account server, made with its guest key:
// the consent it tells the server, the turn-off when it signs out, and a
// viewer's claim that links this machine to its account for AI agents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/account.hpp"
#include "app/account/request.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::account::guest_agent {

inline constexpr std::string_view kTarget = "kestrune_app::account::guest_agent";
inline constexpr std::string_view kGuestPath = "/v1/guest";
inline constexpr std::string_view kCannotTurnOffLog = "account: cannot turn off the guest AI agent setting";
inline constexpr std::string_view kClaimsPath = "/v1/guest/claims";
inline constexpr std::string_view kClaimedLog = "account: an account linked this guest machine";
inline constexpr std::string_view kClaimRefusedLog = "agent claim refused";
// Log target of the claim: it belongs to the host session.
inline constexpr std::string_view kClaimLogTarget = "kestrune_app::host";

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

// What a viewer's claim needs, taken when its message came in.
struct ClaimRequest {
  std::string token;
  std::uint64_t sid = 0;
  bool view_only = true;
  core::runtime::Sender<core::service::wire::DataMsg> outbound;
};

// The claim task: refused here for a view-only session, a machine that is
// not a guest or has AI agents off; else the token goes to the server and
// the answer's guest record is kept. The outcome goes back as AgentClaimed,
// waiting for room; a closed queue drops it. The token is never logged.
core::runtime::Task<> accept_claim(shell::AppHandle app, ClaimRequest claim);

// Fills the sign-out's turn-off hook.
void install_hooks(const shell::AppHandle& app);

}  // namespace kestrune::app::account::guest_agent
