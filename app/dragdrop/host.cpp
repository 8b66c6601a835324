/*
 * Answers a viewer's three drag messages; handle_message sorts them and moves the slow work to
 * coroutines or the blocking pool, so its caller does not wait for it. A drop is admitted under
 * the paste state's lock, carried out by drop_work, and then cleaned up and answered by
 * serve_drop. A drag-out runs probe_offer and offer_drag, and serve_drag_out sends what they found
 * or the empty offer. The paste state ties the drops of a session together: `current` lets one run
 * at a time, and `seen` holds back repeats of a clip until some time after its answer.
 */
#include "app/dragdrop/host.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/clipboard/blocking.hpp"
#include "app/clipboard/locked.hpp"
#include "app/clipboard/pull.hpp"
#include "app/dragdrop/win/drop.hpp"
#include "app/dragdrop/win/probe.hpp"
#include "app/host/serve.hpp"
#include "app/host/session_event.hpp"
#include "kestrune-core/config/manifest.hpp"
#include "kestrune-core/log/log.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::dragdrop_host {

namespace {

namespace wire = core::service::wire;
namespace log = core::log;
namespace stdfs = std::filesystem;
using clipboard::DragHostContext;
using core::runtime::Task;

void try_queue(file_send::SessionSender queue, wire::DataMsg message) {
  (void)queue.try_send(std::move(message));  // a full or closed queue drops it
}

// A missing check refuses nothing, while drag_files_allowed below takes a missing check as a no.
std::optional<std::string> drag_refusal(const DragHostContext& ctx) {
  if (!ctx.refusal || !*ctx.refusal) return std::nullopt;
  return (*ctx.refusal)();
}

bool drag_files_allowed(const DragHostContext& ctx) { return ctx.files && *ctx.files && (*ctx.files)(); }

void inject(const std::shared_ptr<host::HostInputPort>& input, wire::InputEvent event) {
  if (input) input->handle(event);
}

void remove_drop_folder(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::remove_all(folder, ec);  // a failure to remove is not the drop's
}

// Steps up to the drop itself; what it took is left in `permit` and `folder`,
// and `keep` tells the caller whether the folder stays on error.
Task<Result<std::string, std::string>> drop_work(const std::shared_ptr<DragHostContext>& ctx, std::uint32_t clip,
                                                 double x, double y, std::uint32_t count, std::uint64_t total,
                                                 const DragHostOptions& options,
                                                 std::optional<clipboard::PullPermit>& permit,
                                                 std::optional<stdfs::path>& folder, bool& keep) {
  // Every early return from here on leaves the clean-up to serve_drop, which owns `permit`,
  // `folder` and `keep`.
  auto& rt = clipboard::paste_runtime(options.runtime);
  // This has to come before the clamp: a NaN passes std::clamp unchanged, since its comparisons
  // are false, and an infinity would quietly become an edge. A finite 1.3 is accepted and becomes
  // 1.0.
  if (!std::isfinite(x) || !std::isfinite(y)) co_return err(std::string(kBadDropPoint));
  x = std::clamp(x, 0.0, 1.0);
  y = std::clamp(y, 0.0, 1.0);
  // These are the announced numbers, checked before anything is taken, so a refusal leaves nothing
  // to undo. A value equal to its limit still passes.
  if (count > clipboard::kPasteMaxFiles || total > clipboard::kPasteFilesLimit) {
    co_return err(std::string(clipboard::kTooManyFiles));
  }
  // The permit goes into the caller's optional, so it outlives this coroutine and stays held until
  // serve_drop has dealt with the folder. With none free the drop fails at once instead of
  // waiting.
  if (auto taken = clipboard::try_host_pull_permit()) permit.emplace(std::move(*taken));
  if (!permit) co_return err(std::string(clipboard::kNoPermitFree));
  auto base = clipboard::paste_dir(ctx->app, kDropFolderName);
  if (!base.ok()) co_return err(std::move(base.error()));
  auto make = [p = base.value()]() { return clipboard::pull::make_folder_pruned(p, clipboard::kPasteKeepFolders); };
  auto made = co_await clipboard::on_blocking_pool<stdfs::path>(rt, std::move(make));
  if (!made.ok()) co_return err(std::move(made.error()));
  // Set only once the folder exists; from here on a failure makes serve_drop remove it unless
  // `keep` is set.
  folder = made.value();

  clipboard::PullContext pull;
  pull.queue = ctx->queue;
  pull.cancel = fresh_cancel_flag();
  pull.error = fresh_error_slot();
  pull.total = total;
  pull.clip = clip;
  stdfs::path dest = *folder;
  stdfs::path work = *folder;
  auto pulled = co_await clipboard::pull_to_folder(std::move(dest), std::move(work), pull);
  if (!pulled.ok()) co_return err(std::move(pulled.error()));
  // Both rights again: either may have gone during the pull.
  if (auto refused = drag_refusal(*ctx)) co_return err(std::move(*refused));
  if (!drag_files_allowed(*ctx)) co_return err(std::string(clipboard::kNoFilesRight));

  // The files are dropped under the pointer, so the pointer goes to the drop point first, and the
  // short pause gives the desktop time to act on the motion. The timer suspends the coroutine
  // without holding a thread.
  inject(ctx->input, wire::InputEvent(wire::PointerMotion{x, y}));
  boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, kSettleBeforeDrop);
  co_await settle.async_wait(boost::asio::use_awaitable);

