#pragma once
// The host's session links: single-use invitations kept in session_links.json
// (the secret itself only in memory), claimed by a connecting peer by id or
// by the secret, then spent or released. One lock for the whole process; the
// pages hear "session-links" after it is released.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/config/session_links.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::shell {
struct AppHandle;
}

namespace kestrune::app::session_links {

using Entry = core::config::session_links::Entry;

inline constexpr std::string_view kLogTarget = "kestrune_app::session_links";
inline constexpr std::string_view kSessionLinksEvent = "session-links";
inline constexpr std::string_view kWriteFailedLog = "session links: cannot write the file";
inline constexpr std::string_view kNotMarkedLog = "session links: the server did not mark the link used";

// What the pages see of a link: the full link only while its secret is known.
struct SessionLink {
  std::string id;
  std::optional<std::string> url;
  std::uint64_t expires_at = 0;
  std::uint64_t created_at = 0;
  bool ask = false;
  friend bool operator==(const SessionLink&, const SessionLink&) = default;
};

struct LinkClaim {
  std::string id;
  bool ask = false;
  std::string digest;
};
struct SecretClaim {
  std::string id;
  bool ask = false;
};

// Lower-case hex SHA-256 of the text's bytes.
std::string secret_digest(std::string_view secret);

// Milliseconds since 1970 on the wall clock; 0 before it.
std::uint64_t wall_now_ms();

class LinkStore {
 public:
  // A fixed file, or (none) session_links.json in the application's config folder at first use.
  explicit LinkStore(std::optional<std::filesystem::path> path = std::nullopt,
                     std::function<std::uint64_t()> now_ms = wall_now_ms);

  void add(const shell::AppHandle& app, Entry entry);
  // True when an entry with the id went (pruning alone does not count).
  bool remove(const shell::AppHandle& app, std::string_view id);
  // Newest first; equal times keep their stored order.
  std::vector<SessionLink> list(const shell::AppHandle& app);
  void clear(const shell::AppHandle& app);
  // As clear, but the caller tells the pages: true when a link outlived the expiry step.
  bool clear_untold(const shell::AppHandle& app);
  std::optional<LinkClaim> claim_by_id(const shell::AppHandle& app, std::string_view id);
  std::optional<SecretClaim> claim_by_secret(const shell::AppHandle& app, std::string_view secret);
  // Spent: removed, the pages told and the server's report started. Else released.
  void finish(const shell::AppHandle& app, std::string_view id, bool spent);

  // For tests: what the store holds now, and whether the file is behind it.
  std::vector<Entry> entries(const shell::AppHandle& app);
  bool file_behind() const;
  // For tests sharing the process's store: loaded again at its next use.
  void forget();

 private:
  // Under mu_: loads once, prunes; answers how many were there before the pruning.
  std::size_t load_and_prune(const shell::AppHandle& app);
  // Under mu_: writes when asked or when an earlier write failed.
  void save(bool changed);

  std::optional<std::filesystem::path> fixed_path_;
  std::function<std::uint64_t()> now_ms_;
  mutable std::mutex mu_;  // guards the members below, held across the file's read and write
  std::optional<std::filesystem::path> path_;
  std::optional<std::vector<Entry>> links_;
  // A write failed: the file still holds what the list no longer does.
  bool behind_ = false;
};

// The process's store.
LinkStore& store();

void add(const shell::AppHandle& app, Entry entry);
bool remove(const shell::AppHandle& app, std::string_view id);
std::vector<SessionLink> list(const shell::AppHandle& app);
void clear(const shell::AppHandle& app);
std::optional<LinkClaim> claim_by_id(const shell::AppHandle& app, std::string_view id);
std::optional<SecretClaim> claim_by_secret(const shell::AppHandle& app, std::string_view secret);
void finish(const shell::AppHandle& app, std::string_view id, bool spent);

// The sign-out's step for the links: the process's store emptied under the
// account's lock, the sign-out itself emitting "session-links".
void install_sign_out_hook(const shell::AppHandle& app);

// The account server's call that a link was used: POST path with body {}.
// The error is the text for the log.
using ServerCall =
    std::function<core::runtime::Task<Result<void, std::string>>(shell::AppHandle app, std::string path)>;
// Replaces the call (tests); an empty one puts back the account's share::call.
void set_server_call(ServerCall call);

// POST "/v1/links/<id>/used"; a failure is logged, nothing retried.
core::runtime::Task<> mark_used(shell::AppHandle app, std::string id);

}  // namespace kestrune::app::session_links
