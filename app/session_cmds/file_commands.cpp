/*
 * Answers the page's commands that send files, ask the host for folders and files, and show
 * recordings. The session commands look the session up first, then wait for the work and hand back
 * an error text or nothing. Both senders go through file_send and write the audit entry last, so a
 * transfer that was not taken leaves none. A path to send passes page_path_in_home on the blocking
 * pool before file_send sees it, while paths for the host go out as written. recording_reveal
 * needs no session and does its work before it returns.
 */
#include "app/session_cmds/file_commands.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "app/audit_watch/listeners.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/connections/file_manager.hpp"
#include "app/file_send/send.hpp"
#include "app/i18n/tr.hpp"
#include "app/recording/recorder.hpp"
#include "app/session_cmds/answers.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/session_lookup.hpp"
#include "kestrune-core/files/home_paths.hpp"
#include "platform/file_manager.hpp"

namespace kestrune::app::session_cmds {

namespace fs = std::filesystem;
namespace rows = commands::rows;
namespace wire = core::service::wire;
using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;
using FileSender = core::runtime::Sender<wire::DataMsg>;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// A set of characters rather than a two-character string: the searches below stop at whichever of
// the two comes up.
constexpr std::string_view kPageSeparators = "/\\";

Result<void, std::string> send_file_error() { return kestrune::err(i18n::tr_owned(kFileKey)); }

// What the audit names a file sent by path: the last component as the page
// wrote it, "" when there is none (a trailing "..", an empty path).
std::string page_file_name(std::string_view path) {
  while (!path.empty() && kPageSeparators.find(path.back()) != std::string_view::npos) path.remove_suffix(1);
  // For "docs\a.txt/" the loop drops the last "/", the cut is at 4 and "a.txt" remains; a bare
  // "a.txt" has no cut and is taken whole.
  const auto cut = path.find_last_of(kPageSeparators);
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last == ".." || last == ".") return {};
  return std::string(last);
}

// One request for the host; `closed` when the session's hold task has ended.
Task<Result<void, std::string>> request_from_host(StatePtr state, std::uint64_t id, wire::DataMsg message,
                                                  std::string_view closed) {
  auto tx = viewer::session_by_id(*state, id);
  if (!tx) co_return kestrune::err(std::move(tx).error());
  FileSender sender = std::move(*tx);
  const bool sent = co_await sender.send(std::move(message));
  // `closed` is a view read after a suspension, so a caller must pass text that outlives the
  // request, as the two constants used here do.
  if (!sent) co_return kestrune::err(std::string(closed));
  co_return Result<void, std::string>{};
}

}  // namespace

// With home "/home/u", the path "../u/a.txt" is anchored as "home/u/../u/a.txt", comes down to
// "/home/u/a.txt" and leaves "a.txt" to resolve; "../../etc/x" comes down to "/etc/x", which is
// not below the home, so the answer is none.
std::optional<fs::path> page_path_in_home(const fs::path& home, std::string_view path) {
  // Without a separator `first_end` is npos and `first` is the whole path. The root test therefore
  // asks for both conditions: an empty path has an empty first component too, but no leading
  // separator.
  const auto first_end = path.find_first_of(kPageSeparators);
  const std::string_view first = path.substr(0, first_end);
  // A root, a share or a device path.
  if (first.empty() && first_end != std::string_view::npos) return std::nullopt;
  // A drive prefix (or a NUL) in the first component; a ".." there may climb.
  if (first != ".." && !core::files::requested_components(first)) return std::nullopt;
  // Anchored at the home folder's own components, the climbs are lexical:
  // the canonical home holds no links for ".." to step back through.
  std::string anchored = home.relative_path().string();
  // A home of "/" has an empty relative part; adding a separator there would make the anchored
  // text start with one.
  if (!anchored.empty()) anchored += '/';
  anchored += path;
  auto components = core::files::requested_components(anchored);
  if (!components) return std::nullopt;
  fs::path lexical = home.root_path();
  for (const auto& c : *components) lexical /= c;
  auto inside = core::files::relative_below(home, lexical);
  if (!inside) return std::nullopt;
  // Links are followed from here, and the file they reach must stay inside.
  return core::files::resolve_under(home, *inside);
}

Task<Result<void, std::string>> send_file(shell::AppHandle app, StatePtr state, std::uint64_t id, std::string name,
                                          commands::FileData data) {
  auto tx = viewer::session_by_id(*state, id);
  if (!tx) co_return kestrune::err(std::move(tx).error());
  // Tested after the lookup, so an unknown session is reported ahead of unusable data.
  if (data.bad_text) co_return send_file_error();
  FileSender sender = std::move(*tx);
  // Read before the bytes are moved into the source; the audit entry needs it as well.
  const std::uint64_t size = data.bytes.size();
  file_send::FileSource source(std::make_shared<const Bytes>(std::move(data.bytes)));
  // `name` is passed without a move because the audit entry uses it after the transfer.
  const bool taken = co_await file_send::start_send(name, std::move(source), std::move(sender), size);
  if (!taken) co_return send_file_error();
  audit_watch::audit_file_sent(app, id, name, size);
  co_return Result<void, std::string>{};
}

