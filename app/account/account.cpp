/*
 * Keeps the account record and its runtime facts in one Account object, seals its secrets on the
 * way to disk and tells the page when the status changes. manage() must run before load(), which
 * reads the file and then starts the link through the hooks. mu_ guards the fields and the seal,
 * and hooks_mu_ guards the hooks. mu_ is not recursive, so code inside with() must not call a
 * method that locks it again. Status events pass from emit_status() through emit() to the hook or
 * the shell.
 */
#include "app/account/account.hpp"

#include "app/account/server.hpp"
#include "app/i18n/tr.hpp"
#include "common/bytes.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/once.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"

namespace kestrune::app::account {

namespace log = core::log;
namespace json = core::json;
using core::config::AccountFile;

std::string_view link_state_text(LinkState state) {
  switch (state) {
    case LinkState::Connecting: return "connecting";
    case LinkState::Online: return "online";
    // Offline leaves the switch to share the last return, so a value outside the enum also reads
    // as "offline".
    case LinkState::Offline: break;
  }
  return "offline";
}

// The seal key path is worked out from env_, not env, which has been moved from by then; this
// relies on env_ being declared before seal_key_.
Account::Account(core::fs::EnvLookup env, std::optional<std::filesystem::path> seal_key)
    : registration_lock_(std::make_shared<core::runtime::AsyncMutex>()),
      env_(std::move(env)),
      seal_key_(seal_key ? *seal_key : core::crypto::local_seal_key_path(env_)) {}

void Account::set_hooks(Hooks hooks) {
  std::scoped_lock lock(hooks_mu_);
  hooks_ = std::move(hooks);
}

// Returns a copy, so callers run a hook with hooks_mu_ released and the hook may itself call
// hooks() or set_hooks().
Hooks Account::hooks() const {
  std::scoped_lock lock(hooks_mu_);
  return hooks_;
}

// Call with mu_ held, as it fills seal_. A loaded seal is kept for later saves, while a failed
// load is not remembered, so the next save tries again; the warning is logged once.
const core::crypto::LocalSeal* Account::seal_for_save() {
  if (seal_) return &*seal_;
  auto loaded = core::crypto::LocalSeal::load(seal_key_);
  if (!loaded.ok()) {
    log::warn_once(kTarget, kCannotProtectLog, {{"error", loaded.error()}});
    return nullptr;
  }
  seal_.emplace(std::move(loaded).value());
  return &*seal_;
}

// Does nothing until load_from() has set the path. Protection is applied to a copy, so the fields
// in memory stay readable, and a failed write is only logged: the caller's change still holds for
// this run.
void Account::save(const Fields& fields) {
  if (!fields.path) return;
  const AccountFile stored = core::config::protect_account_secrets(fields.file, seal_for_save());
  if (auto saved = core::config::save_account_file(*fields.path, stored); !saved.ok())
    log::warn(kTarget, kCannotWriteLog, {{"error", saved.error()}});
}

void Account::load_from(const std::filesystem::path& path) {
  std::scoped_lock lock(mu_);
  AccountFile stored = core::config::load_account_file(path);
  const core::crypto::LocalSeal* seal = nullptr;
  if (core::config::has_protected_secrets(stored)) {
    if (!seal_) {
      // A key that is missing now cannot open anything: it is not made here.
      std::error_code ec;
      // The error_code form does not throw; a path that cannot be checked counts as having no key.
      if (std::filesystem::exists(seal_key_, ec)) {
        if (auto loaded = core::crypto::LocalSeal::load(seal_key_); loaded.ok()) seal_.emplace(std::move(loaded).value());
      }
    }
    if (seal_) seal = &*seal_;
  }
  std::vector<std::string> unopened;
  fields_.file = core::config::open_account_secrets(stored, seal, &unopened);
  // first_time() is keyed by the secret's name, so loading again does not repeat the warning for
  // the same one.
  for (const auto& name : unopened)
    if (log::first_time("account.json unopened " + name)) log::warn(kTarget, kUnopenedLog, {{"key", name}});
  fields_.path = path;
}

// Server and token are copied under one lock, so the pair comes from a single record even if
// another thread signs out meanwhile.
std::optional<std::pair<std::string, std::string>> Account::session() {
  std::scoped_lock lock(mu_);
  if (!fields_.file.token) return std::nullopt;
  return std::pair{server_base(fields_.file.server, env_), *fields_.file.token};
}

bool Account::is_signed_in() {
  std::scoped_lock lock(mu_);
  return fields_.file.token.has_value();
}

// A token outranks the guest flag: with both stored, the device counts as signed in.
bool Account::is_guest() {
  std::scoped_lock lock(mu_);
  return fields_.file.guest && !fields_.file.token;
}

bool Account::signed_in_or_guest() {
  std::scoped_lock lock(mu_);
  return fields_.file.token || fields_.file.guest;
}

Result<void, std::string> Account::refuse_guest_connect() {
  if (is_guest()) return kestrune::err(i18n::tr_owned("err.guestConnect"));
  return {};
}

bool Account::allow_agent() {
  std::scoped_lock lock(mu_);
  return fields_.file.allow_agent;
}

// Shell permission counts only together with agent permission. status_of() instead reports the
// stored shell switch as it is, so the two can differ.
bool Account::allow_shell() {
  std::scoped_lock lock(mu_);
  return fields_.file.allow_agent && fields_.file.allow_shell;
}

std::optional<std::string> Account::user_id() {
  std::scoped_lock lock(mu_);
  if (!fields_.file.token || !fields_.file.user || fields_.file.user->id.empty()) return std::nullopt;
  return fields_.file.user->id;
}

namespace {
bool is_vault_key_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}
}  // namespace

