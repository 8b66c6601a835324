#include "app/connections/connections.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "app/files/zone_mark.hpp"
#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"

namespace kestrune::app::connections {

namespace fs = std::filesystem;
namespace wire = core::service::wire;

std::vector<wire::ConnectionEntry> list_connections(const host::SessionRegistry& registry,
                                                    const host::PeerProfileTable& profiles,
                                                    const host::PeerClientIds& client_ids) {
  const auto profile_copy = profiles.with([](const auto& map) { return map; });
  const auto id_copy = client_ids.with([](const auto& map) { return map; });
  return registry.with([&](const auto& entries) {
    std::vector<wire::ConnectionEntry> out;
    out.reserve(entries.size());
    for (const auto& [sid, e] : entries) {
      wire::ConnectionEntry c;
      c.sid = sid;
      c.peer = e.peer;
      c.since_ms = e.since_ms;
      c.mode = e.game_mode ? wire::ConnectionMode::Game : wire::ConnectionMode::Remote;
      c.view_only = e.view_only;
      if (auto p = profile_copy.find(e.peer); p != profile_copy.end()) {
        c.name = p->second.name;
        c.avatar = p->second.picture;
      }
      if (auto id = id_copy.find(e.peer); id != id_copy.end()) c.client_id = id->second;
      out.push_back(std::move(c));
    }
    return out;
  });
}

Result<bool, std::string> play_view_only(const state::AppState& state, std::uint64_t id) {
  auto flag = play::with_session(state, id, [](play::PlaySession& s) { return s.view_only(); });
  if (!flag) return kestrune::err(std::string(kNotConnectedText));
  return *flag;
}

namespace {

fs::path received_base(const core::fs::EnvLookup& env) {
  // An empty variable names no folder: it would put the files in whatever
  // the working folder happens to be.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = env(name); v && !v->empty()) return fs::path(*v);
  }
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

}  // namespace

fs::path received_files_dir(const core::fs::EnvLookup& env) {
  const fs::path base = received_base(env);
  const fs::path folder = base / kReceivedFolderName;
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  if (ec) {
    const fs::path older = base / kOlderReceivedFolderName;
    std::error_code dir_ec;
    if (fs::is_directory(older, dir_ec)) {
      std::error_code rename_ec;
      fs::rename(older, folder, rename_ec);  // a failure leaves both as they were
    }
    std::error_code parent_ec;
    fs::create_directories(base, parent_ec);
    // Files from another computer are for this user alone; a folder that is
    // already there keeps the mode its owner gave it.
    (void)::mkdir(folder.c_str(), 0700);
  }
  return folder;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

// The whole buffer, or false with nothing more to do than remove the file.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<fs::path> save_received_bytes(std::string_view name, std::span<const std::uint8_t> bytes,
                                            const core::fs::EnvLookup& env) {
  // The name comes from the other side of a connection: one component only.
  if (!is_plain_file_name(name)) return std::nullopt;
  const fs::path folder = received_files_dir(env);
  const std::size_t dot = name.rfind('.');
  const bool split = dot != std::string_view::npos && dot != 0;
  const std::string stem(split ? name.substr(0, dot) : name);
  const std::string ext(split ? name.substr(dot) : std::string_view());

  fs::path candidate = folder / std::string(name);
  int fd = -1;
  std::uint64_t n = 0;
  for (;;) {
    // Create-new never follows a link someone left under the name.
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EEXIST) return std::nullopt;
    candidate = folder / (stem + " (" + std::to_string(++n) + ")" + ext);
  }
  const bool written = write_all(fd, bytes);
  // A delayed write error shows at close; the file is not whole then either.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(candidate.c_str());
    return std::nullopt;
  }
  files::mark_zone_identifier(candidate);
  return candidate;
}

bool AttentionGate::admit(platform::MonoTime now) {
  std::scoped_lock lock(mu_);
  if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_) < kAttentionSpacing) return false;
  last_ = now;
  return true;
}

AttentionGate& process_attention_gate() {
  // Never destroyed: a chat can still arrive on a session thread while the process exits.
  static auto* gate = new AttentionGate();
  return *gate;
}

void request_attention(const shell::AppHandle& app, AttentionGate& gate, const platform::Clock& clock) {
  if (!gate.admit(clock.now())) return;
  if (!app.shell) return;
  app.shell->run_on_main([shell = app.shell] {
    if (auto main = shell->window(shell::kMainLabel)) {
      (void)main->request_attention(platform::webview::AttentionLevel::Informational);
    }
  });
}

}  // namespace kestrune::app::connections
