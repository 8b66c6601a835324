/*
 * Picks the secret that the claimed kind must be proven against, runs the proof as a coroutine and
 * turns its outcome into a yes or no. It books no failures itself: that is left to
 * note_wrong_password, which feeds the throttle tables and acts on what they answer.
 */
#include "app/auth/verify.hpp"

#include <optional>
#include <string>

#include "app/auth/session_password.hpp"
#include "app/auth/throttle.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/service/password.hpp"

namespace kestrune::app::auth {

namespace {

namespace host_auth = core::service::auth;
using core::service::wire::SecretKind;

Bytes bytes_of(std::string_view text) {
  const auto b = as_bytes(text);
  return Bytes(b.begin(), b.end());
}

std::shared_ptr<state::AppState> app_state(const shell::AppHandle& app) {
  return app.states ? app.states->try_get<state::AppState>() : nullptr;
}

}  // namespace

boost::asio::awaitable<bool> verify_password(core::connection::Session& session, const shell::AppHandle& app,
                                             host_auth::first::PakeStart start, std::string_view permanent_password,
                                             core::runtime::Clock& clock) {
  // Stays empty for a link, an unset password or a permanent one that is switched off; accept_peer
  // is still run, with no secret to match.
  std::optional<Bytes> secret;
  std::string otp;
  switch (start.kind) {
    case SecretKind::otp: {
      if (const auto st = app_state(app)) otp = st->session_password->get();
      if (!otp.empty()) secret = bytes_of(core::service::normalize_password(otp));
      break;
    }
    case SecretKind::permanent:
      if (!permanent_password.empty() && !permanent_password_off()) secret = bytes_of(permanent_password);
      break;
    case SecretKind::link:
      break;
  }
  // Copied first because start is moved into the call below.
  const auto kind = start.kind;
  const auto outcome = co_await host_auth::accept_peer(session, std::move(start), std::move(secret), clock);
  if (outcome != host_auth::PakeOutcome::Verified) co_return false;
  switch (kind) {
    case SecretKind::otp:
      // The password may have been replaced while the proof was awaited. consume compares otp with
      // the current one, so a second session that proved the same text gets false once the first
      // has used it up.
      co_return session_password::consume(app, otp);
    case SecretKind::permanent:
      co_return true;
    case SecretKind::link:
      co_return false;
  }
  co_return false;
}

bool note_wrong_password(const shell::AppHandle& app, std::string_view peer_label, SecretKind kind) {
  const bool locked = throttle_record_failure(peer_label);
  if (kind == SecretKind::permanent) {
    const auto st = app_state(app);
    // Without a permanent password set, a guess at one adds nothing towards switching it off,
    // though it still counts for the peer and globally.
    if (st && !st->settings->get().connect_password.empty()) host::note_permanent_password_failure(app);
  }
  if (throttle_global_failure()) session_password::refresh(app);
  return locked;
}

}  // namespace kestrune::app::auth

namespace kestrune::app::host {

void note_permanent_password_failure(const shell::AppHandle& app) {
  // Only the call that reaches the limit gets true, so the pages are told once per switch-off, not
  // once per failure.
  if (!auth::throttle_permanent_failure()) return;
  core::json::Value::Object payload;
  payload.push_back({"kind", "pw-locked"});
  payload.push_back({"peer", ""});
  payload.push_back({"sid", 0});
  payload.push_back({"detail", ""});
  shell::emit_all(app, auth::kSessionEvent, core::json::Value(std::move(payload)));
}

}  // namespace kestrune::app::host
