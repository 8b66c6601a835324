/*
 * Keeps pinned host keys as hex text in one file-backed table that is read afresh on each call,
 * with no copy held in memory. Changes in save and forget follow one path: take the mutex, take
 * the file lock, read, stop if the file is damaged, edit the table, and write it back whole if
 * something changed. Lookups take neither lock and rely on the file being replaced atomically.
 * After a connect, remember awaits the session's key and version and hands them to save on a
 * blocking thread.
 */
#include "kestrune-core/known_peers/known_peers.hpp"

#include <mutex>
#include <optional>

#include "common/bytes.hpp"
#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/fs/atomic_write.hpp"
#include "kestrune-core/fs/file_lock.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/rate_limit.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::known_peers {

namespace {

// Serialises load-change-write of saves and forgets in this process; lookups read without it.
std::mutex& file_lock() {
  // One mutex for all data folders, so changes to different folders also wait for each other.
  static std::mutex mu;
  return mu;
}

// And across processes: the lock beside the file, for one load-change-write.
// Without it nothing is written (a write would not be safe either).
std::optional<fs::FileLock> lock_across_processes(const std::filesystem::path& path) {
  auto held = fs::FileLock::acquire(path);
  if (!held.ok()) {
    log::warn(kLogTarget, kSaveFailedLog, {{"error", held.error()}});
    return std::nullopt;
  }
  return std::move(held).value();
}

// A pin's name ends in '/' and digits, a mark's in "#v6", so the two can share one table without
// colliding.
std::string mark_key(const std::string& name) { return name + std::string(kVersionMarkSuffix); }

struct ReadOutcome {
  Loaded loaded;
  std::string error;  // why it is Damaged
};

ReadOutcome read_table(const std::filesystem::path& path) {
  auto bytes = config::read_file_bytes(path);
  if (!bytes.ok()) {
    // Only an absent file may count as Missing: were a permission error treated the same, the next
    // save would start from an empty table and overwrite the existing pins.
    if (config::is_missing_file(bytes.error())) return {Loaded{{}, LoadState::Missing}, {}};
    return {Loaded{{}, LoadState::Damaged}, bytes.error().message()};
  }
  auto parsed = config::known_peers::read(*bytes);
  if (!parsed.ok()) return {Loaded{{}, LoadState::Damaged}, parsed.error().to_string()};
  return {Loaded{std::move(parsed).value(), LoadState::Loaded}, {}};
}

log::RateLimit& unpinned_limit() {
  static log::RateLimit limit(kUnpinnedLogInterval);
  return limit;
}

}  // namespace

std::filesystem::path file_path(const std::filesystem::path& data_folder) {
  return fs::data_file_path(std::optional<std::filesystem::path>(data_folder), kFileName);
}

Loaded read(const std::filesystem::path& path) {
  ReadOutcome r = read_table(path);
  if (r.loaded.state == LoadState::Damaged) log::warn(kLogTarget, kDamagedFileLog, {{"path", path}, {"error", r.error}});
  return std::move(r.loaded);
}

Table load(const std::filesystem::path& path) { return read(path).table; }

// Saves and lookups must both build names here to find each other's entries: " My-Relay " with id
// 7 gives "my-relay/7".
std::string entry_key(std::string_view relay, std::uint32_t device_id) {
  // Only ASCII letters are folded: other characters stay as typed.
  std::string out(text::trim(relay));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out += '/';
  out += std::to_string(device_id);
  return out;
}

// Replaces the whole file, so a caller changing it must hold both locks and start from a read that
// was not Damaged, or other entries could be lost.
void write(const std::filesystem::path& path, const Table& table) {
  const std::string text = config::known_peers::to_text(table);
  auto r = fs::write_file_atomic(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!r.ok()) log::warn(kLogTarget, kSaveFailedLog, {{"error", r.error()}});
}

