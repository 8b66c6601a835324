/*
 * Keeps the saved passwords in one JSON file. read_raw parses the file, open_entries opens each
 * sealed text to build a Store, and file_text seals the passwords again for writing. set holds
 * store_lock from the read to the write and load holds it for the read, whereas read_store,
 * write_store and read_for_sync leave locking to the caller. The lock is not recursive, so code
 * that holds it must not call load, get, set, move, ids or delete_store. The commands at the end
 * run this work on the blocking pool and then start the vault sync.
 */
#include "app/peer_passwords/store.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "app/commands/dispatcher.hpp"
#include "common/os_error.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "kestrune-core/fs/atomic_write.hpp"
#include "kestrune-core/fs/move_aside.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/once.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/files.hpp"

namespace kestrune::app::peer_passwords {

namespace json = core::json;
using core::crypto::LocalSeal;

// One entry as the file holds it: `p` sealed (or, in older files, clear).
struct FileEntry {
  std::optional<std::string> p;
  std::uint64_t t = 0;
};
KR_JSON_RECORD(FileEntry, "struct SavedPassword", json::field("p", &FileEntry::p, json::kDefault),
               json::field("t", &FileEntry::t, json::kDefault))
using FileStore = std::map<std::string, FileEntry>;

namespace {

// 16 * 2^20 = 16,777,216 bytes, the limit passed to the file read.
constexpr std::size_t kMaxFileBytes = 16u << 20;

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would wrap to a huge time, so
  // it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// What the file holds, before any password is opened.
struct Raw {
  // Callers act differently on each state: Absent starts empty, Unreadable must stop a writer, and
  // Malformed lets the file be moved aside. `entries` is filled only for Read, `error` only for
  // Unreadable and Malformed.
  enum class State { Absent, Read, Unreadable, Malformed } state = State::Absent;
  FileStore entries;
  std::string error;
};

Raw read_raw(const std::filesystem::path& path) {
  Raw raw;
  auto text = platform::read_small_regular_file(path, kMaxFileBytes, /*own_only=*/true);
  if (!text) {
    // Only ENOENT counts as absent. Were other errors treated the same way, set would start from
    // an empty store and replace a file whose passwords it could not see.
    if (is_errno(text.error(), ENOENT)) return raw;
    raw.state = Raw::State::Unreadable;
    raw.error = os_error_text(text.error());
    return raw;
  }
  auto parsed = json::from_text<FileStore>(*text);
  if (!parsed.ok()) {
    raw.state = Raw::State::Malformed;
    raw.error = parsed.error().to_string();
    return raw;
  }
  raw.state = Raw::State::Read;
  raw.entries = std::move(parsed).value();
  return raw;
}

// A failed load is logged and gives no seal, so readers can go on without one; writers pass
// `error` to put the cause in their own refusal.
std::optional<LocalSeal> load_seal(const std::filesystem::path& key_path, std::string* error = nullptr) {
  auto seal = LocalSeal::load(key_path);
  if (seal.ok()) return std::move(seal).value();
  core::log::warn_once(kLogTarget, kKeyUnreadableLog, {{"error", seal.error()}});
  if (error) *error = seal.error();
  return std::nullopt;
}

// Passwords out of the file: a `p` that opens is the password. A `p` of the
// sealed form that does not open (no key, or another key) is no password: it
// is kept aside, to be written back as it is, and never sent to a host as if
// it were one. Only a text not of the sealed form is an older file's clear
// password.
Store open_entries(const FileStore& entries, const std::optional<LocalSeal>& seal) {
  Store out;
  for (const auto& [key, e] : entries) {
    SavedPassword saved{std::nullopt, e.t, std::nullopt};
    if (e.p) {
      // Opening is tried first, so the sealed-form test only decides what a failed open means.
      // Without a seal nothing opens, and each text of the sealed form ends up in `sealed`.
      std::optional<std::string> opened = seal ? seal->open(kSealName, *e.p) : std::nullopt;
      if (opened) {
        saved.p = std::move(opened);
      } else if (LocalSeal::looks_sealed(*e.p)) {
        // Without a key the key's own warning has said it already.
        if (seal) core::log::warn_once(kLogTarget, kUnopenedLog, {{"id", key}});
        // `p` stays empty here, so `sealed` is the one thing that tells this entry from a removal
        // marker.
        saved.sealed = *e.p;
      } else {
        saved.p = *e.p;
      }
    }
    out.emplace(key, std::move(saved));
  }
  return out;
}

Store read_opened(const std::filesystem::path& path, const std::filesystem::path& key_path) {
  Raw raw = read_raw(path);
  if (raw.state != Raw::State::Read) return {};
  bool any = false;
  // The key is loaded only when some entry has a text to open; a file of nothing but removal
  // markers needs no key and causes no warning about one.
  for (const auto& [k, e] : raw.entries) any = any || e.p.has_value();
  return open_entries(raw.entries, any ? load_seal(key_path) : std::nullopt);
}

// Each password is sealed on the way out, so a clear one taken from an older file becomes sealed
// once the store is written. A text that did not open goes back unchanged, and an entry with
// neither is written as null.
std::string file_text(const Store& store, const LocalSeal& seal) {
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  for (const auto& [key, saved] : store) {
    w.key(key);
    w.begin_object();
    w.plain_key("p");
    if (saved.p) {
      w.string(seal.seal(kSealName, *saved.p));
    } else if (saved.sealed) {
      w.string(*saved.sealed);
    } else {
      w.null_value();
    }
    w.plain_key("t");
    w.unsigned_integer(saved.t);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

}  // namespace

std::string store_key(std::string_view id) {
  std::string joined;
  // " 123 456 789 " becomes "123456789". The joined text is dropped for anything other than nine
  // digits, so " my host " becomes "my host" with its inner space kept.
  for (auto piece : core::text::split_white_space(id)) joined.append(piece);
  if (joined.size() == 9) {
    bool digits = true;
    for (char c : joined) digits = digits && c >= '0' && c <= '9';
    if (digits) return joined;
  }
  return std::string(core::text::trim(id));
}

std::filesystem::path store_path(const core::fs::EnvLookup& env) {
  return core::fs::data_file_path(core::fs::config_dir(env), kFileName);
}

std::mutex& store_lock() {
  // The static is created on first use, and that creation is thread-safe, so every PasswordFile in
  // the process shares the same mutex, whatever its path.
  static std::mutex lock;
  return lock;
}

std::string too_long_text() {
  return "The password is longer than " + std::to_string(kMaxPasswordScalars) + " characters.";
}

PasswordFile::PasswordFile(std::filesystem::path path, std::filesystem::path key_path, NowMs now_ms)
    : path_(std::move(path)), key_path_(std::move(key_path)), now_ms_(now_ms ? std::move(now_ms) : NowMs(wall_ms)) {}

Store PasswordFile::read_store() const { return read_opened(path_, key_path_); }

// The file is replaced by exactly what `store` holds. The caller must therefore have read that
// store under the same hold of store_lock, or a change made in between is lost.
Result<void, std::string> PasswordFile::write_store(const Store& store) const {
  std::string error;
  auto seal = load_seal(key_path_, &error);
  // Never written in the clear: without the key nothing is written.
  if (!seal) return err("cannot protect the saved passwords: " + error);
  const std::string text = file_text(store, *seal);
  auto written = core::fs::write_secret_file_atomic(path_, as_bytes(text));
  if (!written) return err(os_error_text(written.error()));
  return {};
}

Result<Store, std::string> PasswordFile::read_for_sync() const {
  Raw raw = read_raw(path_);
  if (raw.state == Raw::State::Absent) return Store{};
  if (raw.state == Raw::State::Unreadable) return err(std::string(kCannotSyncText));
  if (raw.state == Raw::State::Malformed) {
    // The damaged file is moved before the empty store is returned, so a later write cannot
    // destroy its contents. If the move fails, the sync is refused.
    auto aside = core::fs::move_aside(path_, kDamagedSuffix);
    if (!aside) return err(os_error_text(aside.error()));
    core::log::warn(kLogTarget, kMovedAsideLog, {{"path", path_}, {"backup", *aside}, {"error", raw.error}});
    return Store{};
  }
  bool any = false;
  for (const auto& [k, e] : raw.entries) any = any || e.p.has_value();
  Store store = open_entries(raw.entries, any ? load_seal(key_path_) : std::nullopt);
  // A missing key and a wrong key both leave texts in `sealed`, so this one scan catches either
  // case. A single such entry refuses the whole store.
  for (const auto& [k, saved] : store) {
    if (saved.sealed) return err(std::string(kCannotSyncText));
  }
  return store;
}

Store PasswordFile::load() const {
  std::lock_guard lock(store_lock());
  return read_store();
}

// No entry, a removal marker and a password that does not open all give the same empty result.
std::optional<std::string> PasswordFile::get(std::string_view id) const {
  const Store store = load();
  auto it = store.find(store_key(id));
  if (it == store.end()) return std::nullopt;
  return it->second.p;
}

Result<void, std::string> PasswordFile::set(std::string_view id, std::optional<std::string> password) const {
  const std::string key = store_key(id);
  if (key.empty()) return err(std::string(kNoDeviceText));
  // This limit counts bytes of the key, while the password limit below counts scalars: 256 of them
  // pass, 257 are refused.
  if (key.size() > kMaxIdBytes) return err(std::string(kIdTooLongText));
  // Empty and absent are made one form here, so the comparison with the stored entry below sees a
  // removal as an absent `p`.
  if (password && password->empty()) password.reset();
  if (password && core::text::scalar_count(*password) > kMaxPasswordScalars) return err(too_long_text());

  // Held until return, so no other thread can change the store between the read and the write.
  std::lock_guard lock(store_lock());
  Raw raw = read_raw(path_);
  // A file we cannot read may hold passwords: it is left alone.
  if (raw.state == Raw::State::Unreadable) return err(raw.error);
  if (raw.state == Raw::State::Malformed) {
    // An earlier damaged file already moved aside is kept as well.
    auto aside = core::fs::move_aside(path_, kDamagedSuffix);
    if (!aside) return err(os_error_text(aside.error()));
    core::log::warn(kLogTarget, kMovedAsideLog, {{"path", path_}, {"backup", *aside}, {"error", raw.error}});
    raw.entries.clear();
  }
  std::string seal_error;
  auto seal = load_seal(key_path_, &seal_error);
  // Even a removal needs the key, because the file is rewritten whole and the remaining passwords
  // have to be sealed again.
  if (!seal) return err("cannot protect the saved passwords: " + seal_error);
  Store store = open_entries(raw.entries, seal);

  auto it = store.find(key);
  // An unchanged password returns without a write and keeps its old `t`. The `sealed` test is
  // needed because such an entry has an empty `p`, which would equal an absent password and make a
  // removal look already done.
  if (it != store.end() && !it->second.sealed && it->second.p == password) return {};
  // This replaces the whole entry, dropping any sealed text it held. Removing an id that has no
  // entry still adds a marker with the current time.
  store.insert_or_assign(key, SavedPassword{std::move(password), now_ms_(), std::nullopt});
  auto written = core::fs::write_secret_file_atomic(path_, as_bytes(file_text(store, *seal)));
  if (!written) return err(os_error_text(written.error()));
  return {};
}

// A failure ends in the log; the caller gets no sign of it.
void PasswordFile::save_after_refusal(std::string_view id, std::string_view password) const {
  auto saved = set(id, std::string(password));
  if (saved.ok()) {
    core::log::info(kLogTarget, kRefusedSavedLog);
  } else {
    core::log::warn(kLogTarget, kCannotSaveLog, {{"error", saved.error()}});
  }
}

void PasswordFile::delete_store() const {
  std::lock_guard lock(store_lock());
  std::error_code ec;
  // symlink_status looks at the path itself, so a link whose target is gone still counts as
  // existing and is removed.
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path_, ec));
  if (!exists) return;
  // remove also returns false when the file is already gone, with `ec` clear, so the warning needs
  // both conditions.
  if (!std::filesystem::remove(path_, ec) && ec) {
    core::log::warn(kLogTarget, kCannotDeleteLog, {{"error", os_error_text(ec)}});
  }
}

std::vector<std::string> PasswordFile::ids() const {
  std::vector<std::string> out;
  for (const auto& [key, saved] : load()) {
    if (saved.p) out.push_back(key);
  }
  return out;
}

// get and both set calls each take store_lock themselves, so the move is three separate steps and
// the caller must not hold the lock.
Result<bool, std::string> PasswordFile::move(std::string_view from, std::string_view to) const {
  auto password = get(from);
  if (!password) return false;
  // "123 456 789" and "123456789" share one key. Without this test the password would be saved
  // under it and then removed by the second set.
  if (store_key(from) == store_key(to)) return false;
  // The target is written first, so a failure at either step never leaves the password under
  // neither key.
  KR_TRY_VOID(set(to, password));
  KR_TRY_VOID(set(from, std::nullopt));  // on failure the password is saved under both
  return true;
}

void register_commands(commands::Registry& registry, std::shared_ptr<const PasswordFile> file,
                       std::function<void()> vault_sync) {
  using namespace commands;
  using core::runtime::Task;
  // The blocking pool hands back default-constructible values only.
  using Done = std::optional<Result<void, std::string>>;
  using Moved = std::optional<Result<bool, std::string>>;
  // The callback may be empty, and calling an empty std::function throws, so it is tested here
  // once for all the commands.
  auto sync = [vault_sync] {
    if (vault_sync) vault_sync();
  };
  // The file work blocks: it runs on the blocking pool.
  registry.set<rows::peer_password_ids>([file](AppHandle) -> Task<Answer<rows::peer_password_ids>> {
    // Work for the blocking pool is a named local, never a temporary inside
    // co_await: GCC 12 destroys such a closure twice (its captures with it).
    auto work = [file] { return file->ids(); };
    auto ids = co_await core::runtime::run_blocking(std::move(work));
    co_return Reply::of(ids);
  });
  registry.set<rows::peer_password_set>(
      [file, sync](AppHandle, std::string id, std::string password) -> Task<Answer<rows::peer_password_set>> {
        // The closure owns the strings and a share of the PasswordFile, so both outlive the work
        // on the other thread.
        auto work = [file, id = std::move(id), password = std::move(password)] { return Done(file->set(id, password)); };
        auto done = co_await core::runtime::run_blocking(std::move(work));
        // `done` wraps a Result in an optional and the work always fills it, so it is dereferenced
        // without a test. An error returns before the sync is started.
        if (!done->ok()) co_return kestrune::err(std::move(*done).error());
        sync();
        co_return Reply::null();
      });
  registry.set<rows::peer_password_remove>(
      [file, sync](AppHandle, std::string id) -> Task<Answer<rows::peer_password_remove>> {
        // Removal is a set without a password, so it leaves a dated marker rather than erasing the
        // entry.
        auto work = [file, id = std::move(id)] { return Done(file->set(id, std::nullopt)); };
        auto done = co_await core::runtime::run_blocking(std::move(work));
        if (!done->ok()) co_return kestrune::err(std::move(*done).error());
        sync();
        co_return Reply::null();
      });
  registry.set<rows::peer_password_move>(
      [file, sync](AppHandle, std::string from, std::string to) -> Task<Answer<rows::peer_password_move>> {
        auto work = [file, from = std::move(from), to = std::move(to)] { return Moved(file->move(from, to)); };
        auto done = co_await core::runtime::run_blocking(std::move(work));
        if (!done->ok()) co_return kestrune::err(std::move(*done).error());
        // A move that found nothing to do, or had the same key on both sides, succeeds with false
        // and starts no sync.
        if (done->value()) sync();
        co_return Reply::null();
      });
}

}  // namespace kestrune::app::peer_passwords
