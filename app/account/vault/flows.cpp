/*
 * Opens, creates, replaces and syncs the password vault, which the account server stores as two
 * records, one for the key and one for the items. open_for unwraps or creates the key record,
 * hands the key to the account state and goes on into sync_for, which merges the server's items
 * into the local store and uploads the result if it differs. Both compare the session token again
 * after waits, so that a flow does not act for an account that signed in meanwhile. Syncs and
 * reset exclude each other through sync_lock. Keys are wiped by hand on each way out, texts mostly
 * by WipeOnExit.
 */
#include "app/account/vault/flows.hpp"

#include <mutex>
#include <optional>

#include "app/account/account.hpp"
#include "app/account/link.hpp"
#include "app/account/vault/jobs.hpp"
#include "app/account/vault_open.hpp"
#include "app/account/vault/merge.hpp"
#include "app/account/vault/records.hpp"
#include "app/i18n/tr.hpp"
#include "app/peer_passwords/store.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/random.hpp"

namespace kestrune::app::account::vault {

namespace json = core::json;
namespace log = core::log;
using core::crypto::wipe;
using core::crypto::wipe_text;
using peer_passwords::Store;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using Outcome = Result<void, AccountError>;

AccountError signed_out_error() {
  return AccountError{kUnauthorized, std::string(kSignedOutDetail), {}, {}, {}};
}
AccountError message_error(std::string_view key) { return AccountError::from_message(i18n::tr_owned(key)); }

// The session is a pair whose second part is the token; the caller gets a copy of its own and has
// to wipe it.
std::optional<std::string> session_token(const shell::AppHandle& app) {
  auto s = state(app).session();
  if (!s) return std::nullopt;
  return std::move(s->second);
}

// The token itself is a credential: compared, never logged.
bool same_session(const shell::AppHandle& app, const std::string& token) {
  auto now = session_token(app);
  // Being signed out counts as a different session.
  const bool same = now && *now == token;
  if (now) wipe_text(*now);
  return same;
}

VaultKey new_vault_key() {
  VaultKey key{};
  platform::os_random().fill(key);
  return key;
}

peer_passwords::PasswordFile store_file(const shell::AppHandle& app) {
  return peer_passwords::PasswordFile(peer_passwords::store_path(app.env), core::crypto::local_seal_key_path(app.env));
}

// Identifiers, passwords and times; how a password is kept on this device is its own affair.
bool same_items(const Store& a, const Store& b) {
  // The walk below pairs entries by position, so it needs equal sizes and the same key order on
  // both sides. A difference only in the sealed form does not count and causes no upload.
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.p != ib->second.p || ia->second.t != ib->second.t) return false;
  }
  return true;
}

// Wipes a text when the scope ends, whichever way a flow leaves.
struct WipeOnExit {
  // A reference, so the guard must be declared after the text it wipes: locals are destroyed in
  // reverse order, and the text is then still alive.
  std::string& text;
  ~WipeOnExit() { wipe_text(text); }
};

// The sync for the session of `token`. `superseded` tells the background
// task to end quietly when the session changed under it.
core::runtime::Task<Outcome> sync_for(shell::AppHandle app, std::string token, bool& superseded) {
  WipeOnExit wipe_token{token};
  // Taken before the session and the key are checked: the wait can be long, and an earlier check
  // could be out of date once the lock is held.
  auto guard = co_await sync_lock().acquire();
  const auto file = store_file(app);
  // Each round fetches, merges and compares afresh. A conflict on upload means the record changed
  // since it was fetched, so the next round merges the newer content instead of overwriting it.
  // Rounds 0, 1 and 2 run; after a third conflict the sync ends without an error.
  for (int attempt = 0;; ++attempt) {
    // The third conflict is left for the next trigger.
    if (attempt >= kSyncAttempts) co_return Outcome{};
    if (!same_session(app, token)) {
      superseded = true;
      co_return Outcome{};
    }
    // A copy, wiped on each way out below. Without a key the vault is locked, and the sync ends as
    // a success.
    std::optional<VaultKey> key = state(app).vault_key();
    if (!key) co_return Outcome{};
    auto got = co_await get_record(app, std::string(kItemsRecordName));
    if (!got) {
      wipe(*key);
      co_return kestrune::err(std::move(got).error());
    }
    // With no record on the server these stay empty and 0, so a first upload goes out with version
    // 0.
    Store server_map;
    std::int64_t version = 0;
    if (got.value()) {
      std::optional<Store> opened = open_items(*key, got.value()->value);
      if (!opened) {
        wipe(*key);
        log::info(kTarget, kLockedLog);
        // The held key does not open the record, so it is dropped, but only for this token's
        // session. The flow still reports success; a false here means another session has taken
        // over.
        if (!state(app).set_vault_key_for(app, std::nullopt, token)) superseded = true;
        co_return Outcome{};
      }
      server_map = std::move(*opened);
      version = got.value()->version;
    }
    // The fetch was a wait. Merging after a change of session would put one account's passwords
    // into the store while another is signed in.
    if (!same_session(app, token)) {
      wipe(*key);
      superseded = true;
      co_return Outcome{};
    }
    // Only the error is used. Whether to upload is decided from a fresh read, which also takes in
    // entries saved since the merge.
    auto merged = merge_items(app, server_map);
    if (!merged) {
      wipe(*key);
      co_return kestrune::err(AccountError::from_message(std::move(merged).error()));
    }
    // Read as the merge reads: a store that cannot be read is never uploaded.
    auto local = [&] {
      std::scoped_lock lock(peer_passwords::store_lock());
      return file.read_for_sync();
    }();
    if (!local) {
      wipe(*key);
      co_return kestrune::err(AccountError::from_message(std::move(local).error()));
    }
    // One local entry and no server record differ in size, 1 against 0, so the store is uploaded;
    // with both sides empty nothing is sent. The second test also sends a non-empty store whose
    // contents match but whose version is not positive.
    const bool upload = !same_items(local.value(), server_map) || (version <= 0 && !local.value().empty());
    if (!upload) {
      wipe(*key);
      co_return Outcome{};
    }
    json::Value record = seal_items(*key, local.value());
    // Sealing was the key's last use, so it is gone before the upload suspends.
    wipe(*key);
    auto put = co_await put_record(app, std::string(kItemsRecordName), std::move(record), version);
    if (put) co_return Outcome{};
    if (put.error().status == kConflict) continue;
    co_return kestrune::err(std::move(put).error());
  }
}

