#pragma once
// The machine's system facts as the account keeps them for a device: its
// system, processors, memory and disks. Blocking; it only reads.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kestrune-core/json/value.hpp"
#include "platform/system_facts.hpp"

namespace kestrune::app::account_agent {

inline constexpr std::uint64_t kGiB = 1'073'741'824;
inline constexpr std::size_t kMaxDisks = 8;

// The facts no file holds; the machine's calls unless replaced.
struct SystemCalls {
  std::function<std::optional<platform::KernelNames>()> kernel_names = platform::kernel_names;
  std::function<std::optional<std::string>()> host_name = platform::host_name;
  // The mount point as the system names it, not under the root.
  std::function<std::optional<platform::SpaceInfo>(const std::string&)> space = platform::file_system_space;
};

// The files are read under `root` ("/" for this machine).
core::json::Value system_info(const std::filesystem::path& root, const SystemCalls& calls = {});

}  // namespace kestrune::app::account_agent
