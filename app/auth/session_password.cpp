/*
 * Compares passwords and manages the one-time session password: consume replaces it on a match,
 * refresh replaces it unasked, and both announce the new one to the windows.
 */
#include "app/auth/session_password.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/service/password.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app {

// Hashing first gives both sides the same length, so the constant-time comparison does not depend
// on how long the texts are.
bool passwords_equal(std::string_view a, std::string_view b) {
  const auto da = core::crypto::sha256(as_bytes(a));
  const auto db = core::crypto::sha256(as_bytes(b));
  return core::crypto::constant_time_equal(da, db);
}

namespace session_password {

// Makes typing differences irrelevant: "AB-12" and "ab12" both become "ab12".
std::string normalize_password(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '-') kept.push_back(c);
  }
  return core::text::to_lower(kept);
}

namespace {

std::shared_ptr<state::AppState> app_state(const shell::AppHandle& app) {
  return app.states ? app.states->try_get<state::AppState>() : nullptr;
}

}  // namespace

bool consume(const shell::AppHandle& app, std::string_view candidate) {
  const auto st = app_state(app);
  if (!st) return false;
  const auto wanted = normalize_password(candidate);
  // Compared and replaced under one lock, so one password admits one peer.
  const auto fresh = st->session_password->with([&](std::string& pw) -> std::optional<std::string> {
    // An empty stored password means there is none, so even an empty candidate fails here.
    if (pw.empty() || !passwords_equal(normalize_password(pw), wanted)) return std::nullopt;
    pw = core::service::generate_password();
    return pw;
  });
  if (!fresh) return false;
  // Sent from the copy, after the password's lock is released.
  shell::emit_all(app, kSessionPasswordEvent, core::json::Value(*fresh));
  return true;
}

void refresh(const shell::AppHandle& app) {
  const auto st = app_state(app);
  if (!st) return;
  const auto fresh = st->session_password->with([&](std::string& pw) -> std::optional<std::string> {
    // No password stays no password; a refresh never creates the first one.
    if (pw.empty()) return std::nullopt;
    pw = core::service::generate_password();
    return pw;
  });
  if (fresh) shell::emit_all(app, kSessionPasswordEvent, core::json::Value(*fresh));
}

}  // namespace session_password
}  // namespace kestrune::app
