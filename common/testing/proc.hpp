#pragma once
// Watching processes from tests, whoever their parent is: whether one ends
// within a limit (through a pidfd, no polling), whether it is gone for good
// rather than left as a zombie, and which children a process has.

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

// The state letter and the parent of /proc/PID/stat; none once it is gone.
struct ProcStat {
  char state = '?';
  int parent = 0;
};

// Resident memory of this process; 0 when it cannot be read.
inline std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  if (!(in >> pages >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

inline std::optional<ProcStat> proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  ProcStat s;
  s.state = stat[close + 2];
  s.parent = std::atoi(stat.c_str() + close + 4);
  return s;
}

// Waits at most `limit` for the process to end (a zombie has ended).
inline bool ends_within(int pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return n == 1;
}

// Gone altogether, not even a zombie, within the limit. Reaping is another
// thread's or process's work, so this looks again every few milliseconds.
inline bool reaped_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (proc_stat(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The processes whose parent is `pid` (this process by default), zombies included.
inline std::vector<int> children_of(int pid = ::getpid()) {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const int candidate = std::atoi(e->d_name);
    if (candidate <= 0) continue;
    if (auto s = proc_stat(candidate); s && s->parent == pid) out.push_back(candidate);
  }
  ::closedir(proc);
  return out;
}

}  // namespace kestrune::testing
