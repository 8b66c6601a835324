/*
 * Runs the slow wrapping and unwrapping of the vault key away from the calling coroutine, and
 * builds the two errors an unlock can end in. Each job moves its passwords into a closure, hands
 * that to run_blocking and awaits the answer; the closure wipes them before it returns.
 */
#include "app/account/vault/jobs.hpp"

#include <memory>

#include "app/i18n/tr.hpp"
#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::app::account::vault {

namespace json = core::json;
using core::crypto::wipe;
using core::crypto::wipe_text;

namespace {
// The password moves once into shared storage, so the moves of the job's
// closure copy no characters; it is wiped there when the job is done.
using Secret = std::shared_ptr<std::string>;
Secret take_secret(std::string& text) {
  auto out = std::make_shared<std::string>(std::move(text));
  wipe_text(text);
  return out;
}
}  // namespace

core::runtime::Task<json::Value> wrap_key_job(std::string password, VaultKey key) {
  // The closure is mutable because it wipes its own copy of the key, which would otherwise be
  // const.
  auto work = [secret = take_secret(password), key]() mutable {
    json::Value out = wrap_key(*secret, key);
    wipe_text(*secret);
    wipe(key);
    return out;
  };
  // The closure has its copy by now, so the coroutine's is cleared before it suspends for the
  // length of the derivation.
  wipe(key);
  co_return co_await core::runtime::run_blocking(std::move(work));
}

core::runtime::Task<Result<VaultKey, UnwrapError>> unwrap_key_job(std::string password, json::Value record) {
  using Out = std::optional<Result<VaultKey, UnwrapError>>;
  auto work = [secret = take_secret(password), record = std::move(record)] {
    Out out(unwrap_key(*secret, record));
    wipe_text(*secret);
    return out;
  };
  Out done = co_await core::runtime::run_blocking(std::move(work));
  // The job fills the optional on its only return path, so it is read without a check.
  co_return std::move(*done);
}

core::runtime::Task<std::optional<json::Value>> rewrap_key_job(std::string current, std::string next,
                                                               json::Value record) {
  auto work = [cur = take_secret(current), nxt = take_secret(next), record = std::move(record)] {
    auto out = rewrap_key(*cur, *nxt, record);
    wipe_text(*cur);
    wipe_text(*nxt);
    return out;
  };
  co_return co_await core::runtime::run_blocking(std::move(work));
}

namespace {
commands::AccountError vault_error(std::string_view key, std::uint16_t status) {
  commands::AccountError e = commands::AccountError::from_message(i18n::tr_owned(key));
  e.status = status;
  return e;
}
}  // namespace

commands::AccountError stale_error() { return vault_error("vault.stale", 409); }
commands::AccountError wrong_error() { return vault_error("vault.wrong", 403); }

}  // namespace kestrune::app::account::vault
