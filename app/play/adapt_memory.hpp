#pragma once
// The viewer's side of adapt-memory.json: the rate a host settled on last,
// read when a play session starts and stored while it runs. The file lives in
// the user's application folder; every failure is silent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrune-core/fs/paths.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::play {

std::filesystem::path adapt_memory_path(const core::fs::EnvLookup& env = core::fs::process_env);

// The rate remembered for `target` when it is fresher than 30 days; takes no lock.
std::optional<std::uint32_t> load_adapt_memory(std::string_view target,
                                               const core::fs::EnvLookup& env = core::fs::process_env,
                                               const platform::Clock& clock = platform::system_clock());

// Remembers `kbps` for `target` now; nothing at all for an empty target or 0.
// Blocks on a process-wide lock and the file, so the hold task runs it on the
// blocking pool.
void store_adapt_memory(std::string_view target, std::uint32_t kbps,
                        const core::fs::EnvLookup& env = core::fs::process_env,
                        const platform::Clock& clock = platform::system_clock());

}  // namespace kestrune::app::play