  // The count is read before the next statement moves the list into the closure; afterwards it
  // could no longer be relied on.
  const std::size_t n = pulled.value().size();
  auto drop = [paths = std::move(pulled.value()), opts = options.drop]() {
    return dragdrop::win::local_drop::drop_paths(paths, opts);
  };
  auto dropped = co_await clipboard::on_blocking_pool<bool>(rt, std::move(drop));
  if (!dropped.ok()) {
    // A drop that did not end may still be handing the files to a target.
    if (dropped.error() == platform::dragdrop::kDropDidNotEnd) keep = true;
    co_return err(std::move(dropped.error()));
  }
  // An error above means the drop itself failed; false means it ran but no target accepted the
  // files. `keep` is still false here, so the folder goes.
  if (!dropped.value()) co_return err(std::string(kNothingTookFiles));
  // Set before the text is built: if formatting threw, serve_drop would report an error but still
  // leave the files the target has taken.
  keep = true;
  co_return fmt::format(fmt::runtime(clipboard::kFilesDetail), n);
}

}  // namespace

std::shared_ptr<std::atomic<bool>> fresh_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::shared_ptr<clipboard::PullErrorSlot> fresh_error_slot() { return std::make_shared<clipboard::PullErrorSlot>(); }

void handle_message(const std::shared_ptr<DragHostContext>& ctx, const wire::DataMsg& message,
                    core::runtime::Runtime* runtime) {
  DragHostOptions options;
  options.runtime = runtime;
  handle_message(ctx, message, options);
}

