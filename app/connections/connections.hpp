#pragma once
// Who is connected to this host, whether a viewer session is view-only, the
// folder where files from peers land, and the main window's call for
// attention when a peer writes in the chat.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/service/wire/connection_entry.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::connections {

inline constexpr std::string_view kReceivedFolderName = "Kestrune Received";
// The folder's name in earlier versions, taken over when it is the only one.
inline constexpr std::string_view kOlderReceivedFolderName = "Kestrune Al\xC4\xB1nanlar";
inline constexpr std::string_view kNotConnectedText = "the session is not connected";
inline constexpr std::chrono::seconds kAttentionSpacing{10};

// One entry per registered session, in the registry's own order. The
// profile and id tables are copied first, each under its own lock alone, so
// no two of the three locks are ever held together.
std::vector<core::service::wire::ConnectionEntry> list_connections(const host::SessionRegistry& registry,
                                                                   const host::PeerProfileTable& profiles,
                                                                   const host::PeerClientIds& client_ids);

// The view-only flag of the viewer session `id`; kNotConnectedText without one.
Result<bool, std::string> play_view_only(const state::AppState& state, std::uint64_t id);

// <home>/Kestrune Received, made (0700) when missing; the path is answered
// even when it could not be made. Home is HOME, else USERPROFILE, else the
// system's temporary folder.
std::filesystem::path received_files_dir(const core::fs::EnvLookup& env = core::fs::process_env);

// Writes `bytes` as a new file (0600) under `name` in the received-files
// folder, or under "stem (n).ext" when that is taken, and marks it as coming
// from another computer. None when nothing could be written, and then no
// file is left; none also for a name that is not one plain path component.
std::optional<std::filesystem::path> save_received_bytes(std::string_view name, std::span<const std::uint8_t> bytes,
                                                         const core::fs::EnvLookup& env = core::fs::process_env);

// True when `name` is a single path component that may be created as is.
bool is_plain_file_name(std::string_view name);

// Lets one attention request through per kAttentionSpacing, counted in whole seconds.
class AttentionGate {
 public:
  bool admit(platform::MonoTime now);

 private:
  std::mutex mu_;  // guards last_
  std::optional<platform::MonoTime> last_;
};

// The gate every chat of the process shares.
AttentionGate& process_attention_gate();

// Asks for the user's eye on the window "main" (informational), at most once
// per the gate's spacing; queued to the main thread, every failure ignored.
void request_attention(const shell::AppHandle& app, AttentionGate& gate = process_attention_gate(),
                       const platform::Clock& clock = platform::system_clock());

}  // namespace kestrune::app::connections
