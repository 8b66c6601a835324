#pragma once
// Single sign-on in the user's own browser: the organisation lookup, the
// sign-on itself (PKCE with S256 and a state value, the browser sent back to
// our loopback endpoint) and the cancel of a pending one. A sign-on ends as
// a password sign-in ends, in finish_sign_in; no vault opening follows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/commands/records.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account::sso {

using commands::AccountError;
using commands::AccountStatus;
using namespace std::chrono_literals;

inline constexpr std::string_view kTarget = "kestrune_app::account::sso";
inline constexpr std::string_view kDiscoverPath = "/v1/auth/sso/discover";
inline constexpr std::string_view kStartPath = "/v1/auth/sso/start";
inline constexpr std::string_view kTokenPath = "/v1/auth/sso/token";
inline constexpr auto kSignOnLimit = 300s;
inline constexpr std::size_t kVerifierBytes = 32;
inline constexpr std::size_t kStateBytes = 24;
inline constexpr std::string_view kMainLabel = "main";

inline constexpr std::string_view kCannotStartPrefix = "Cannot start the sign-in (";
inline constexpr std::string_view kBadServerText = "The address of the account server is not valid.";
inline constexpr std::string_view kCannotOpenPrefix = "Cannot open the browser (";
inline constexpr std::string_view kCancelledText = "The sign-in was cancelled.";
inline constexpr std::string_view kCancelledCode = "sso_cancelled";
inline constexpr std::string_view kTooLongText = "The sign-in took too long. Try again.";
inline constexpr std::string_view kDidNotWorkPrefix = "The sign-in did not work: ";
inline constexpr std::string_view kWaitsLog = "account: the SSO sign-in waits for the browser";
inline constexpr std::string_view kDidNotFinishLog = "account: the SSO sign-in did not finish";

// RFC 4648 section 5, without padding.
std::string base64url(std::span<const std::uint8_t> bytes);
// 32 fresh random bytes as base64url: 43 characters.
std::string new_verifier();
// 24 fresh random bytes as base64url: 32 characters.
std::string new_state();
// base64url of the SHA-256 of the verifier's characters.
std::string challenge_of(std::string_view verifier);
// The start page's address; none when the base with the path is no URL.
std::optional<std::string> start_address(std::string_view base, std::string_view email, std::string_view redirect,
                                         std::string_view challenge, std::string_view state);

// {"sso": false, "required": false, "org": null} for a 404, else the server's answer.
core::runtime::Task<Result<core::json::Value, AccountError>> discover(shell::AppHandle app, std::string server,
                                                                     std::string email);

struct RunOptions {
  core::runtime::Clock* clock = nullptr;  // none: the system's
};
core::runtime::Task<Result<AccountStatus, AccountError>> run(shell::AppHandle app, std::string server,
                                                            std::string email, RunOptions options = {});

// Signals the pending sign-on, if any.
void cancel_pending();
// Empties the pending slot when it holds this sign-on, without signalling.
void release_cancel(std::uint64_t number);
// The number the next sign-on takes (tests read it to tell sign-ons apart).
std::uint64_t next_sign_on_number();
AccountError cancelled_error();

// The user's browser through the system opener; the error is why it did not start.
Result<void, std::string> open_browser(const std::string& address);
// Unminimize, show and focus the window "main" when it exists, each failure ignored.
void focus_main_window(const shell::AppHandle& app);

// The three commands.
void register_sso_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::account::sso
