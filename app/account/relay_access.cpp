/*
 * Gets the grant for the relay and keeps it in the account file. Without force a stored grant is
 * returned, after one attempt to fill in a missing server key. Otherwise a new one is requested: a
 * guest calls without a token, a signed-in device registers first and then goes through request.
 * The account's fields are touched only inside acc.with, never across an await, so they may change
 * while a call is pending; the last step checks for that before it stores.
 */
#include "app/account/relay_access.hpp"

#include "app/account/account.hpp"
#include "app/account/api/call.hpp"
#include "app/account/device_name.hpp"
#include "app/account/device_registration.hpp"
#include "app/account/key_proof.hpp"
#include "app/account/request.hpp"
#include "app/account/server.hpp"
#include "app/i18n/tr.hpp"
#include "app/version.hpp"

namespace kestrune::app::account {

namespace json = core::json;
using core::config::RelayAccess;

json::Value relay_request_body(std::string_view public_key_hex, std::string_view name) {
  json::Value b = json::Value::object();
  b.set("public_key", std::string(public_key_hex));
  b.set("name", std::string(name));
  b.set("platform", std::string(kDevicePlatform));
  b.set("app_version", std::string(kAppVersion));
  return b;
}

namespace {

std::optional<std::string> non_empty_string(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  // A missing member, one of another type and an empty text all count as absent.
  if (!m || !m->is_string() || m->if_string()->empty()) return std::nullopt;
  return *m->if_string();
}

// The state a request was made in: guest, or signed in with this token.
struct RoadState {
  bool guest = false;
  std::optional<std::string> token;
};

// A token outweighs the guest flag: with both set, the state counts as signed in.
RoadState road_of(const Account::Fields& f) { return RoadState{f.file.guest && !f.file.token, f.file.token}; }

}  // namespace

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

core::runtime::Task<Result<RelayAccess, std::string>> fetch_relay_access(shell::AppHandle app, bool force) {
  Account& acc = state(app);
  // 1.
  if (!force) {
    std::optional<RelayAccess> stored = acc.with([](Account::Fields& f) { return f.file.relay; });
    if (stored && !stored->server_key.empty()) co_return *stored;
    // The grant is usable without its server key, so this fetch is a best effort: if it fails, the
    // stored grant is returned as it is and a later call tries again.
    if (stored) {
      const std::string base = acc.with([&](Account::Fields& f) { return server_base(f.file.server, acc.env()); });
      auto answer = co_await api::call(client_slot(app), "GET", base, std::string(kChallengePath), std::nullopt, std::nullopt);
      if (answer && parse_server_key(answer.value().find("server_key"))) {
        stored->server_key = *answer.value().find("server_key")->if_string();
        acc.with([&](Account::Fields& f) {
          // The stored grant may have been replaced or cleared during the await. The key goes only
          // into one with the same address.
          if (f.file.relay && f.file.relay->address == stored->address) {
            f.file.relay->server_key = stored->server_key;
            acc.save(f);
          }
        });
      }
      co_return *stored;
    }
  }
  // 2.
  const RoadState road = acc.with([](Account::Fields& f) { return road_of(f); });
  json::Value answer;
  if (road.guest) {
    // 3.
    const std::string base = acc.with([&](Account::Fields& f) { return server_base(f.file.server, acc.env()); });
    json::Value body = guest_relay_body(identity_public_hex(app), device_name(app));
    // Without a proof the request still goes out, just without that member.
    if (auto proof = co_await key_proof(app, std::string(kRelayGuestProofContext))) body.set("proof", std::move(*proof));
    auto r = co_await api::call(client_slot(app), "POST", base, std::string(kRelayGuestPath), std::nullopt, std::move(body));
    if (!r) co_return kestrune::err(api::error_text(r.error()));
    answer = std::move(r).value();
  } else {
    // 4.
    if (auto reg = co_await register_device(app, true); !reg) co_return kestrune::err(reg.error().detail);
    json::Value body = json::Value::object();
    if (auto proof = co_await key_proof(app, std::string(kRelayKeyProofContext))) body.set("proof", std::move(*proof));
    auto r = co_await request(app, "POST", std::string(kRelayKeyPath), std::move(body));
    if (!r) co_return kestrune::err(r.error().detail);
    answer = std::move(r).value();
  }
  // 5.
  const auto address = non_empty_string(answer, "address");
  const auto key = non_empty_string(answer, "key");
  if (!address || !key) co_return kestrune::err(std::string(kNoRelayText));
  RelayAccess grant{*address, *key, {}};
  // A missing server_key does not fail the grant. It is stored empty, and the next call without
  // force tries to fill it in.
  if (const json::Value* sk = answer.find("server_key"); sk && sk->is_string()) grant.server_key = *sk->if_string();
  // 6, 7: stored only into the state the request was made for.
  const bool stored = acc.with([&](Account::Fields& f) {
    const RoadState now = road_of(f);
    // A guest request needs a guest state now, a signed-in one the very same token. If token A
    // made the request and the user has since signed in with token B, A's grant is dropped and the
    // caller gets the sign-in text.
    const bool same = road.guest ? now.guest : (!now.guest && now.token && now.token == road.token);
    if (!same) return false;
    f.file.relay = grant;
    acc.save(f);
    return true;
  });
  if (!stored) co_return kestrune::err(std::string(i18n::tr("err.signIn")));
  co_return grant;
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::account