void handle_message(const std::shared_ptr<DragHostContext>& ctx, const wire::DataMsg& message,
                    const DragHostOptions& options) {
  if (!ctx) return;
  auto& rt = clipboard::paste_runtime(options.runtime);
  if (const auto* m = std::get_if<wire::DropFiles>(&message)) {
    // A refused drop is answered without entering `seen`, so the same clip may be tried again once
    // the refusal is gone.
    if (auto refused = drag_refusal(*ctx)) {
      try_queue(ctx->queue, wire::ClipDone{m->clip, false, std::move(*refused)});
      return;
    }
    enum class Admit { Repeated, Busy, Start };
    // Test and insertion share one lock, so two messages with the same clip cannot both start.
    // While clip 7 runs, a second 7 is Repeated and gets no further answer, and clip 8 is Busy and
    // gets a failed ClipDone. Clip 8 does not enter `seen`, so it can be sent again once 7 has
    // finished.
    const Admit admit = clipboard::with_lock(ctx->paste->mu, "paste state", [&] {
      if (ctx->paste->seen.contains(m->clip)) return Admit::Repeated;
      if (ctx->paste->current) {
        try_queue(ctx->queue, wire::ClipDone{m->clip, false, std::string(clipboard::kPasteInProgress)});
        return Admit::Busy;
      }
      ctx->paste->seen.insert(m->clip);
      ctx->paste->current = m->clip;
      return Admit::Start;
    });
    if (admit != Admit::Start) return;
    // The fields are passed by value because `m` points into the caller's message, which may be
    // gone when the coroutine runs.
    core::runtime::spawn(core::runtime::executor(rt),
                         serve_drop(ctx, m->clip, m->x, m->y, m->count, m->total, options), "host drop");
    return;
  }
  if (const auto* m = std::get_if<wire::DragOut>(&message)) {
    // Built up front with the request's seq, so that a refusal here and a fruitless probe later
    // can both answer with it.
    wire::DragOffer empty = wire::empty_drag_offer(m->seq);
    if (drag_refusal(*ctx)) {
      try_queue(ctx->queue, std::move(empty));
      return;
    }
    core::runtime::spawn(core::runtime::executor(rt), serve_drag_out(ctx, m->seq, std::move(empty), options),
                         "host drag-out");
    return;
  }
  if (const auto* m = std::get_if<wire::DragEnd>(&message)) {
    log::info(kLogTarget, kClientDragEnded,
              {{"seq", static_cast<std::uint64_t>(m->seq)},
               {"dropped", m->dropped},
               {"release", m->release},
               {"sid", ctx->sid}});
    // end_client_drag sleeps, so it runs on the blocking pool. The closure shares ownership of the
    // input port and does not need the rest of the context.
    core::runtime::spawn_blocking([input = ctx->input, release = m->release] { end_client_drag(input, release); },
                                  rt);
  }
}

Result<std::optional<clipboard::Offer>, std::string> probe_offer(const platform::dragdrop::ProbeOptions& options) {
  auto paths = dragdrop::win::probe::read_drag(options);
  if (!paths) return err(std::move(paths.error()));
  log::info(kLogTarget, kClientAsksForDrag, {{"n", static_cast<std::uint64_t>(paths->size())}});
  // Nothing being dragged is no error: the caller gets an empty optional, apart from both a failed
  // probe and a real offer.
  if (paths->empty()) return std::optional<clipboard::Offer>();
  auto built = clipboard::build_offer(*paths, clipboard::host_path_filter());
  if (!built.ok()) return err(std::move(built.error()));
  return std::optional<clipboard::Offer>(std::move(built.value()));
}

std::optional<wire::DragOffer> offer_drag(const DragHostContext& ctx, std::uint32_t seq, clipboard::Offer offer) {
  std::vector<std::string> names;
  std::vector<bool> folders;
  if (offer.manifest) {
    // This view borrows the manifest's bytes, so it must be done with before the offer is moved
    // into the store below; the names are copied out for that reason.
    const std::string_view text(reinterpret_cast<const char*>(offer.manifest->data()), offer.manifest->size());
    if (auto list = core::config::manifest::read(text)) {
      for (const auto& e : list->entries) {
        // Only paths without a slash are top-level. From "docs", "docs/a.txt" and "b.txt" the
        // lists become {"docs", "b.txt"} and {true, false}; both grow together, so an index means
        // the same entry in each.
        if (e.path.find('/') != std::string::npos) continue;
        names.push_back(e.path);
        folders.push_back(e.dir);
      }
    }
  }
  // A missing or unreadable manifest also ends here, with no names. Returning before the store is
  // touched means a rejected offer gets no clip id.
  if (names.empty() || names.size() > wire::kDragOfferMaxItems) {
    log::info(kLogTarget, kNoOrTooManyEntries, {{"n", static_cast<std::uint64_t>(names.size())}});
    return std::nullopt;
  }
  // Saturates instead of wrapping: 5,000,000,000 files would be told as 4,294,967,295. Count and
  // total are taken now because the offer is moved away next.
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(offer.count, UINT32_MAX));
  const std::uint64_t total = offer.total;
  const std::uint32_t clip = ctx.store->add(std::make_shared<const clipboard::Offer>(std::move(offer)));
  log::info(kLogTarget, kClientTakesDrag,
            {{"seq", static_cast<std::uint64_t>(seq)},
             {"clip", static_cast<std::uint64_t>(clip)},
             {"count", static_cast<std::uint64_t>(count)},
             {"total", total}});
  return wire::DragOffer{seq, clip, count, total, std::move(names), std::move(folders)};
}

