/*
 * Offers local files dropped on the video to the host, and turns files the host is dragging into a
 * local drag. drag_out asks the host under a fresh seq, waits for the offer that on_drag_offer
 * passes on, checks it and posts a local drag to the main thread. The drag's callbacks then emit
 * events, and either drag_out_end or a timer sends the closing DragEnd. These steps run separately
 * and meet in three mutex-guarded tables of session ids and seqs, while two atomic counters let
 * drag_out_cancel mark a drag as stale.
 */
#include "app/dragdrop/client.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include "app/clipboard/client_app.hpp"
#include "app/clipboard/locked.hpp"
#include "app/clipboard/pull.hpp"
#include "app/files/transfer_dir.hpp"
#include "app/i18n/tr.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::dragdrop {

namespace fs = std::filesystem;
namespace json = core::json;
namespace log = core::log;
namespace runtime = core::runtime;
using clipboard::with_lock;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Holds one sender per drag_out that still waits for its offer, keyed by session id and seq.
// drag_out adds the entry; the arriving offer, a failed send or the time-out removes it.
struct DragWaiters {
  std::mutex mu;
  std::map<std::pair<std::uint64_t, std::uint32_t>, DragOfferSender> map;
};
// A function-local static is built on first use, and the language makes that first use
// thread-safe. The two tables below work the same way.
DragWaiters& drag_waiters() {
  static DragWaiters t;
  return t;
}

// The newest seq asked for in each session. drag_out overwrites it, and drag_out_cancel reads it
// because its caller passes no seq.
struct LastDrags {
  std::mutex mu;
  std::map<std::uint64_t, std::uint32_t> map;
};
LastDrags& last_drags() {
  static LastDrags t;
  return t;
}

// Local drags that have ended but whose end has not yet been claimed for sending. Whoever removes
// the entry first, drag_out_end or end_timeout, sends the DragEnd.
struct PendingDragEnds {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> list;
};
PendingDragEnds& pending_drag_ends() {
  static PendingDragEnds t;
  return t;
}

void emit_drag_event(const clipboard::ClipApp& app, std::string_view event, const json::Value& payload) {
  if (app.emit) app.emit(event, payload);
}

// Splits at the last dot and leaves the dot with the extension: "a.tar.gz" gives "a.tar" and
// ".gz". A name whose only dot comes first, such as ".profile", counts as all stem.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

void emit_clip_progress(const clipboard::ClipApp& app, std::uint64_t id, std::string_view phase, std::uint64_t done,
                        std::uint64_t total) {
  emit_drag_event(app, clipboard::kClipProgressEvent, clipboard::clip_progress_payload(id, phase, done, total));
}

// --- the drop

namespace {

// Takes app and paths by reference, which holds across the awaits only because drop_files keeps
// both in its own frame until this task is done.
runtime::Task<Result<Unit, std::string>> drop_outcome(const clipboard::ClipApp& app, std::uint64_t id,
                                                      const std::vector<std::string>& paths, double x, double y) {
  auto caps = clipboard::host_drag_caps(id);
  if (!caps) co_return Err(i18n::tr_owned("err.session"));
  if (!caps->first) co_return Err(std::string(kNoDropFeature));
  if (clipboard::session_view_only(app, id)) co_return Err(std::string(kDropViewOnly));
  // std::clamp returns a NaN unchanged, so non-finite points must be refused before the clamp and
  // not left to it.
  if (!std::isfinite(x) || !std::isfinite(y)) co_return Err(std::string(kBadDropPoint));
  x = std::clamp(x, 0.0, 1.0);
  y = std::clamp(y, 0.0, 1.0);
  emit_clip_progress(app, id, kPreparePhase, 0, 0);

  std::vector<fs::path> local;
  for (const auto& p : paths) local.emplace_back(p);
  // The paths are moved into the job, so it depends on nothing in this frame while it runs
  // elsewhere. The filter accepts each path it is asked about.
  auto build_job = [local = std::move(local)] {
    return std::optional(clipboard::build_offer(std::span<const fs::path>(local), [](const fs::path&) { return true; }));
  };
  std::optional<Result<clipboard::Offer, std::string>> built;
  try {
    built = co_await runtime::run_blocking(std::move(build_job));
  } catch (const std::exception& e) {
    // An exception out of the job becomes an ordinary failure text, like an error that build_offer
    // returns.
    co_return Err(std::string(e.what()));
  }
  // The star reaches the Result inside the optional; testing built alone would only say that the
  // job delivered something.
  if (!*built) co_return Err(std::move(built->error()));
  auto offer = std::make_shared<const clipboard::Offer>(std::move(built->value()));
  log::info(kClientLogTarget, kFilesDropped, {{"id", id}, {"count", offer->count}, {"total", offer->total}});
  // The clip number is known only when this callable is invoked, so the message is built there.
  // Capturing the shared offer keeps its names and totals alive until then.
  clipboard::Announcement announce = [offer, x, y](std::uint32_t clip) {
    return wire::DataMsg{wire::DropFiles{clip, x, y, static_cast<std::uint32_t>(offer->count), offer->total,
                                         offer->names}};
  };
  auto outcome = co_await clipboard::deliver_offer(app, id, offer, std::string(kDropPhase), false, std::move(announce));
  switch (outcome.kind) {
    case clipboard::DeliverOutcome::Kind::Success:
      co_return Unit{};
    case clipboard::DeliverOutcome::Kind::Failure:
      co_return Err(std::move(outcome.error));
    case clipboard::DeliverOutcome::Kind::Gone:
      break;
  }
  // Reached when the outcome is Gone: the session vanished during delivery, which gets the same
  // text as a session missing at the start.
  co_return Err(i18n::tr_owned("err.session"));
}

}  // namespace

