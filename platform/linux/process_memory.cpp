/*
 * Reads the parent of each listed process and the private memory of one process from /proc.
 * Processes come and go during the reading, so one that cannot be read is left out of the map or
 * gives no value. The memory figure comes from the kernel's per-mapping totals where they can be
 * read and otherwise from page counts.
 */
#include "platform/process_memory.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrune::platform::process_memory {

namespace {

std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number, which also filters the /proc listing: "self" and "12ab" give
  // none.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The parent from /proc/PID/stat: the fourth field, after the command in
// parentheses (which may itself hold spaces and parentheses).
std::optional<std::int64_t> parent_of(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state, ppid;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return number(ppid);
}

}  // namespace

std::map<std::int64_t, std::int64_t> process_parents() {
  std::map<std::int64_t, std::int64_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = number(it->path().filename().string());
    if (!pid) continue;
    if (auto ppid = parent_of(it->path() / "stat")) out[*pid] = *ppid;
  }
  return out;
}

std::optional<std::uint64_t> private_bytes(std::int64_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(base + "/smaps_rollup");
    std::string key;
    std::uint64_t kb = 0, total = 0;
    bool seen = false;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      // The heading line has no number in second place and is skipped here.
      if (!(ls >> key >> kb)) continue;
      if (key == "Private_Clean:" || key == "Private_Dirty:") {
        total += kb * 1024;
        seen = true;
      }
    }
    if (seen) return total;
  }
  std::ifstream statm(base + "/statm");
  std::uint64_t size = 0, resident = 0, shared = 0;
  if (!(statm >> size >> resident >> shared)) return std::nullopt;
  auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // Page counts become bytes: 500 resident and 200 shared pages of 4096 bytes give 1,228,800. The
  // comparison keeps the unsigned difference from wrapping.
  return resident > shared ? (resident - shared) * page : 0;
}

std::int64_t current_pid() { return getpid(); }

}  // namespace kestrune::platform::process_memory
