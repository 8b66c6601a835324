/*
 * Keeps one bitrate and the time it was stored for each key in a JSON file. Saving reads the whole
 * file, changes the map and writes everything back, so savers in this process take turns on one
 * mutex, while loading reads without it. Times are whole wall-clock seconds, compared on load for
 * freshness and on save for pruning.
 */
#include "kestrune-core/config/adapt_memory.hpp"

#include <chrono>
#include <mutex>

namespace kestrune::core::config::adapt_memory {

namespace {
std::mutex& store_lock() {
  // Built on first use, which C++ makes thread-safe, so it does not depend on the order of static
  // initialisation.
  static std::mutex mu;
  return mu;
}
}  // namespace

json::Result<Memory> read(std::string_view bytes) { return json::from_text<Memory>(bytes); }

std::string to_text(const Memory& memory) { return json::to_text(memory, json::Style::Pretty); }

std::uint64_t unix_seconds(platform::WallTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Memory load_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return {};
  auto parsed = read(*bytes);
  if (!parsed.ok()) return {};
  return std::move(parsed).value();
}

std::optional<std::uint32_t> load_adapt_memory(const std::filesystem::path& path, std::string_view key,
                                               const platform::Clock& clock) {
  const Memory memory = load_file(path);
  const auto it = memory.find(std::string(key));
  if (it == memory.end() || it->second.kbps == 0) return std::nullopt;
  const std::uint64_t now = unix_seconds(clock.wall_now());
  // The comparison keeps the unsigned subtraction from wrapping when the clock was set back after
  // the entry was stored.
  const std::uint64_t age = now > it->second.at ? now - it->second.at : 0;
  if (age >= kFreshSeconds) return std::nullopt;
  return it->second.kbps;
}

void save_adapt_memory(const std::filesystem::path& path, std::string_view key, std::uint32_t kbps,
                       const platform::Clock& clock) {
  if (key.empty() || kbps == 0) return;
  // Held across the read and the write so two sessions storing at once keep both entries.
  std::scoped_lock lock(store_lock());
  Memory memory = load_file(path);
  const std::uint64_t now = unix_seconds(clock.wall_now());
  memory[std::string(key)] = Entry{kbps, now};
  // A clock near 1970 would make the subtraction wrap and drop every entry. With now at 8000000,
  // entries stored before 224000 go and one stored at exactly 224000 stays.
  if (now >= kKeepSeconds) {
    const std::uint64_t oldest = now - kKeepSeconds;
    std::erase_if(memory, [&](const auto& kv) { return kv.second.at < oldest; });
  }
  (void)write_text_file(path, to_text(memory));
}

}  // namespace kestrune::core::config::adapt_memory