// Wraps drop_outcome so that its early returns and exceptions alike pass through the single
// clip-done event at the end. The arguments are taken by value because the coroutine can outlive
// the caller's expression.
runtime::Task<Result<Unit, std::string>> drop_files(clipboard::ClipApp app, std::uint64_t id,
                                                    std::vector<std::string> paths, double x, double y) {
  Result<Unit, std::string> result = Unit{};
  try {
    result = co_await drop_outcome(app, id, paths, x, y);
  } catch (const std::exception& e) {
    result = Err(std::string(e.what()));
  }
  clipboard::emit_clip_done(app, id, kDropPhase, result.ok(), result.ok() ? std::string_view() : result.error(), {});
  co_return result;
}

// --- the offer's checks

std::vector<std::string> unique_names(const std::vector<std::string>& names) {
  // Lower-case forms of the names given out so far, generated ones included. Each input yields one
  // output in the same position, so indexes into the folder flags stay valid.
  std::set<std::string> taken;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    if (taken.insert(core::text::to_lower(name)).second) {
      out.push_back(name);
      continue;
    }
    const auto [stem, ext] = split_extension(name);
    // Counts up from 2 until a form is free. From "a.txt", "A.txt", "a (2).txt" come "a.txt", "A
    // (2).txt" and "a (2) (2).txt", since the third name collides with the one just generated.
    for (std::uint64_t n = 2;; ++n) {
      std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
      if (taken.insert(core::text::to_lower(candidate)).second) {
        out.push_back(std::move(candidate));
        break;
      }
    }
  }
  return out;
}

// Judges the host's numbers before anything is built from them. The limits themselves still pass:
// 32 names, a count of 1000 and a total of 2147483648. There must be one folder flag per name,
// while count is not compared with the number of names.
std::optional<CheckedOffer> check_drag_offer(std::uint32_t clip, std::uint32_t count, std::uint64_t total,
                                             const std::vector<std::string>& names, const std::vector<bool>& folders) {
  if (clip == 0 || names.empty() || names.size() > kMaxDragNames || folders.size() != names.size() ||
      total > kMaxDragTotal || count > kMaxDragCount) {
    return std::nullopt;
  }
  std::vector<std::string> shown;
  shown.reserve(names.size());
  for (const auto& n : names) {
    auto d = clipboard::pull::display_name(n);
    // A name with nothing left to display becomes "file". Making names unique comes afterwards, so
    // two such names end as "file" and "file (2)".
    shown.push_back(d.empty() ? std::string("file") : std::move(d));
  }
  return CheckedOffer{unique_names(shown), folders};
}

// --- the tables

