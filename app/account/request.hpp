#pragma once
// Calls on behalf of the signed-in user: the session's token added, a
// refused token turned into the local sign-out, failures shaped for the page.

#include <optional>
#include <string>
#include <string_view>

#include "app/account/api/call.hpp"
#include "app/commands/records.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account {

using commands::AccountError;

inline constexpr std::string_view kSignedOutDetail = "You are signed out. Sign in again.";
inline constexpr std::uint16_t kUnauthorized = 401;
inline constexpr std::uint16_t kNotFound = 404;
inline constexpr std::uint16_t kConflict = 409;

AccountError account_error_from_response(const api::ApiError& error);

// The client of the application: a slot managed in its states when there is
// one (tests), else the process's.
api::ClientSlot& client_slot(const shell::AppHandle& app);

core::runtime::Task<Result<core::json::Value, AccountError>> request(shell::AppHandle app, std::string method,
                                                                     std::string path,
                                                                     std::optional<core::json::Value> body = {});

}  // namespace kestrune::app::account

namespace kestrune::app::state {
template <>
struct ManagedName<app::account::api::ClientSlot> {
  static constexpr std::string_view value = "kestrune_app::account::api::ClientSlot";
};
}  // namespace kestrune::app::state
