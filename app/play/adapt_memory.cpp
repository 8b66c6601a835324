/*
 * Ties the shared adapt-memory code to the user's config folder: loading and storing both build
 * the path from `env` and pass the file work on, with `clock` supplying the time.
 */
#include "app/play/adapt_memory.hpp"

#include "kestrune-core/config/adapt_memory.hpp"

namespace kestrune::app::play {

namespace memory = core::config::adapt_memory;

std::filesystem::path adapt_memory_path(const core::fs::EnvLookup& env) {
  return core::fs::data_file_path(core::fs::config_dir(env), memory::kFileName);
}

std::optional<std::uint32_t> load_adapt_memory(std::string_view target, const core::fs::EnvLookup& env,
                                               const platform::Clock& clock) {
  return memory::load_adapt_memory(adapt_memory_path(env), target, clock);
}

void store_adapt_memory(std::string_view target, std::uint32_t kbps, const core::fs::EnvLookup& env,
                        const platform::Clock& clock) {
  // Returning here leaves the file untouched, so a rate of 0 does not replace one remembered
  // earlier.
  if (target.empty() || kbps == 0) return;
  memory::save_adapt_memory(adapt_memory_path(env), target, kbps, clock);
}

}  // namespace kestrune::app::play