// Holds the key for the session of `token`, or tells why not.
bool keep_key(const shell::AppHandle& app, VaultKey& key, const std::string& token) {
  const bool kept = state(app).set_vault_key_for(app, key, token);
  wipe(key);
  return kept;
}

// Runs at most two rounds. If the first finds no record, creates one and loses to another device,
// the second opens that device's record. A second conflict ends in "vault.busy".
core::runtime::Task<Outcome> open_for(shell::AppHandle app, std::string password, bool verified, bool& superseded) {
  WipeOnExit wipe_password{password};
  std::optional<std::string> token = session_token(app);
  if (!token) co_return kestrune::err(signed_out_error());
  WipeOnExit wipe_token{*token};
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kOpenAttempts) co_return kestrune::err(message_error("vault.busy"));
    if (!same_session(app, *token)) {
      superseded = true;
      co_return kestrune::err(signed_out_error());
    }
    auto got = co_await get_record(app, std::string(kKeyRecordName));
    if (!got) co_return kestrune::err(std::move(got).error());
    if (got.value()) {
      // The password goes as a copy, since check_password below may still need it.
      auto opened = co_await unwrap_key_job(password, std::move(got.value()->value));
      if (opened) {
        VaultKey key = opened.value();
        wipe(opened.value());
        if (!keep_key(app, key, *token)) {
          superseded = true;
          co_return kestrune::err(signed_out_error());
        }
        log::info(kTarget, kOpenedLog);
        // The vault is already open here, yet a failed sync makes the whole flow return its error.
        auto synced = co_await sync_for(app, *token, superseded);
        co_return synced;
      }
      if (opened.error() == UnwrapError::Format) co_return kestrune::err(message_error("vault.format"));
      // A password known to be right that does not open the record means the record was wrapped
      // under another one, hence stale. Otherwise the server is asked: a right password gives 409,
      // a wrong one 403.
      if (verified) co_return kestrune::err(stale_error());
      if (!same_session(app, *token)) {
        superseded = true;
        co_return kestrune::err(signed_out_error());
      }
      auto right = co_await check_password(app, password);
      if (!right) co_return kestrune::err(std::move(right).error());
      co_return kestrune::err(right.value() ? stale_error() : wrong_error());
    }
    // The session may have changed while the record was read: nothing of this
    // one goes to another account.
    if (!same_session(app, *token)) {
      superseded = true;
      co_return kestrune::err(signed_out_error());
    }
    // An existing record tests the password by itself, but a new vault would accept any text, so
    // the account server has to confirm it first. The answer is remembered, and a second round
    // does not ask again.
    if (!verified) {
      auto right = co_await check_password(app, password);
      if (!right) co_return kestrune::err(std::move(right).error());
      if (!right.value()) co_return kestrune::err(wrong_error());
      verified = true;
    }
    VaultKey key = new_vault_key();
    json::Value record = co_await wrap_key_job(password, key);
    // Wrapping the key was another wait, so the session is compared once more before the record is
    // sent.
    if (!same_session(app, *token)) {
      wipe(key);
      superseded = true;
      co_return kestrune::err(signed_out_error());
    }
    // Version 0 stands for no record yet, so a vault created meanwhile comes back as a conflict
    // instead of being overwritten.
    auto put = co_await put_record(app, std::string(kKeyRecordName), std::move(record), 0);
    if (put) {
      if (!keep_key(app, key, *token)) {
        superseded = true;
        co_return kestrune::err(signed_out_error());
      }
      log::info(kTarget, kCreatedLog);
      auto synced = co_await sync_for(app, *token, superseded);
      co_return synced;
    }
    wipe(key);
    // Another device created the vault in between: the next attempt opens its record.
    if (put.error().status == kConflict) continue;
    co_return kestrune::err(std::move(put).error());
  }
}