std::optional<DragOfferSender> add_drag_waiter(std::uint64_t id, std::uint32_t seq, DragOfferSender sender) {
  auto& t = drag_waiters();
  return with_lock(t.mu, "drag waiters", [&]() -> std::optional<DragOfferSender> {
    // try_emplace leaves sender untouched when the key already exists, which is why it can still
    // be moved into the entry below.
    auto [it, fresh] = t.map.try_emplace({id, seq}, std::move(sender));
    if (fresh) return std::nullopt;
    // The old sender goes back to the caller, so it is not destroyed while the table is locked.
    std::optional<DragOfferSender> replaced(std::move(it->second));
    it->second = std::move(sender);
    return replaced;
  });
}

// Finding and erasing happen under one lock, so an arriving offer and a time-out cannot both get
// the same sender.
std::optional<DragOfferSender> take_drag_waiter(std::uint64_t id, std::uint32_t seq) {
  auto& t = drag_waiters();
  return with_lock(t.mu, "drag waiters", [&]() -> std::optional<DragOfferSender> {
    auto it = t.map.find({id, seq});
    if (it == t.map.end()) return std::nullopt;
    std::optional<DragOfferSender> taken(std::move(it->second));
    t.map.erase(it);
    return taken;
  });
}

void on_drag_offer(std::uint64_t id, const wire::DataMsg& message) {
  const auto* offer = std::get_if<wire::DragOffer>(&static_cast<const wire::DataMsgVariant&>(message));
  if (!offer) return;
  // An offer whose waiter is gone, for instance after the time-out, is dropped here. The send
  // happens after the table's lock is released, and its result is ignored because the receiver may
  // have left.
  if (auto waiter = take_drag_waiter(id, offer->seq)) (void)waiter->send(*offer);
}

// Test and removal are one locked step. That is what lets drag_out_end and end_timeout race: the
// first gets true and sends, the other gets false and stays silent.
bool take_pending_end(std::uint64_t id, std::uint32_t seq) {
  auto& t = pending_drag_ends();
  return with_lock(t.mu, "pending drag ends", [&] {
    const auto before = t.list.size();
    std::erase(t.list, std::pair{id, seq});
    return t.list.size() != before;
  });
}

void add_pending_end(std::uint64_t id, std::uint32_t seq) {
  auto& t = pending_drag_ends();
  with_lock(t.mu, "pending drag ends", [&] { t.list.emplace_back(id, seq); });
}

// Numbers start at 1 and are shared by all sessions; after 4294967295 the unsigned sum wraps to 0.
std::uint32_t next_drag_seq() {
  static std::atomic<std::uint32_t> counter{0};
  return counter.fetch_add(1) + 1;
}

// Raised by drag_out_cancel. drag_out notes the value before it asks the host and gives up if it
// has changed once the offer arrives.
std::atomic<std::uint32_t>& drag_generation() {
  static std::atomic<std::uint32_t> generation{0};
  return generation;
}

std::optional<std::uint32_t> last_drag(std::uint64_t id) {
  auto& t = last_drags();
  return with_lock(t.mu, "last drags", [&]() -> std::optional<std::uint32_t> {
    auto it = t.map.find(id);
    if (it == t.map.end()) return std::nullopt;
    return it->second;
  });
}

// --- the local drag

Result<void, std::string> start_local_drag(const DragApp& app, LocalDragRequest request) {
  auto dir = files::transfer_dir();
  if (!dir) return err(dir.error().message());
  auto folder = clipboard::pull::make_folder_pruned(*dir / kDragOutFolder, kDragFoldersKept);
  if (!folder) return err(std::move(folder.error()));
  win::local_drag::LocalDragInputs inputs;
  inputs.window = app.active_window ? app.active_window() : nullptr;
  // The new key equals the counter's value after the increment. A later drag or a drag_out_cancel
  // moves the counter on, and the key no longer matches it.
  inputs.key = win::local_drag::drag_key().fetch_add(1) + 1;
  inputs.names = std::move(request.offer.names);
  inputs.folders = std::move(request.offer.folders);
  inputs.provider = std::move(request.provider);
  inputs.started = std::move(request.started);
  inputs.ended = std::move(request.ended);
  // Copied, not moved, because the failure paths below still need the folder's path.
  inputs.folder = folder.value();
  auto start = app.local_drag ? app.local_drag : [](win::local_drag::LocalDragInputs in) {
    win::local_drag::start(std::move(in));
  };
  if (!app.run_on_main) {
    clipboard::pull::release_folder(folder.value());
    return err(std::string(kNoMainThread));
  }
  // Success only means the closure was posted; the drag itself starts later on the main thread.
  // The closure moves its inputs out, so it is good for one run.
  auto posted = app.run_on_main([start = std::move(start), in = std::move(inputs)]() mutable { start(std::move(in)); });
  if (!posted) {
    // No drag will use the folder now, so it is deleted and then released. The error_code overload
    // keeps a failed delete from throwing, and the posting error is the one reported.
    std::error_code ec;
    fs::remove_all(folder.value(), ec);
    clipboard::pull::release_folder(folder.value());
    return err(std::move(posted.error()));
  }
  return {};
}