Task<Result<void, std::string>> send_file_path(shell::AppHandle app, StatePtr state, std::uint64_t id,
                                               std::string path) {
  auto tx = viewer::session_by_id(*state, id);
  if (!tx) co_return kestrune::err(std::move(tx).error());
  FileSender sender = std::move(*tx);
  // Holds its own copies, since it runs away from this coroutine; `path` stays here for the audit
  // name.
  auto resolve = [env = app.env, path]() -> std::optional<fs::path> {
    auto home = core::files::home_dir(env);
    if (!home) return std::nullopt;
    return page_path_in_home(*home, path);
  };
  // Following links can wait on the disk, so the whole resolution is kept off the executor.
  std::optional<fs::path> file = co_await core::runtime::run_blocking(std::move(resolve));
  if (!file) co_return send_file_error();
  const bool taken = co_await file_send::send_path(std::move(sender), std::move(*file));
  if (!taken) co_return send_file_error();
  // A link "a.txt" that leads to "b.txt" is audited as "a.txt", because the name comes from the
  // page's text and not from the resolved file.
  audit_watch::audit_file_sent(app, id, page_file_name(path), std::nullopt);
  co_return Result<void, std::string>{};
}

// The folder is one of the host's, so the home folder rules for sending do not apply to it. An
// error means an unknown session or a closed queue, not a folder the host could not read.
Task<Result<void, std::string>> fs_list(StatePtr state, std::uint64_t id, std::string path) {
  wire::DataMsg message{wire::FsList{std::move(path)}};
  auto done = co_await request_from_host(std::move(state), id, std::move(message), kCannotList);
  co_return done;
}

Task<Result<void, std::string>> fs_get(StatePtr state, std::uint64_t id, std::string path) {
  wire::DataMsg message{wire::FsGet{std::move(path)}};
  auto done = co_await request_from_host(std::move(state), id, std::move(message), kCannotGet);
  co_return done;
}

// With the folder "/r", "/r/a.mkv" passes because its parent is "/r", while "/r/sub/a.mkv" is
// refused. "/r/" passes as well, since its parent is "/r", and ends up opening the folder.
Result<void, std::string> recording_reveal(const shell::AppHandle& app, const fs::path& path) {
  const fs::path folder = recording::recordings_dir(app.env);
  // Component by component as written: "..", links and letter case count.
  if (path.parent_path() != folder && path != folder) return kestrune::err(std::string(kNotARecording));
  // With an error code the file system calls do not throw on a failed lookup: a path that cannot
  // be examined counts as no regular file and falls through to the folder.
  std::error_code ec;
  if (path != folder && fs::is_regular_file(path, ec)) {
    // Without a file manager on the bus, its folder at least.
    if (!platform::file_manager::show_item(path.string())) connections::open_in_file_manager(path.parent_path());
    return {};
  }
  // The folder may not exist before the first recording, so it is made before the file manager is
  // pointed at it.
  fs::create_directories(folder, ec);
  connections::open_in_file_manager(folder);
  return {};
}

void register_file_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::send_file>(
      [app](commands::AppHandle, StatePtr st, std::uint64_t id, std::string name, commands::FileData data) {
        return null_or_error<rows::send_file>(send_file(app, std::move(st), id, std::move(name), std::move(data)));
      });
  registry.set<rows::send_file_path>([app](commands::AppHandle, StatePtr st, std::uint64_t id, std::string path) {
    return null_or_error<rows::send_file_path>(send_file_path(app, std::move(st), id, std::move(path)));
  });
  registry.set<rows::fs_list>([](StatePtr st, std::uint64_t id, std::string path) {
    return null_or_error<rows::fs_list>(fs_list(std::move(st), id, std::move(path)));
  });
  registry.set<rows::fs_get>([](StatePtr st, std::uint64_t id, std::string path) {
    return null_or_error<rows::fs_get>(fs_get(std::move(st), id, std::move(path)));
  });
  // recording_reveal returns a plain result and no task, so its answer is built here instead of
  // through null_or_error.
  registry.set<rows::recording_reveal>([app](commands::AppHandle, std::string path) -> commands::Answer<rows::recording_reveal> {
    auto done = recording_reveal(app, fs::path(path));
    if (!done) return kestrune::err(std::move(done).error());
    return commands::Reply::null();
  });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::session_cmds