// Takes the fields and does no locking itself, so the caller must hold mu_, as status() does.
commands::AccountStatus Account::status_of(const Fields& f) const {
  commands::AccountStatus s;
  const bool signed_in = f.file.token.has_value();
  s.signed_in = signed_in;
  s.guest = f.file.guest && !signed_in;
  s.server = server_base(f.file.server, env_);
  if (f.file.user) s.user = json::to_value(*f.file.user);
  s.device = f.device;
  s.allow_agent = f.file.allow_agent;
  s.allow_shell = f.file.allow_shell;
  s.link = std::string(link_state_text(f.link));
  if (s.guest) s.guest_agent = f.guest_agent;
  // The vault is "off" when signed out, or when the user record says there is no password. A
  // session without a user record goes on to "open" or "locked".
  if (!signed_in || (f.file.user && !f.file.user->password)) {
    s.vault = "off";
  } else {
    // Only a text that gives a key opens the vault (vault_key's rule).
    s.vault = f.file.vault_key && is_vault_key_text(*f.file.vault_key) ? "open" : "locked";
  }
  return s;
}

commands::AccountStatus Account::status() {
  std::scoped_lock lock(mu_);
  return status_of(fields_);
}

// Copies the text out under the lock and decodes it afterwards. Text that is not 64 hex digits
// gives none, just like a missing key.
std::optional<std::array<std::uint8_t, 32>> Account::vault_key() {
  std::optional<std::string> text;
  {
    std::scoped_lock lock(mu_);
    text = fields_.file.vault_key;
  }
  if (!text) return std::nullopt;
  std::optional<std::array<std::uint8_t, 32>> out;
  Bytes raw;
  if (is_vault_key_text(*text) && from_hex(*text, raw) && raw.size() == 32) {
    out.emplace();
    std::copy(raw.begin(), raw.end(), out->begin());
  }
  // Reached whether or not the decoding worked, so neither the bytes nor the hex copy is left
  // behind in freed memory.
  core::crypto::wipe(raw);
  core::crypto::wipe_text(*text);
  return out;
}

void Account::set_vault_key(const shell::AppHandle& app, const std::optional<std::array<std::uint8_t, 32>>& key) {
  {
    std::scoped_lock lock(mu_);
    std::optional<std::string> next;
    if (key) next = to_hex(*key);
    if (fields_.file.vault_key) core::crypto::wipe_text(*fields_.file.vault_key);
    fields_.file.vault_key = std::move(next);
    save(fields_);
  }
  // Must stay outside the block above: emit_status() reads status(), which locks mu_ again.
  emit_status(app);
}