// Returns false when there is nothing to do: no host support, view only, a failed send, no answer,
// a cancel or a refused offer. An error means that the session's queue is missing or the local
// drag could not be posted.
runtime::Task<Result<bool, std::string>> drag_out(DragApp app, std::uint64_t id) {
  auto caps = clipboard::host_drag_caps(id);
  if (!caps || !caps->second) co_return false;
  if (clipboard::session_view_only(app.clip, id)) co_return false;
  auto queue = clipboard::session_sender(id);
  if (!queue) co_return Err(i18n::tr_owned("err.session"));
  // Read before the request goes out, so a cancel at any later point up to the comparison below is
  // noticed.
  const std::uint32_t generation = drag_generation().load();
  const std::uint32_t seq = next_drag_seq();
  {
    auto& t = last_drags();
    // Recorded before the send, so that a cancel during the wait can already name this drag to the
    // host.
    with_lock(t.mu, "last drags", [&] { t.map[id] = seq; });
  }
  // The waiter is registered before the request is sent; otherwise a quick answer would find no
  // entry and be lost.
  auto [offer_tx, offer_rx] = runtime::make_oneshot<wire::DragOffer>();
  (void)add_drag_waiter(id, seq, std::move(offer_tx));
  wire::DataMsg ask{wire::DragOut{seq}};
  if (!co_await queue->send(std::move(ask))) {
    (void)take_drag_waiter(id, seq);
    co_return false;
  }
  auto receiving = offer_rx.receive();
  auto sleeping = clipboard::client_clock().sleep_for(kOfferWait);
  // The first of the two to finish decides. Index 0 is the receiver; on index 1, after two
  // seconds, offer stays empty.
  auto r = co_await runtime::race(std::move(receiving), std::move(sleeping));
  std::optional<wire::DragOffer> offer;
  if (r.index() == 0) offer = std::move(std::get<0>(r));
  if (!offer) {
    (void)take_drag_waiter(id, seq);
    log::info(kClientLogTarget, kNoDragAnswer, {{"id", id}, {"seq", seq}});
    // The waiter is already gone, so a late offer is ignored on this side, and this tells the host
    // that the drag will not happen.
    dragdrop_client::refuse_offer(seq, *queue);
    co_return false;
  }
  // A cancel came in between and has told the host already.
  if (drag_generation().load() != generation) co_return false;
  auto checked = check_drag_offer(offer->clip, offer->count, offer->total, offer->names, offer->folders);
  if (!checked) {
    dragdrop_client::refuse_offer(seq, *queue);
    co_return false;
  }
  // Shared state for the files of this drag. The provider holds a reference, so it outlives this
  // coroutine for as long as the provider exists.
  auto files = std::make_shared<DragFiles>();
  files->runtime = app.runtime;
  files->app = app.clip;
  files->session_id = id;
  files->clip = offer->clip;
  files->total = offer->total;
  // Counts the names shown, not the host's count, and must be read before checked is moved into
  // the request.
  files->outstanding = checked->names.size();
  LocalDragRequest request;
  request.offer = std::move(*checked);
  request.provider = [files](std::uint64_t index, const fs::path& planned) {
    return dragdrop_client::provide_file(files, index, planned);
  };
  request.started = dragdrop_client::started_callable({app.clip, id, seq});
  request.ended = dragdrop_client::ended_callable({app.clip, *queue, id, seq, app.runtime});
  log::info(kClientLogTarget, kHostDragsFiles,
            {{"id", id}, {"seq", seq}, {"clip", offer->clip}, {"count", offer->count}, {"total", offer->total}});
  auto started = start_local_drag(app, std::move(request));
  if (!started) co_return Err(std::move(started.error()));
  co_return true;
}