void end_client_drag(const std::shared_ptr<host::HostInputPort>& input, bool release) {
  // Escape goes first because it normally cancels a drag, whereas letting go of the button first
  // would drop the files wherever the pointer is. The pause lets the cancel take effect before the
  // release.
  if (release) {
    inject(input, wire::InputEvent(wire::Key{kEscapeKey, true}));
    inject(input, wire::InputEvent(wire::Key{kEscapeKey, false}));
    std::this_thread::sleep_for(kReleasePause);
    inject(input, wire::InputEvent(wire::PointerButton{kLeftButton, false}));
  }
  dragdrop::win::probe::stop();
}

Task<> serve_drag_out(std::shared_ptr<DragHostContext> ctx, std::uint32_t seq, wire::DragOffer empty,
                      DragHostOptions options) {
  auto& rt = clipboard::paste_runtime(options.runtime);
  auto probe = [opts = options.probe]() { return probe_offer(opts); };
  auto found = co_await clipboard::on_blocking_pool<std::optional<clipboard::Offer>>(rt, std::move(probe));
  // Replaced only by a registered offer; a probe error, an idle desktop and an offer turned down
  // by offer_drag all leave the empty one to be sent.
  wire::DragOffer answer = std::move(empty);
  if (!found.ok()) {
    log::info(kLogTarget, kDragFilesDoNotGo, {{"e", found.error()}});
  } else if (found.value()) {
    if (auto offer = offer_drag(*ctx, seq, std::move(*found.value()))) answer = std::move(*offer);
  }
  (void)co_await ctx->queue.send(wire::DataMsg{std::move(answer)});  // a closed queue drops it
}

Task<> serve_drop(std::shared_ptr<DragHostContext> ctx, std::uint32_t clip, double x, double y, std::uint32_t count,
                  std::uint64_t total, DragHostOptions options) {
  // These live outside the try block, so the clean-up sees what drop_work took even when it ends
  // by an exception.
  std::optional<clipboard::PullPermit> permit;
  std::optional<stdfs::path> folder;
  bool keep = false;
  Result<std::string, std::string> outcome = err(std::string());
  try {
    outcome = co_await drop_work(ctx, clip, x, y, count, total, options, permit, folder, keep);
  } catch (const std::exception& e) {
    outcome = err(std::string(e.what()));
  }
  if (folder) {
    if (!outcome.ok() && !keep) remove_drop_folder(*folder);
    clipboard::pull::release_folder(*folder);
  }
  // Permit and `current` are given back before the answer is sent; otherwise a viewer that starts
  // its next drop on receiving ClipDone could still be told that one is in progress.
  permit.reset();
  clipboard::with_lock(ctx->paste->mu, "paste state", [&] {
    if (ctx->paste->current == clip) ctx->paste->current.reset();
  });
  if (!outcome.ok()) {
    log::info(kLogTarget, kDropFailed, {{"clip", static_cast<std::uint64_t>(clip)}, {"e", outcome.error()}});
  } else {
    host::emit_session_event(host::app_emitter(ctx->app),
                             host::SessionEvent{std::string(kDropNoticeKind), ctx->peer, ctx->sid, outcome.value()});
  }
  wire::DataMsg done{wire::ClipDone{clip, outcome.ok(), outcome.ok() ? std::string() : outcome.error()}};
  (void)co_await ctx->queue.send(std::move(done));  // a closed queue drops it
  // The clip stays in `seen` for a while after the answer, so a late repeat of the same DropFiles
  // does not run the drop again. Other clips are not held up, as `current` is already free.
  boost::asio::steady_timer hold(co_await boost::asio::this_coro::executor, clipboard::kSeenHold);
  try {
    co_await hold.async_wait(boost::asio::use_awaitable);
  } catch (const std::exception&) {
    // A runtime that stops ends the hold early; the id is let go of all the same.
  }
  clipboard::with_lock(ctx->paste->mu, "paste state", [&] { ctx->paste->seen.erase(clip); });
}

}  // namespace kestrune::app::dragdrop_host