std::optional<Pin> lookup(const std::filesystem::path& data_folder, std::string_view relay, std::uint32_t device_id,
                          const platform::Clock& clock) {
  const std::filesystem::path path = file_path(data_folder);
  // Calls read_table rather than read, which would warn on each call without the rate limit below.
  ReadOutcome r = read_table(path);
  if (r.loaded.state == LoadState::Damaged) {
    // Kept as it is, so the connect runs unpinned: say so where the user looks.
    if (unpinned_limit().allow(path.string(), clock.now())) {
      log::warn(kLogTarget, kUnpinnedLog, {{"path", path}, {"error", r.error}});
    }
    return std::nullopt;
  }
  const Table& table = r.loaded.table;
  const std::string name = entry_key(relay, device_id);
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  // A malformed value counts as no pin here; the next save for this peer replaces it.
  auto key = config::known_peers::parse_pin(it->second);
  if (!key) return std::nullopt;
  const auto mark = table.find(mark_key(name));
  return Pin{*key, mark != table.end() && mark->second == kVersionMarkValue};
}

void save(const std::filesystem::path& data_folder, std::string_view relay, std::uint32_t device_id, const Key& key,
          bool is_v6) {
  const std::filesystem::path path = file_path(data_folder);
  std::scoped_lock lock(file_lock());
  const auto across = lock_across_processes(path);
  if (!across) return;
  Loaded loaded = read(path);
  if (loaded.state == LoadState::Damaged) return;
  Table& table = loaded.table;
  const std::string name = entry_key(relay, device_id);
  bool changed = false;
  if (auto it = table.find(name); it != table.end()) {
    const auto pinned = config::known_peers::parse_pin(it->second);
    // Returning here also skips the mark, so a different key cannot add a v6 mark to the stored
    // pin.
    if (pinned && *pinned != key) return;  // a pin is replaced only through forget
    if (!pinned) {
      log::warn(kLogTarget, kMalformedPinLog, {{"peer", name}});
      it->second = to_hex(key);
      changed = true;
    }
    // Same key bytes in another letter case: the pin stands as written.
  } else {
    table.emplace(name, to_hex(key));
    changed = true;
  }
  if (is_v6) {
    // operator[] creates a missing mark, which then fails the comparison, so a new mark and a
    // wrong one both set changed.
    std::string& mark = table[mark_key(name)];
    if (mark != kVersionMarkValue) {
      mark = std::string(kVersionMarkValue);
      changed = true;
    }
  }
  if (changed) write(path, table);
}

void forget(const std::filesystem::path& data_folder, std::string_view relay, std::uint32_t device_id) {
  const std::filesystem::path path = file_path(data_folder);
  std::scoped_lock lock(file_lock());
  const auto across = lock_across_processes(path);
  if (!across) return;
  Loaded loaded = read(path);
  if (loaded.state == LoadState::Damaged) return;
  const std::string name = entry_key(relay, device_id);
  // Two separate statements, so the mark is erased even when a pin was found; a single ||
  // expression would skip it.
  const bool had_pin = loaded.table.erase(name) != 0;
  const bool had_mark = loaded.table.erase(mark_key(name)) != 0;
  if (had_pin || had_mark) write(path, loaded.table);
}

// The folder and relay are taken by value because the coroutine suspends before using them, but
// session is a reference and must stay alive across the awaits. A failed save is only logged, so
// the awaiting caller is not told.
boost::asio::awaitable<void> remember(std::filesystem::path data_folder, std::string relay, std::uint32_t device_id,
                                      connection::Session& session) {
  const auto key = co_await session.peer_key();
  if (!key) co_return;
  const bool is_v6 = (co_await session.version()) > 5;
  // The save may wait up to the lock's bound: never on a worker of the runtime.
  auto saving = [folder = std::move(data_folder), relay = std::move(relay), device_id, pin = *key, is_v6] {
    save(folder, relay, device_id, pin, is_v6);
  };
  runtime::Runtime& rt = session.node() ? session.node()->runtime() : runtime::process_runtime();
  co_await runtime::run_blocking(std::move(saving), rt);
}

}  // namespace kestrune::core::known_peers
