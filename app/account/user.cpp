/*
 * Converts user records between JSON and the User type, and reads or replaces the guest data in
 * the account state, whose fields are touched here only inside Account::with.
 */
#include "app/account/user.hpp"

#include "app/account/server.hpp"

namespace kestrune::app::account {

namespace json = core::json;

core::json::Result<User> read_user_text(std::string_view text) {
  json::Reader r(text);
  User out{};
  if (!json::RecordCodec<User>::read(r, out) || !r.finish()) return kestrune::err(r.take_error());
  return out;
}

// Goes through text so that both readers share one decoder and its rules.
core::json::Result<User> read_user(const json::Value& value) { const std::string text = value.to_text();
  return read_user_text(text);
}

json::Value user_to_json(const User& user) { return json::to_value(user); }

}  // namespace kestrune::app::account

namespace kestrune::app::account::guest_agent {

std::optional<GuestCredentials> guest_credentials(const shell::AppHandle& app) {
  Account& account = state(app);
  return account.with([&](Account::Fields& f) -> std::optional<GuestCredentials> {
    // A token rules the guest path out even if the guest flag and the relay grant are still there.
    if (!f.file.guest || f.file.token || !f.file.relay) return std::nullopt;
    return GuestCredentials{server_base(f.file.server, account.env()), f.file.relay->key};
  });
}

void store_guest_record(const shell::AppHandle& app, const json::Value& record) {
  if (!record.is_object()) return;
  state(app).with([&](Account::Fields& f) { f.guest_agent = record; });
  emit_status(app);
}

}  // namespace kestrune::app::account::guest_agent
