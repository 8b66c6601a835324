/*
 * Keeps the host's session links in one list, read from the file at first use, and lets one
 * connection at a time hold a link. The operations take mu_, let load_and_prune drop expired
 * entries, work on the list, and leave it to save whether the file is written. A successful claim
 * marks its entry, and finish must follow: it removes a spent link or clears the mark. Pages are
 * told and the account server is called only after mu_ is released. The free functions pass their
 * work to the one store of the process.
 */
#include "app/session_links/store.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/share.hpp"
#include "app/shell/app_handle.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::session_links {

namespace config_links = core::config::session_links;

// The result has 64 characters whatever the length of the text. claim_by_secret compares it with
// the digests read from the file, so another format here would leave the links already stored
// unmatched.
std::string secret_digest(std::string_view secret) {
  const auto digest = core::crypto::sha256(as_bytes(secret));
  return to_hex(ByteView(digest.data(), digest.size()));
}

std::uint64_t wall_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count turned into an unsigned number would be huge, and every unclaimed link would
  // then look expired.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

// Every byte pair is looked at when the lengths agree: the time taken does
// not tell how much of a guess matched.
bool digests_equal(std::string_view a, std::string_view b) {
  // The loop indexes b by the length of a, so it relies on this check.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // A bit once set in diff stays set: 'a' (0x61) against 'b' (0x62) leaves 0x03, and later equal
  // bytes cannot clear it.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void emit_changed(const shell::AppHandle& app) { shell::emit_all(app, kSessionLinksEvent, core::json::Value(nullptr)); }

// Guards call_slot. It is held only to copy or replace the call, not while the call runs.
std::mutex& call_mu() {
  static std::mutex mu;
  return mu;
}
ServerCall& call_slot() {
  // Never destroyed: tasks of the process runtime may use it while static objects go away.
  static ServerCall* call = new ServerCall();
  return *call;
}

// Gives the account's share::call the shape of a ServerCall: the answer's value is dropped and
// only an error is passed on. The body is an empty object rather than null.
core::runtime::Task<Result<void, std::string>> account_call(shell::AppHandle app, std::string path) {
  core::json::Value body{core::json::Value::Object{}};
  auto r = co_await account::share::call(std::move(app), "POST", std::move(path), std::move(body));
  if (!r.ok()) co_return kestrune::err(r.error());
  co_return Result<void, std::string>{};
}

ServerCall current_call();
core::runtime::Task<> report_used(shell::AppHandle app, std::string id, ServerCall call);

}  // namespace

LinkStore::LinkStore(std::optional<std::filesystem::path> path, std::function<std::uint64_t()> now_ms)
    : fixed_path_(std::move(path)), now_ms_(std::move(now_ms)) {
  // An empty function given by the caller would throw at its first use, so it becomes the wall
  // clock.
  if (!now_ms_) now_ms_ = wall_now_ms;
}

// The count from before the pruning lets callers see whether the file is out of date. With 5
// entries of which 2 have expired, it returns 5 while 3 remain, and the difference makes list
// write the file.
std::size_t LinkStore::load_and_prune(const shell::AppHandle& app) {
  // An unset links_ means not loaded yet, while an empty list means loaded with no links; the file
  // is therefore not read again until forget.
  if (!links_) {
    path_ = fixed_path_ ? *fixed_path_ : core::fs::data_file_path(core::fs::config_dir(app.env), config_links::kFileName);
    links_ = config_links::load_file(*path_);
    // Loaded entries have no secret and no claim.
    for (auto& e : *links_) {
      e.secret.clear();
      // A mark left from an earlier run would have no connection to release it, and the entry
      // could be neither claimed nor pruned.
      e.claimed = false;
    }
  }
  const std::size_t before = links_->size();
  // Read once, so that all entries are judged at the same moment. An entry expiring at 5000 is
  // still there at 4999 and goes at 5000.
  const std::uint64_t now = now_ms_();
  // A claimed entry is never pruned: its connection still decides.
  std::erase_if(*links_, [&](const Entry& e) { return !e.claimed && now >= e.expires_at; });
  return before;
}