// Does nothing unless the end is still pending, so a repeated call, or one after end_timeout has
// claimed it, sends no second message. Claiming comes before the await, which shuts the timer out
// during the send.
runtime::Task<> drag_out_end(std::uint64_t id, std::uint32_t seq, bool dropped, bool release) {
  if (!take_pending_end(id, seq)) co_return;
  auto queue = clipboard::session_sender(id);
  if (!queue) co_return;
  wire::DataMsg end{wire::DragEnd{seq, dropped, release}};
  (void)co_await queue->send(std::move(end));
}

// Both counters move before anything can return early: the generation stops a drag_out still
// waiting for its offer, and the key outdates a local drag already posted. Only then is the host
// told, with dropped false.
runtime::Task<> drag_out_cancel(std::uint64_t id, bool release) {
  drag_generation().fetch_add(1);
  win::local_drag::drag_key().fetch_add(1);
  auto seq = last_drag(id);
  if (!seq) co_return;
  auto queue = clipboard::session_sender(id);
  if (!queue) co_return;
  wire::DataMsg end{wire::DragEnd{*seq, false, release}};
  (void)co_await queue->send(std::move(end));
}

// --- the application's side

namespace {

namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;

runtime::Task<Answer<rows::drop_files>> drop_command(clipboard::ClipApp app, std::uint64_t id,
                                                     std::vector<std::string> paths, double x, double y) {
  auto done = co_await drop_files(std::move(app), id, std::move(paths), x, y);
  if (!done) co_return kestrune::err(std::move(done.error()));
  co_return Reply::null();
}

runtime::Task<Answer<rows::drag_out>> drag_out_command(DragApp app, std::uint64_t id) {
  auto started = co_await drag_out(std::move(app), id);
  if (!started) co_return kestrune::err(std::move(started.error()));
  // The reply is JSON text, hence the words and not a bool.
  co_return Reply{started.value() ? "true" : "false"};
}

runtime::Task<Answer<rows::drag_out_end>> drag_out_end_command(std::uint64_t id, std::uint32_t seq, bool dropped,
                                                               bool release) {
  co_await drag_out_end(id, seq, dropped, release);
  co_return Reply::null();
}

runtime::Task<Answer<rows::drag_out_cancel>> drag_out_cancel_command(std::uint64_t id, bool release) {
  co_await drag_out_cancel(id, release);
  co_return Reply::null();
}

}  // namespace

// Leaves runtime and local_drag at their defaults, so the process's runtime and
// win::local_drag::start are used.
DragApp drag_app(const shell::AppHandle& app) {
  DragApp d;
  d.clip = clipboard::clip_app(app);
  d.run_on_main = [shell = app.shell](std::function<void()> closure) -> Result<void, std::string> {
    if (!shell) return err(std::string(kNoMainThread));
    shell->run_on_main(std::move(closure));
    return {};
  };
  d.active_window = [shell = app.shell]() -> std::shared_ptr<platform::webview::Window> {
    if (!shell) return nullptr;
    for (const auto& label : shell->labels()) {
      auto w = shell->window(label);
      // A window whose focus state cannot be read counts as not focused.
      if (w && w->is_focused().value_or(false)) return w;
    }
    return nullptr;
  };
  return d;
}

// The handlers capture the handle by value, so they do not depend on the caller's reference.
// Ending and cancelling need none, since they find the session's queue by id.
void register_dragdrop_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::drop_files>([app](commands::AppHandle, std::uint64_t id, std::vector<std::string> paths, double x,
                                       double y) {
    return drop_command(clipboard::clip_app(app), id, std::move(paths), x, y);
  });
  registry.set<rows::drag_out>(
      [app](commands::AppHandle, std::uint64_t id) { return drag_out_command(drag_app(app), id); });
  registry.set<rows::drag_out_end>([](std::uint64_t id, std::uint32_t seq, bool dropped, bool release) {
    return drag_out_end_command(id, seq, dropped, release);
  });
  registry.set<rows::drag_out_cancel>(
      [](std::uint64_t id, bool release) { return drag_out_cancel_command(id, release); });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::dragdrop

