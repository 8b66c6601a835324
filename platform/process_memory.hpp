#pragma once
// Processes and the memory they hold for themselves.

#include <cstdint>
#include <map>
#include <optional>

namespace kestrune::platform::process_memory {

// Every process of the system with its parent (empty when none can be listed).
std::map<std::int64_t, std::int64_t> process_parents();

// The bytes only this process holds (clean and dirty private pages), else
// resident minus shared; nothing when the process cannot be read.
std::optional<std::uint64_t> private_bytes(std::int64_t pid);

std::int64_t current_pid();

}  // namespace kestrune::platform::process_memory