void LinkStore::save(bool changed) {
  // An earlier failed write is tried again here, even when the present operation changed nothing.
  if (!changed && !behind_) return;
  auto written = config_links::write_store(*path_, *links_);
  if (!written.ok()) {
    core::log::warn(kLogTarget, kWriteFailedLog, {{"error", written.error().message()}});
    // The list in memory stays as it is and remains the one that counts; the next call of save
    // writes it whole.
    behind_ = true;
    return;
  }
  behind_ = false;
}

void LinkStore::add(const shell::AppHandle& app, Entry entry) {
  std::scoped_lock lock(mu_);
  load_and_prune(app);
  links_->push_back(std::move(entry));
  save(true);
}

// An unclaimed entry that has already expired goes in the pruning, so asking for its id answers
// false.
bool LinkStore::remove(const shell::AppHandle& app, std::string_view id) {
  std::scoped_lock lock(mu_);
  const std::size_t before = load_and_prune(app);
  const std::size_t pruned = links_->size();
  std::erase_if(*links_, [&](const Entry& e) { return e.id == id; });
  const bool removed = links_->size() != pruned;
  // With 4 entries, one of them expired, and an unknown id, before is 4 and pruned is 3: nothing
  // was removed, yet the file must be written.
  save(removed || pruned != before);
  return removed;
}

std::vector<SessionLink> LinkStore::list(const shell::AppHandle& app) {
  std::vector<SessionLink> out;
  {
    std::scoped_lock lock(mu_);
    const std::size_t before = load_and_prune(app);
    for (const auto& e : *links_) {
      SessionLink l{e.id, std::nullopt, e.expires_at, e.created_at, e.ask};
      // The secret goes behind the "#" because that part of a URL is not sent in HTTP requests.
      // Entries loaded from the file have no secret and so get no url.
      if (!e.secret.empty()) l.url = e.url + "#" + e.secret;
      out.push_back(std::move(l));
    }
    save(links_->size() != before);
  }
  // Sorting works on the copies, so it needs no lock and leaves the stored order alone.
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionLink& a, const SessionLink& b) { return a.created_at > b.created_at; });
  return out;
}

void LinkStore::clear(const shell::AppHandle& app) {
  // The event goes out after clear_untold has released mu_, which list needs as well.
  if (clear_untold(app)) emit_changed(app);
}

// Claimed entries go too; a later finish for one of them finds nothing and reports nothing. If
// both of 2 entries had expired, the answer is false but the emptied list is still written.
bool LinkStore::clear_untold(const shell::AppHandle& app) {
  std::scoped_lock lock(mu_);
  const std::size_t before = load_and_prune(app);
  const bool remained = !links_->empty();
  links_->clear();
  save(before > 0);
  return remained;
}

// The secret is not checked here; the claim carries the digest so that the caller can do so.
std::optional<LinkClaim> LinkStore::claim_by_id(const shell::AppHandle& app, std::string_view id) {
  std::scoped_lock lock(mu_);
  const std::size_t before = load_and_prune(app);
  std::optional<LinkClaim> claim;
  if (!id.empty()) {
    // The clock is read again below, since the link may have expired after the pruning.
    auto it = std::find_if(links_->begin(), links_->end(), [&](const Entry& e) { return e.id == id; });
    // Only the first entry with the id is looked at.
    if (it != links_->end() && !it->claimed && now_ms_() < it->expires_at) {
      // Until finish is called, further claims fail and pruning skips the entry. The mark alone
      // does not cause a write.
      it->claimed = true;
      claim = LinkClaim{it->id, it->ask, it->digest};
    }
  }
  save(links_->size() != before);
  return claim;
}

std::optional<SecretClaim> LinkStore::claim_by_secret(const shell::AppHandle& app, std::string_view secret) {
  std::scoped_lock lock(mu_);
  const std::size_t before = load_and_prune(app);
  std::optional<SecretClaim> claim;
  if (!secret.empty()) {
    const std::string digest = secret_digest(secret);
    Entry* first = nullptr;
    // Every entry is compared, so the walk's time does not tell where a match stands.
    for (auto& e : *links_) {
      const bool equal = digests_equal(digest, e.digest);
      if (equal && !first) first = &e;
    }
    // If the first match is already claimed, the claim fails; a later entry with the same digest
    // is not tried.
    if (first && !first->claimed && now_ms_() < first->expires_at) {
      first->claimed = true;
      claim = SecretClaim{first->id, first->ask};
    }
  }
  save(links_->size() != before);
  return claim;
}