namespace kestrune::app::dragdrop_client {

namespace json = core::json;
namespace wire = core::service::wire;
namespace log = core::log;
namespace runtime = core::runtime;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// A context given out once: the first take empties it.
template <class T>
struct DragCallbackCell {
  std::mutex mu;
  std::optional<T> value;
  std::optional<T> take() {
    std::scoped_lock lock(mu);
    std::optional<T> out = std::move(value);
    // Moving from an optional leaves it engaged with a moved-from value. Without the reset, a
    // second take would hand out that hollow context and the callback would run again.
    value.reset();
    return out;
  }
};

}  // namespace

void on_drag_started(const StartedContext& ctx) {
  auto payload = json::Value::object();
  payload.set("id", json::Value(ctx.id));
  payload.set("seq", json::Value(static_cast<std::uint64_t>(ctx.seq)));
  if (ctx.app.emit) ctx.app.emit(dragdrop::kDragOutStarted, payload);
}

void on_drag_ended(const EndedContext& ctx, bool dropped, dragdrop::win::local_drag::EndPoint point) {
  // Must come before the event below: the UI may answer at once with drag_out_end, which sends
  // nothing if the end is not yet pending.
  dragdrop::add_pending_end(ctx.id, ctx.seq);
  runtime::spawn(runtime::executor(ctx.runtime ? *ctx.runtime : runtime::process_runtime()),
                 end_timeout(ctx.id, ctx.queue, ctx.seq, dropped), "drag end time-out");
  auto payload = json::Value::object();
  payload.set("id", json::Value(ctx.id));
  payload.set("seq", json::Value(static_cast<std::uint64_t>(ctx.seq)));
  payload.set("dropped", json::Value(dropped));
  // Without an end point, x and y are still present in the payload, as null.
  payload.set("x", point ? json::Value(point->first) : json::Value());
  payload.set("y", point ? json::Value(point->second) : json::Value());
  if (ctx.app.emit) ctx.app.emit(dragdrop::kDragOutEnded, payload);
}

// Gives the UI three seconds to call drag_out_end. If the end is still pending then, this sends it
// with the drag's own dropped flag and release set to true.
runtime::Task<> end_timeout(std::uint64_t id, clipboard::DataQueue queue, std::uint32_t seq, bool dropped) {
  co_await clipboard::client_clock().sleep_for(dragdrop::kEndWait);
  if (!dragdrop::take_pending_end(id, seq)) co_return;
  log::info(dragdrop::kClientLogTarget, dragdrop::kUiDidNotEnd, {{"id", id}, {"seq", seq}});
  wire::DataMsg end{wire::DragEnd{seq, dropped, true}};
  (void)co_await queue.send(std::move(end));
}

Result<void, std::string> provide_file(const std::shared_ptr<dragdrop::DragFiles>& files, std::uint64_t index,
                                       const std::filesystem::path& planned) {
  return dragdrop::provide_item(*files, index, planned);
}

void refuse_offer(std::uint32_t seq, clipboard::DataQueue queue) {
  (void)queue.try_send(wire::DataMsg{wire::DragEnd{seq, false, false}});
}

std::function<void()> started_callable(StartedContext ctx) {
  // std::function can be copied, and the copies share this one cell, so the body runs once however
  // many copies are called.
  auto cell = std::make_shared<DragCallbackCell<StartedContext>>();
  cell->value = std::move(ctx);
  return [cell] {
    if (auto c = cell->take()) on_drag_started(*c);
  };
}

std::function<void(bool, dragdrop::win::local_drag::EndPoint)> ended_callable(EndedContext ctx) {
  auto cell = std::make_shared<DragCallbackCell<EndedContext>>();
  cell->value = std::move(ctx);
  return [cell](bool dropped, dragdrop::win::local_drag::EndPoint point) {
    // The taken context lives only for this call, so its queue handle is let go even if the
    // callable itself is kept longer.
    if (auto c = cell->take()) on_drag_ended(*c, dropped, point);
  };
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::dragdrop_client