// The account link's runtime when one is set (tests), else the process's.
core::runtime::Executor task_executor(const shell::AppHandle& app) {
  std::shared_ptr<link::LinkSettings> settings;
  if (app.states) settings = app.states->try_get<link::LinkSettings>();
  return settings && settings->runtime ? core::runtime::executor(*settings->runtime) : core::runtime::executor();
}

}  // namespace

core::runtime::AsyncMutex& sync_lock() {
  static core::runtime::AsyncMutex lock;
  return lock;
}

core::runtime::Task<Outcome> open(shell::AppHandle app, std::string password, bool verified) {
  bool superseded = false;
  auto out = co_await open_for(app, std::move(password), verified, superseded);
  wipe_text(password);
  co_return out;
}

core::runtime::Task<Outcome> sync(shell::AppHandle app) {
  std::optional<std::string> token = session_token(app);
  // Signed out: nothing held to sync.
  if (!token) co_return Outcome{};
  bool superseded = false;
  // `superseded` is not looked at: sync_for already returns a change of session as a success.
  auto out = co_await sync_for(app, std::move(*token), superseded);
  co_return out;
}

core::runtime::Task<Outcome> reset(shell::AppHandle app, std::string password) {
  WipeOnExit wipe_password{password};
  std::optional<std::string> token = session_token(app);
  if (!token) co_return kestrune::err(signed_out_error());
  WipeOnExit wipe_token{*token};
  // The old key record is never unwrapped here, so the server's answer is the only test of the
  // password.
  auto right = co_await check_password(app, password);
  if (!right) co_return kestrune::err(std::move(right).error());
  if (!right.value()) co_return kestrune::err(wrong_error());
  // No sync in between: our own writes wake one, and it would read the new
  // items with the old key, lock the vault and drop the key kept below.
  auto guard = co_await sync_lock().acquire();
  VaultKey key = new_vault_key();
  json::Value record = co_await wrap_key_job(password, key);
  // No version is passed, unlike in open_for, since this write is to replace the record that is
  // there.
  auto put_key = co_await put_record(app, std::string(kKeyRecordName), std::move(record), std::nullopt);
  if (!put_key) {
    wipe(key);
    co_return kestrune::err(std::move(put_key).error());
  }
  // Built from this device's store alone; the server's old items are neither fetched nor merged.
  json::Value items = seal_items(key, store_file(app).load());
  auto put_items = co_await put_record(app, std::string(kItemsRecordName), std::move(items), std::nullopt);
  if (!put_items) {
    wipe(key);
    co_return kestrune::err(std::move(put_items).error());
  }
  // Comes after both writes, so the app holds the new key only once the server has items sealed
  // with it.
  if (!keep_key(app, key, *token)) co_return kestrune::err(signed_out_error());
  log::info(kTarget, kReplacedLog);
  co_return Outcome{};
}

core::runtime::Task<void> sync_task(shell::AppHandle app) {
  std::optional<std::string> token = session_token(app);
  if (!token) co_return;
  bool superseded = false;
  auto out = co_await sync_for(app, std::move(*token), superseded);
  if (!out && !superseded) log::info(kTarget, kCannotSyncLog, {{"error", out.error().detail}});
}

core::runtime::Task<void> open_after_sign_in(shell::AppHandle app, std::string password) {
  bool superseded = false;
  // Passes `verified` as true: a record that does not open ends as stale without asking the server
  // again, and a missing vault is created without a check.
  auto out = co_await open_for(app, std::move(password), true, superseded);
  wipe_text(password);
  if (!out && !superseded) log::info(account::kTarget, kVaultNotOpenedLog, {{"error", out.error().detail}});
}

void install(const shell::AppHandle& app) {
  Account& account = state(app);
  // Read, changed and set again, so hooks installed elsewhere stay in place.
  Hooks hooks = account.hooks();
  hooks.vault_sync = [](const shell::AppHandle& a) { spawn_sync(a); };
  hooks.open_vault = [](const shell::AppHandle& a, std::string&& password) {
    core::runtime::spawn(task_executor(a), open_after_sign_in(a, std::move(password)), "vault open");
  };
  account.set_hooks(std::move(hooks));
}

void spawn_sync(const shell::AppHandle& app) {
  // A run without the account state (a bare test) has no vault to sync.
  if (!app.states || !app.states->try_get<Account>()) return;
  auto key = state(app).vault_key();
  if (!key) return;
  // Only the key's presence matters here; sync_for reads it again under the lock, so this copy is
  // wiped at once.
  wipe(*key);
  if (!state(app).session()) return;
  core::runtime::spawn(task_executor(app), sync_task(app), "vault sync");
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::account::vault
