#pragma once
// adapt-memory.json: per host, the bitrate the adaptive controller reached last,
// so the next play session with that host starts from it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/json/bind.hpp"
#include "platform/clock.hpp"

namespace kestrune::core::config::adapt_memory {

inline constexpr std::string_view kFileName = "adapt-memory.json";
// A remembered rate is used while it is younger than 30 days...
inline constexpr std::uint64_t kFreshSeconds = 2592000;
// ...and kept in the file for 90 days.
inline constexpr std::uint64_t kKeepSeconds = 7776000;

struct Entry {
  std::uint32_t kbps = 0;  // 0 counts as nothing remembered
  std::uint64_t at = 0;    // seconds since 1970
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Read as an object or as the array [kbps, at].
KR_JSON_RECORD(Entry, "struct Entry", json::field("kbps", &Entry::kbps), json::field("at", &Entry::at))

// Connect target text to its entry; a repeated key keeps the later value.
using Memory = std::map<std::string, Entry>;

json::Result<Memory> read(std::string_view bytes);
// Pretty, two-space indent; "kbps" then "at".
std::string to_text(const Memory& memory);

// Whole seconds since 1970; 0 for a clock that stands before it.
std::uint64_t unix_seconds(platform::WallTime t);

// A missing, unreadable or bad file is an empty memory.
Memory load_file(const std::filesystem::path& path);

// The remembered rate for `key`: present, not 0, and stored less than 30 days
// before now (a time in the future counts as now). Reads afresh, takes no lock.
std::optional<std::uint32_t> load_adapt_memory(const std::filesystem::path& path, std::string_view key,
                                               const platform::Clock& clock);
// Stores `kbps` for `key` at now and drops entries older than 90 days, under
// one process-wide lock. Nothing happens for an empty key or a rate of 0; a
// failure to write is ignored.
void save_adapt_memory(const std::filesystem::path& path, std::string_view key, std::uint32_t kbps,
                       const platform::Clock& clock);

}  // namespace kestrune::core::config::adapt_memory