bool Account::set_vault_key_for(const shell::AppHandle& app, const std::optional<std::array<std::uint8_t, 32>>& key,
                                std::string_view token) {
  {
    std::scoped_lock lock(mu_);
    // The comparison shares one lock with the write, so no sign-out or new sign-in can come
    // between them.
    if (!fields_.file.token || *fields_.file.token != token) return false;
    std::optional<std::string> next;
    if (key) next = to_hex(*key);
    if (fields_.file.vault_key) core::crypto::wipe_text(*fields_.file.vault_key);
    fields_.file.vault_key = std::move(next);
    save(fields_);
  }
  emit_status(app);
  return true;
}

void Account::set_relay_id(const shell::AppHandle& app, std::optional<std::string> id) {
  bool changed = false;
  {
    std::scoped_lock lock(mu_);
    changed = fields_.relay_id != id;
    fields_.relay_id = std::move(id);
  }
  // session() takes mu_, hence the block above ends first. Without a session the new id is only
  // kept in memory.
  if (!changed || !session()) return;
  if (auto h = hooks(); h.register_device) h.register_device(app, false);
}

Account& state(const shell::AppHandle& app) {
  if (!app.states) fatal(std::string(state::kStateNotManaged) + std::string(state::ManagedName<Account>::value));
  return app.states->get<Account>();
}

// Works before the Account is managed too, as try_get() is used in place of state(); the event
// then goes to the shell.
void emit(const shell::AppHandle& app, std::string_view event, const json::Value& payload) {
  std::function<void(std::string_view, const json::Value&)> hook;
  if (app.states) {
    if (auto account = app.states->try_get<Account>()) hook = account->hooks().emit;
  }
  if (hook) {
    hook(event, payload);
  } else {
    shell::emit_all(app, event, payload);
  }
}

// The status is read and sent under one lock: two threads that each read,
// then send, could deliver the older status last, and the page would keep it.
std::mutex& status_emit_lock() {
  static std::mutex mu;
  return mu;
}

// Takes the emit lock first and mu_ second, through status(). Never call it with mu_ held, nor
// from the emit hook, which runs while the emit lock is held.
void emit_status(const shell::AppHandle& app) {
  std::scoped_lock hold(status_emit_lock());
  emit(app, kAccountEvent, json::to_value(state(app).status()));
}

void manage(state::StateManager& states, core::fs::EnvLookup env) {
  states.manage(std::make_shared<Account>(std::move(env)));
}

void set_link_online(const shell::AppHandle& app, LinkState link) {
  // std::exchange returns the old state: Offline to Online differs and emits, while a second
  // Online compares equal and stays quiet.
  const bool changed = state(app).with([&](Account::Fields& f) { return std::exchange(f.link, link) != link; });
  if (changed) emit_status(app);
}

}  // namespace kestrune::app::account

#include "app/account/connect_password.hpp"

namespace kestrune::app::account {

void load(const shell::AppHandle& app) {
  Account& account = state(app);
  // 1, 2.
  account.load_from(core::config::stored_file_path(core::config::kAccountFileName, app.env));
  // 3.
  struct Start {
    bool token = false;
    bool guest = false;
    bool allow_agent = false;
  };
  // The flags are copied out so that the hooks below run without mu_, which they may need
  // themselves.
  const Start start = account.with([](Account::Fields& f) {
    return Start{f.file.token.has_value(), f.file.guest, f.file.allow_agent};
  });
  const Hooks hooks = account.hooks();
  if (start.token) {
    if (hooks.start_link) hooks.start_link(app);
    if (hooks.wake_audit_flusher) hooks.wake_audit_flusher(app);
  } else if (start.guest) {
    // A guest's link starts only with agent permission, while the password from the environment is
    // looked at for each guest start.
    if (start.allow_agent && hooks.start_link) hooks.start_link(app);
    guest_password_from_env(app);
  }
}

}  // namespace kestrune::app::account
