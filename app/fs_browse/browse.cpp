/*
 * Turns a path from the files window or from the peer into a folder listing inside the home
 * folder. Both roads first resolve the text against the home folder and list it only if that
 * succeeds; core::files does the checking and the reading. The peer's road applies a denylist and
 * returns its refusal, while the local road turns a refusal into an empty list. The local_ls
 * command wraps the local road in a blocking job.
 */
#include "app/fs_browse/browse.hpp"

#include <exception>
#include <string>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/commands/table.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/files_msgs.hpp"

namespace kestrune::app::fs_browse {

namespace fs = std::filesystem;
using core::runtime::Task;

std::optional<fs::path> resolve_under_home(const fs::path& home, std::string_view path) {
  return core::files::resolve_under(home, fs::path(std::string(path)));
}

Result<fs::path, Refusal> resolve_allowed(const fs::path& home, std::string_view path, const Denylist& denylist) {
  auto r = core::files::resolve_under_allowed(home, fs::path(std::string(path)), denylist);
  if (!r) return err(Refusal{r.error().excluded});
  return std::move(r).value();
}

std::vector<FsEntry> list_dir(const fs::path& home, const fs::path& folder, const Denylist& denylist) {
  return core::files::list_folder(home, folder, denylist);
}

Result<std::vector<FsEntry>, Refusal> list_for_peer(std::string_view path, const Denylist& denylist) {
  auto home = home_dir();
  // A missing home folder is a plain refusal, not a denied one.
  if (!home) return err(Refusal{false});
  auto dir = resolve_allowed(*home, path, denylist);
  if (!dir) return err(dir.error());
  return list_dir(*home, *dir, denylist);
}

std::vector<FsEntry> cap_entries(std::vector<FsEntry> entries) {
  // Trims the vector in place; the parameter is the caller's copy or moved list.
  core::service::wire::bound_listing(entries);
  return entries;
}

std::vector<FsEntry> local_list(std::string_view path) {
  auto home = home_dir();
  if (!home) return {};
  auto dir = resolve_under_home(*home, path);
  if (!dir) return {};
  // The empty denylist denies nothing: the user's own window may see what the peer may not.
  return list_dir(*home, *dir, {});
}

namespace {

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<commands::Answer<commands::rows::local_ls>> local_ls(std::string path) {
  struct Outcome {
    std::vector<FsEntry> entries;
    std::optional<std::string> failed;
  };
  auto work = [path = std::move(path)]() -> Outcome {
    // An exception is carried out of the job as text and becomes the command's error, so a failure
    // stays distinct from an empty folder.
    try {
      return Outcome{local_list(path), std::nullopt};
    } catch (const std::exception& e) {
      return Outcome{{}, std::string(e.what())};
    }
  };
  auto listed = co_await core::runtime::run_blocking(std::move(work));
  if (listed.failed) co_return kestrune::err(std::move(*listed.failed));
  co_return commands::Reply::of(listed.entries);
}

#pragma GCC diagnostic pop

}  // namespace

void register_commands(commands::Registry& registry) {
  registry.set<commands::rows::local_ls>([](std::string path) { return local_ls(std::move(path)); });
}

}  // namespace kestrune::app::fs_browse
