#pragma once
// This system's ffmpeg as the fallback tests meet it, and the children a
// process has left.

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/child.hpp"
#include "kestrune-core/pipeline/command.hpp"

namespace kestrune::desktop_helper::testing {

// The children of `parent` but `besides`, whatever state they are in (a
// zombie included).
inline std::vector<pid_t> children_of(pid_t parent, long besides = -1) {
  std::vector<pid_t> out;
  const std::string want = std::to_string(parent);
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (auto* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // "pid (comm) state ppid ...": the name may hold spaces, the last ')' ends it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == want && name != std::to_string(besides)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return out;
}

// Whether this ffmpeg sends AV1 over RTP: its own one-frame encode to a
// local port, bounded (one that refused the stream may hang; it is killed).
inline bool ffmpeg_sends_av1_over_rtp() {
  namespace pl = core::pipeline;
  const auto cmd = pl::encoder_probe_args(pl::EncoderBackend::Software, pl::VideoCodec::Av1, "");
  if (!cmd) return false;
  std::vector<std::string> argv = {"/usr/bin/ffmpeg"};
  argv.insert(argv.end(), cmd->args.begin(), cmd->args.end());
  auto probe = kestrune::testing::Child::spawn(argv, {}, "/dev/null");
  if (!probe.running()) return false;
  const bool ended = probe.wait_exit(std::chrono::seconds(5));
  if (!ended) probe.stop(std::chrono::milliseconds(500));
  const auto status = probe.wait_status();
  return ended && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace kestrune::desktop_helper::testing