void LinkStore::finish(const shell::AppHandle& app, std::string_view id, bool spent) {
  bool removed = false;
  {
    std::scoped_lock lock(mu_);
    const std::size_t before = load_and_prune(app);
    const std::size_t pruned = links_->size();
    if (spent) {
      std::erase_if(*links_, [&](const Entry& e) { return e.id == id; });
      removed = links_->size() != pruned;
    } else {
      auto it = std::find_if(links_->begin(), links_->end(), [&](const Entry& e) { return e.id == id; });
      // The link can be claimed again while it lasts. If it expired meanwhile, the next pruning
      // takes it.
      if (it != links_->end()) it->claimed = false;
    }
    save(removed || pruned != before);
  }
  // A release ends here, and so does a spent link that a sign-out or remove took out first; a
  // removal is thus reported only by the call that made it.
  if (!removed) return;
  emit_changed(app);
  // The call is taken now, so the report goes where it went when the link was spent.
  core::runtime::spawn(report_used(app, std::string(id), current_call()), "session link used");
}

std::vector<Entry> LinkStore::entries(const shell::AppHandle& app) {
  std::scoped_lock lock(mu_);
  load_and_prune(app);
  return *links_;
}

bool LinkStore::file_behind() const {
  std::scoped_lock lock(mu_);
  return behind_;
}

void LinkStore::forget() {
  std::scoped_lock lock(mu_);
  // The path is worked out again at the next load. Secrets and claims are lost, because loading
  // clears both.
  path_.reset();
  links_.reset();
  behind_ = false;
}

LinkStore& store() {
  // Never destroyed: tasks of the process runtime may use it while static objects go away.
  static LinkStore* s = new LinkStore();
  return *s;
}

void add(const shell::AppHandle& app, Entry entry) { store().add(app, std::move(entry)); }
bool remove(const shell::AppHandle& app, std::string_view id) { return store().remove(app, id); }
std::vector<SessionLink> list(const shell::AppHandle& app) { return store().list(app); }
void clear(const shell::AppHandle& app) { store().clear(app); }
std::optional<LinkClaim> claim_by_id(const shell::AppHandle& app, std::string_view id) {
  return store().claim_by_id(app, id);
}
std::optional<SecretClaim> claim_by_secret(const shell::AppHandle& app, std::string_view secret) {
  return store().claim_by_secret(app, secret);
}
void finish(const shell::AppHandle& app, std::string_view id, bool spent) { store().finish(app, id, spent); }

// Changes one hook in a copy of the account's hooks and puts the set back, so the others stay. The
// hook uses clear_untold because the sign-out emits the event itself.
void install_sign_out_hook(const shell::AppHandle& app) {
  account::Account& account = account::state(app);
  account::Hooks hooks = account.hooks();
  hooks.clear_session_links = [app] { return store().clear_untold(app); };
  account.set_hooks(std::move(hooks));
}

void set_server_call(ServerCall call) {
  std::scoped_lock lock(call_mu());
  call_slot() = std::move(call);
}

// Unlike the report that finish spawns, this one can be awaited, but the caller learns no outcome:
// a failure only reaches the log.
core::runtime::Task<> mark_used(shell::AppHandle app, std::string id) {
  auto task = report_used(std::move(app), std::move(id), current_call());
  co_await std::move(task);
}

namespace {

// Returns a copy, so the call runs without the lock and a later set_server_call does not affect a
// report already under way.
ServerCall current_call() {
  std::scoped_lock lock(call_mu());
  return call_slot();
}

core::runtime::Task<> report_used(shell::AppHandle app, std::string id, ServerCall call) {
  // For the id "a1" the path is "/v1/links/a1/used".
  std::string path = "/v1/links/" + id + "/used";
  Result<void, std::string> r{};
  if (call) {
    auto task = call(std::move(app), std::move(path));
    r = co_await std::move(task);
  } else {
    auto task = account_call(std::move(app), std::move(path));
    r = co_await std::move(task);
  }
  if (!r.ok()) core::log::warn(kLogTarget, kNotMarkedLog, {{"error", r.error()}});
}

}  // namespace

}  // namespace kestrune::app::session_links
