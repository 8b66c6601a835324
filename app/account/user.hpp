#pragma once
// The user record as the account server answers it (an object or the short
// array form), and the guest agent's records.

#include <optional>
#include <string_view>

#include "app/account/account.hpp"
#include "common/result.hpp"
#include "kestrune-core/config/account_file.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::account {

using core::config::User;

// Keys in any order, unknown ones ignored, a key twice refused; or an array
// of at most four values in the declared order.
core::json::Result<User> read_user_text(std::string_view text);
core::json::Result<User> read_user(const core::json::Value& value);
// The four keys in order, "name" null when absent.
core::json::Value user_to_json(const User& user);

}  // namespace kestrune::app::account

namespace kestrune::app::account::guest_agent {

// A guest device's server and key, when it has a relay grant and no token.
std::optional<GuestCredentials> guest_credentials(const shell::AppHandle& app);
// An object replaces the guest agent record ("account" emitted after the lock); anything else is dropped.
void store_guest_record(const shell::AppHandle& app, const core::json::Value& record);

}  // namespace kestrune::app::account::guest_agent
