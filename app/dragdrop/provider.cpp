/*
 * Pulls the files of a drag into a staging folder and hands them out one by one. provide_item
 * calls fetch_drag_files, which blocks its thread while drag_fetch_steps runs on the runtime, and
 * keeps the result, good or bad, for later requests. place_item then moves the entry to its
 * target. `outstanding` has to hold the number of expected requests before the first one, since
 * the request that uses up the last removes the staging folder.
 */
#include "app/dragdrop/provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>
#include <utility>

#include "app/clipboard/pull.hpp"
#include "app/dragdrop/client.hpp"
#include "app/files/zone_mark.hpp"
#include "app/i18n/tr.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::dragdrop {

namespace fs = std::filesystem;
namespace runtime = core::runtime;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using DragFetch = DragFiles::FetchResult;

DragFetch drag_fetch_failed(std::string error) {
  DragFetch r;
  r.error = std::move(error);
  return r;
}

void remove_staging(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

runtime::Task<DragFetch> drag_fetch_steps(DragFiles& st) {
  auto make_job = [] { return std::optional(clipboard::pull::make_private_folder()); };
  std::optional<Result<fs::path, std::string>> made;
  try {
    made = co_await runtime::run_blocking(std::move(make_job), st.runtime ? *st.runtime : runtime::process_runtime());
  } catch (const std::exception& e) {
    co_return drag_fetch_failed(e.what());
  }
  // Only a `made` that holds an error has a text of its own; an empty one gets the general
  // message.
  if (!made || !*made) co_return drag_fetch_failed(made ? made->error() : std::string(kFolderJobFailed));
  const fs::path staging = made->value();
  const fs::path items = staging / kItemsFolder;
  std::error_code ec;
  fs::create_directories(items, ec);
  if (ec) {
    remove_staging(staging);
    co_return drag_fetch_failed(ec.message());
  }
  auto ctx = clipboard::begin_pull(st.app, st.session_id, st.clip, st.total, kDragPhase);
  if (!ctx) {
    remove_staging(staging);
    co_return drag_fetch_failed(i18n::tr_owned("err.session"));
  }
  emit_clip_progress(st.app, st.session_id, kDragPhase, 0, st.total);
  auto pulled = co_await clipboard::pull_to_folder(items, staging, *ctx);
  // Called before the result is looked at, so a failed pull is ended too.
  clipboard::end_take(st.session_id, st.clip);
  if (!pulled) {
    remove_staging(staging);
    co_return drag_fetch_failed(std::move(pulled.error()));
  }
  DragFetch ok;
  ok.staging = staging;
  ok.items = std::move(pulled.value());
  co_return ok;
}

bool on_a_runtime_thread(const runtime::Runtime& rt) {
  auto& r = const_cast<runtime::Runtime&>(rt);
  // An executor that does not belong to an io_context gives a null target and counts as a no.
  for (const auto& ex : {runtime::executor(r), runtime::blocking_executor(r)}) {
    if (const auto* io = ex.target<boost::asio::io_context::executor_type>(); io && io->running_in_this_thread()) {
      return true;
    }
  }
  return false;
}

}  // namespace

DragFiles::FetchResult fetch_drag_files(DragFiles& st) {
  // Held during the whole pull, so requests arriving meanwhile wait and then find `fetched` set.
  // The refusal on a runtime thread is not stored, so a later call from another thread can still
  // fetch.
  std::scoped_lock once(st.fetch_mu);
  if (st.fetched) return *st.fetched;
  runtime::Runtime& rt = st.runtime ? *st.runtime : runtime::process_runtime();
  // Parking a runtime thread on its own pull would never end.
  if (on_a_runtime_thread(rt)) return drag_fetch_failed(std::string(kOnRuntimeThread));
  DragFetch result;
  try {
    // The coroutine refers to `st`, which must outlive it; get() waits for its end and rethrows
    // what it threw.
    auto done = boost::asio::co_spawn(runtime::executor(rt), drag_fetch_steps(st), boost::asio::use_future);
    result = done.get();
  } catch (const std::exception& e) {
    result = drag_fetch_failed(e.what());
  }
  clipboard::emit_clip_done(st.app, st.session_id, kDragPhase, !result.error, result.error.value_or(""), {});
  st.fetched = result;
  return result;
}

Result<void, std::string> provide_item(DragFiles& st, std::uint64_t index, const fs::path& planned) {
  const DragFetch fetched = fetch_drag_files(st);
  Result<void, std::string> result;
  if (fetched.error) {
    result = err(*fetched.error);
  } else if (index >= fetched.items.size()) {
    result = err(std::string(kFewerItems));
  } else {
    result = place_item(fetched.items[index], planned);
    if (result) files::mark_zone_identifier(planned);
  }
  // fetch_sub gives the value before the subtraction: with two requests left, the first sees 2 and
  // keeps the folder, the second sees 1 and removes it. Failed placements count as well.
  if (st.outstanding.fetch_sub(1) == 1 && !fetched.error) remove_staging(fetched.staging);
  return result;
}

Result<void, std::string> place_item(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // A rename cannot cross file systems, so any failure falls back to copying. Once the copy is
  // complete, failing to remove the source is ignored.
  fs::rename(source, target, ec);
  if (!ec) return {};
  if (auto copied = copy_tree(source, target)) {
    return err(std::string(kCannotWrite) + core::text::to_valid_utf8(target.native()) + ": " + copied.message());
  }
  fs::remove_all(source, ec);
  return {};
}

std::error_code copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is recognised and skipped rather than its
  // target being copied.
  const auto st = fs::symlink_status(source, ec);
  if (ec) return ec;
  if (fs::is_symlink(st)) return {};
  if (fs::is_directory(st)) {
    fs::create_directories(target, ec);
    if (ec) return ec;
    fs::directory_iterator it(source, ec);
    if (ec) return ec;
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is returned below.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (auto failed = copy_tree(it->path(), target / it->path().filename())) return failed;
    }
    return ec;
  }
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  return ec;
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::dragdrop
