/*
 * Decides how far the account vouches for a peer's key, from a recent cached verdict or by asking
 * the account server. A check looks in the cache under its lock, makes the request with the lock
 * released, then locks again to store the verdict or find an older one. Cached verdicts belong to
 * one session token, so set_owner comes before the lookups and the insert in each locked section.
 * Guests, missing sessions and rejected tokens end as Stranger.
 */
#include "app/account/trust.hpp"

#include "app/account/account.hpp"
#include "app/account/device_clock.hpp"
#include "app/account/request.hpp"
#include "app/account/sign_out.hpp"
#include "common/bytes.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/deadline.hpp"

namespace kestrune::app::account::trust {

namespace json = core::json;
namespace log = core::log;

std::string debug_form(const TrustVerdict& verdict) {
  return std::visit(overloaded{[](const Stranger&) { return std::string("Stranger"); },
                               [](const Account&) { return std::string("Account"); },
                               [](const Member& m) {
                                 return std::string("Member { view_only: ") + (m.view_only ? "true" : "false") +
                                        ", full: " + (m.full ? "true" : "false") + " }";
                               }},
                    verdict);
}

TrustVerdict parse_verdict(const json::Value& body) {
  const json::Value* trusted = body.find("trusted");
  if (!trusted || !trusted->is_bool() || !*trusted->if_bool()) return Stranger{};
  const json::Value* kind = body.find("kind");
  // A trusted answer with a missing, non-string or unknown kind counts as Account.
  if (!kind || !kind->is_string() || *kind->if_string() != "member") return Account{};
  // The defaults, view_only true and full false, stand when a field is absent or not a boolean.
  Member m;
  if (const json::Value* v = body.find("view_only"); v && v->is_bool()) m.view_only = *v->if_bool();
  if (const json::Value* v = body.find("full"); v && v->is_bool()) m.full = *v->if_bool();
  return m;
}

Answer read_answer(const Result<json::Value, api::ApiError>& result) {
  if (result) return parse_verdict(result.value());
  if (const auto* s = std::get_if<api::Status>(&result.error())) {
    if (s->status == kUnauthorized) return Unauthorized{};
    // A 403 or 404 counts as a real answer, so check_peer caches Stranger over any earlier
    // verdict. A 503 or a failure without a status becomes NoAnswer and leaves the stored verdict
    // usable.
    if (s->status < 500) return TrustVerdict{Stranger{}};
  }
  return NoAnswer{};
}

std::string key_hex(const core::crypto::X25519Key& key) { return to_hex(key); }

std::int64_t age_seconds(platform::MonoTime then, platform::MonoTime now) {
  if (then >= now) return 0;
  // The cast drops fractions: 59.9 s counts as 59 and is still fresh, 60 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

void TrustCache::set_owner(const std::string& token) {
  // The same token keeps the entries; clearing on a change stops one session's verdicts from
  // answering for another.
  if (owner_ && *owner_ == token) return;
  owner_ = token;
  entries_.clear();
}

std::optional<TrustVerdict> TrustCache::fresh(const std::string& key, platform::MonoTime now) const {
  auto it = entries_.find(key);
  // An entry too old to be fresh stays in the map, where stale can still find it.
  if (it == entries_.end() || age_seconds(it->second.at, now) > kFreshSeconds) return std::nullopt;
  return it->second.verdict;
}

void TrustCache::insert(const std::string& key, TrustVerdict verdict, platform::MonoTime now) {
  // Pruning happens only on insert, so both lookups test the age themselves.
  std::erase_if(entries_, [&](const auto& e) { return age_seconds(e.second.at, now) > kKeepSeconds; });
  entries_.insert_or_assign(key, Entry{std::move(verdict), now});
}

TrustVerdict TrustCache::stale(const std::string& key, platform::MonoTime now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || age_seconds(it->second.at, now) > kKeepSeconds) return Stranger{};
  return it->second.verdict;
}

TrustCache& cache(const shell::AppHandle& app) {
  if (app.states) {
    if (auto c = app.states->try_get<TrustCache>()) return *c;
  }
  // Never destroyed: tasks of the process runtime may use it while static objects go away.
  static TrustCache* process_cache = new TrustCache();
  return *process_cache;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

core::runtime::Task<TrustVerdict> check_peer(shell::AppHandle app, core::crypto::X25519Key peer_key) {
  auto& acc = state(app);
  if (acc.is_guest()) co_return Stranger{};
  auto session = acc.session();
  if (!session) co_return Stranger{};
  auto [base, token] = std::move(*session);
  const std::string key = key_hex(peer_key);
  auto& clock = device_clock(app);
  TrustCache& c = cache(app);
  {
    // This scope ends before the co_await, so the mutex is not held while the request is pending.
    std::scoped_lock lock(c.mu);
    c.set_owner(token);
    if (auto v = c.fresh(key, clock.now())) co_return *v;
  }
  auto result = co_await core::runtime::with_timeout(
      clock, kCheckLimit,
      api::call(client_slot(app), "GET", base, std::string(kTrustPath) + key, token, std::nullopt));
  // An empty result means the time limit passed, which counts as no answer.
  Answer answer = result ? read_answer(*result) : Answer{NoAnswer{}};
  if (std::holds_alternative<Unauthorized>(answer)) {
    auto now = acc.session();
    // The session may have changed during the request; a 401 for the old token must not end the
    // new session.
    if (now && now->second == token) session_ended(app);
    co_return Stranger{};
  }
  TrustVerdict kept;
  {
    std::scoped_lock lock(c.mu);
    // Another check may have bound the cache to a different token meanwhile, so it is bound again
    // before use.
    c.set_owner(token);
    if (auto* verdict = std::get_if<TrustVerdict>(&answer)) {
      c.insert(key, *verdict, clock.now());
      co_return *verdict;
    }
    kept = c.stale(key, clock.now());
  }
  log::info(kTrustTarget, kNoAnswerLog, {{"peer", debug_form(kept)}});
  co_return kept;
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::account::trust
