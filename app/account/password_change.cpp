#include "app/account/password_change.hpp"

#include <algorithm>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/held_text.hpp"
#include "app/account/vault/flows.hpp"
#include "app/account/vault/jobs.hpp"
#include "app/account/vault/server.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::account {

namespace json = core::json;
namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;
using core::crypto::wipe_text;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

core::runtime::Task<Answer<rows::account_change_password>> change_answer(shell::AppHandle app, std::string current,
                                                                         std::string next) {
  auto r = co_await change_password(std::move(app), std::move(current), std::move(next));
  if (!r) co_return kestrune::err(std::move(r).error());
  co_return Reply::null();
}

}  // namespace

core::runtime::Task<Result<void, AccountError>> change_password(shell::AppHandle app, std::string current,
                                                                std::string next) {
  json::Value body = json::Value::object();
  body.set("current_password", held_copy(current));
  body.set("new_password", held_copy(next));
  // No vault sync or reset between the read of the key record and the change
  // that replaces it: a new vault key written meanwhile would be overwritten
  // by the old one sealed again, and the items would no longer open.
  auto guard = co_await vault::sync_lock().acquire();
  // Any failure of the read only means the change goes without the vault key.
  auto record = co_await vault::get_record(app, std::string(vault::kKeyRecordName));
  if (record && record.value()) {
    auto sealed = co_await vault::rewrap_key_job(held_copy(current), held_copy(next), std::move(record.value()->value));
    if (sealed) body.set("vault_key", std::move(*sealed));
  }
  wipe_text(current);
  wipe_text(next);
  // The request wipes the body's texts once sent.
  auto answer = co_await request(app, "POST", std::string(kPasswordPath), std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  core::log::info(kTarget, kPasswordChangedLog);
  co_return Result<void, AccountError>{};
}

void register_password_commands(commands::Registry& registry, const shell::AppHandle& app) {
  // The task owns the passwords from here; a short one's bytes stay in a
  // moved-from text, so the body wipes its own arguments.
  registry.set<rows::account_change_password>([app](commands::AppHandle, std::string current, std::string next) {
    auto task = change_answer(app, std::move(current), std::move(next));
    wipe_text(current);
    wipe_text(next);
    return task;
  });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::account
