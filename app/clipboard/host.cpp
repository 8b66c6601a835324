/*
 * Sends changes of the host clipboard to the sessions that watch it, and answers each session's
 * clipboard and drag messages. host_setup adds a session to a shared table; a ClipWatch message
 * sets its flag and starts the one detached thread, which ends itself when nobody watches. The
 * thread compares each new content's fingerprint with a process-wide record that the host's own
 * writes also update, so that content is not offered back. Short text goes inline; other content
 * is put in each session's offer store and read by part through ClipGet.
 */
#include "app/clipboard/host.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>
#include <variant>
#include <vector>

#include "app/clipboard/locked.hpp"
#include "app/clipboard/os.hpp"
#include "app/clipboard/serve_part.hpp"
#include "app/commands/records.hpp"
#include "app/dragdrop/host.hpp"
#include "app/host/sensitive_paths.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::clipboard {

namespace {

namespace wire = core::service::wire;
namespace log = core::log;

// The first setup's application handle; never cleared.
struct AppSlot {
  std::mutex mu;  // guards app
  std::optional<shell::AppHandle> app;
};
// Allocated once and never freed, like the tables below, so the detached watch thread can still
// use it while static objects are destroyed at exit.
AppSlot& app_slot() {
  static auto* slot = new AppSlot();
  return *slot;
}
std::optional<shell::AppHandle> slot_app() {
  auto& s = app_slot();
  std::scoped_lock lock(s.mu);
  return s.app;
}

std::optional<std::uint32_t> change_count() {
  return with_access([](platform::clipboard::ClipboardAccess& a) { return a.change_count(); });
}

// A session the watch sends this change to.
struct Watcher {
  std::string peer;
  file_send::SessionSender queue;
  std::shared_ptr<OfferStore> store;
  std::uint64_t sid = 0;
  bool files = false;
};

// Copies out what a send needs, so that the sends run without the lock. The callables do run under
// it, so they must not take this table's mutex. A refused session misses this change but keeps its
// flag, and gets later ones once the refusal ends.
std::vector<Watcher> snapshot_watchers() {
  auto& t = watch_table();
  return with_lock(t.mu, "watch table", [&] {
    std::vector<Watcher> out;
    for (auto& [sid, e] : t.entries) {
      if (!e.watching) continue;
      if (e.refusal && *e.refusal && (*e.refusal)()) continue;
      const bool files = e.files && *e.files && (*e.files)();
      out.push_back(Watcher{e.peer, e.queue, e.store, sid, files});
    }
    return out;
  });
}

// Sends one change to the snapshot's sessions.
void offer_change(const ClipItem& item) {
  auto watchers = snapshot_watchers();
  if (watchers.empty()) return;
  const auto description = describe_for_access(item);
  // Text over the inline limit falls through to the offer path below.
  if (const auto* text = std::get_if<Text>(&item); text && fits_inline(text->text)) {
    for (auto& w : watchers) {
      wire::DataMsg msg{wire::Clipboard{text->text}};
      // Access is reported just for a message that was queued. Any other result drops this change
      // for that session, without a retry.
      if (w.queue.try_send(std::move(msg)) == core::runtime::TrySend::Sent && description) {
        emit_fs_access(w.peer, w.sid, *description);
      }
    }
    return;
  }
  auto built = offer_from_item(item, host_path_filter());
  const std::string kind(kind_name(item));
  if (!built.ok()) {
    log::info(kHostLogTarget, kChangeDoesNotGo, {{"kind", kind}, {"e", built.error()}});
    return;
  }
  auto offer = std::make_shared<const Offer>(std::move(built.value()));
  log::info(kHostLogTarget, kChangeOffered, {{"kind", kind}, {"bytes", offer->total}, {"entries", offer->count}});
  for (auto& w : watchers) {
    if (offer->kind == wire::kClipKindFiles && !w.files) continue;
    // The offer is stored before its message is queued, so a ClipGet that comes back at once finds
    // it. The sessions share one offer, but each store returns its own clip number.
    const std::uint32_t clip = w.store->add(offer);
    wire::DataMsg msg{clip_offer_message(*offer, clip, false)};
    if (w.queue.try_send(std::move(msg)) == core::runtime::TrySend::Sent && description) {
      emit_fs_access(w.peer, w.sid, *description);
    }
  }
}

}  // namespace

WatchTable& watch_table() {
  static auto* table = new WatchTable();
  return *table;
}

LastHostClip& last_host_clip() {
  static auto* last = new LastHostClip();
  return *last;
}

std::atomic<bool>& watch_running() {
  static std::atomic<bool> running{false};
  return running;
}

// Never freed, so a PullPermit that ends late in shutdown still has a pool to release to.
std::counting_semaphore<kHostPullPermits>& host_pull_permits() {
  static auto* pool = new std::counting_semaphore<kHostPullPermits>(kHostPullPermits);
  return *pool;
}

std::optional<PullPermit> try_host_pull_permit() {
  // PullPermit's constructor takes nothing from the pool, but its destructor gives one back, so
  // the acquire must succeed first.
  if (!host_pull_permits().try_acquire()) return std::nullopt;
  return PullPermit(host_pull_permits());
}

HostClipHandler::~HostClipHandler() { host_forget(sid); }

// The watch entry, the drag context and the handler share one refusal, one files right and one
// store; that is how a ClipGet finds what the watch thread has offered. The entry starts with
// watching off until the viewer sends ClipWatch.
std::unique_ptr<HostClipHandler> host_setup(shell::AppHandle app, std::string peer, std::uint64_t sid,
                                            const file_send::SessionSender& queue, Refusal refusal,
                                            FilesRight files, std::shared_ptr<host::HostInputPort> input) {
  {
    auto& s = app_slot();
    std::scoped_lock lock(s.mu);
    if (!s.app) s.app = app;
  }
  auto store = std::make_shared<OfferStore>();
  auto shared_refusal = std::make_shared<const Refusal>(std::move(refusal));
  auto shared_files = std::make_shared<const FilesRight>(std::move(files));
  {
    auto& t = watch_table();
    WatchEntry entry{peer, queue, shared_refusal, shared_files, store, false};
    std::optional<WatchEntry> replaced;  // dropped outside the lock
    with_lock(t.mu, "watch table", [&] {
      if (auto it = t.entries.find(sid); it != t.entries.end()) {
        replaced = std::move(it->second);
        it->second = std::move(entry);
      } else {
        t.entries.emplace(sid, std::move(entry));
      }
    });
  }
  auto h = std::make_unique<HostClipHandler>();
  h->paste = std::make_shared<PasteState>();
  // This copies the shares, so it must come before the lines that move them into the handler.
  h->drag = std::make_shared<DragHostContext>(
      DragHostContext{app, peer, queue, shared_refusal, store, h->paste, std::move(input), sid, shared_files});
  h->app = std::move(app);
  h->peer = std::move(peer);
  h->refusal = std::move(shared_refusal);
  h->store = std::move(store);
  h->files = std::move(shared_files);
  h->queue = queue;
  h->sid = sid;
  return h;
}

void host_handle(HostClipHandler& h, wire::DataMsg message) {
  // Both checks are asked anew for each message that needs them, so a right withdrawn during the
  // session counts from the next one. A missing refusal callable means allowed; a missing files
  // callable means no right.
  const auto refused = [&] { return h.refusal && *h.refusal ? (*h.refusal)() : std::optional<std::string>(); };
  const auto may_files = [&] { return h.files && *h.files && (*h.files)(); };
  std::visit(overloaded{[&](wire::ClipWatch& m) {
                          const bool on = m.value && !refused();
                          // The flag is set before the thread starts, because the loop ends when
                          // it finds nobody watching. A refused request to watch turns the flag
                          // off.
                          set_watch(h.sid, on);
                          if (on) start_watch();
                        },
                        [&](wire::ClipOffer& m) {
                          if (m.paste) admit_paste(h, m);
                        },
                        [&](wire::ClipGet& m) {
                          if (refused()) return;
                          const SharedOffer found = h.store->find(m.clip);
                          // A files offer may still be in the store after the right has gone, so
                          // the right is checked at each get, not just when offering.
                          if (found && found->kind == wire::kClipKindFiles && !may_files()) return;
                          PartServe serve;
                          serve.store = h.store;
                          serve.queue = h.queue;
                          serve.runtime = h.runtime;
                          serve.access = AccessNotice{
                              [app = h.app](std::string_view event, const core::json::Value& payload) {
                                shell::emit_all(app, event, payload);
                              },
                              h.peer, h.sid};
                          serve_part_request(serve, m.clip, m.index, m.xfer);
                        },
                        // Without the files right a drag's messages are dropped unanswered.
                        [&](wire::DropFiles&) {
                          if (may_files()) dragdrop_host::handle_message(h.drag, message, h.runtime);
                        },
                        [&](wire::DragOut&) {
                          if (may_files()) dragdrop_host::handle_message(h.drag, message, h.runtime);
                        },
                        [&](wire::DragEnd&) {
                          if (may_files()) dragdrop_host::handle_message(h.drag, message, h.runtime);
                        },
                        [](auto&) {}},
             static_cast<wire::DataMsgVariant&>(message));
}

void host_forget(std::uint64_t sid) {
  auto& t = watch_table();
  std::optional<WatchEntry> gone;  // its callables are let go of outside the lock
  with_lock(t.mu, "watch table", [&] {
    if (auto it = t.entries.find(sid); it != t.entries.end()) {
      gone = std::move(it->second);
      t.entries.erase(it);
    }
  });
}

void set_watch(std::uint64_t sid, bool on) {
  auto& t = watch_table();
  with_lock(t.mu, "watch table", [&] {
    // A session already forgotten is passed over, so a late call adds no entry.
    if (auto it = t.entries.find(sid); it != t.entries.end()) it->second.watching = on;
  });
}

void start_watch() {
  // The exchange tests and claims in one step, so of two callers at the same time just one starts
  // a thread.
  if (watch_running().exchange(true)) return;
  try {
    std::thread(watch_loop).detach();
  } catch (const std::exception&) {
    // No thread was made, so the claim is given back and a later ClipWatch can try again.
    watch_running().store(false, std::memory_order_release);
  }
}

bool anyone_watching() {
  auto& t = watch_table();
  return with_lock(t.mu, "watch table", [&] {
    for (auto& [sid, e] : t.entries) {
      // A closed queue does not count, so the thread can end even while a dead session's entry is
      // still in the table.
      if (e.watching && !e.queue.is_closed()) return true;
    }
    return false;
  });
}

void watch_loop() {
  platform::set_current_thread_name(kWatchThreadName);
  log::info(kHostLogTarget, kWatchStarts);
  // What is on the clipboard at the start is the baseline and is not offered. 0 means there is no
  // usable count; the fingerprint of the content then takes its place.
  std::uint32_t last_seq = change_count().value_or(0);
  bool seq_known = last_seq != 0;
  std::optional<std::uint64_t> last_polled;
  if (!seq_known) {
    if (auto item = read_local(false)) last_polled = item_fingerprint(*item);
  }
  std::uint32_t poll_ms = 0;
  for (;;) {
    std::this_thread::sleep_for(kWatchTick);
    if (!anyone_watching()) {
      watch_running().store(false, std::memory_order_release);
      // A session that began to watch just before the flag was cleared found it still true and
      // started no thread, so the table is checked again. If the exchange returns true, another
      // thread has already taken over and this one ends.
      if (anyone_watching() && !watch_running().exchange(true)) continue;
      log::info(kHostLogTarget, kWatchStops);
      return;
    }
    const std::uint32_t seq = change_count().value_or(0);
    std::optional<ClipItem> item;
    bool polled = false;
    if (seq != 0) {
      // The first count after a time without one has nothing to be compared with, so it just
      // becomes the baseline.
      if (!seq_known) {
        last_seq = seq;
        seq_known = true;
        continue;
      }
      if (seq == last_seq) continue;
      auto& last = last_host_clip();
      // write_host_clipboard recorded this count after its write, so the change is the host's own
      // and need not be read.
      const bool own = with_lock(last.mu, "last host clip", [&] { return last.sequence && *last.sequence == seq; });
      if (own) {
        last_seq = seq;
        continue;
      }
      // One copy may raise the count in several steps; the wait lets them pass as one change. The
      // count is read before the content, so a change between the two reads shows up as a new
      // count on the next tick.
      std::this_thread::sleep_for(kSettleAfterChange);
      last_seq = change_count().value_or(0);
      seq_known = last_seq != 0;
      item = read_local(true);
    } else {
      // The counter goes 0, 300, 600, 900 over three ticks; the fourth finds 900, not below 700,
      // and reads. That is about 1.2 seconds between reads.
      if (poll_ms < kPollSkipBelowMs) {
        poll_ms += kPollStepMs;
        continue;
      }
      poll_ms = 0;
      polled = true;
      item = read_local(false);
    }
    if (!item) continue;
    const std::uint64_t fp = item_fingerprint(*item);
    if (polled) {
      // Polling has no count to show a change, so an equal fingerprint means there was none. The
      // shared record alone would not do: it does not hold the content found at the start.
      if (last_polled && *last_polled == fp) continue;
      last_polled = fp;
    }
    auto& last = last_host_clip();
    const bool known = with_lock(last.mu, "last host clip", [&] {
      if (last.fingerprint && *last.fingerprint == fp) return true;
      // Recorded before the offer and whatever comes of it, so content that could not be offered
      // is not tried again until something else has been recorded.
      last.fingerprint = fp;
      return false;
    });
    if (known) continue;
    offer_change(*item);
  }
}

// Records no count, so the watch still reads the new text and then finds its fingerprint known.
// This needs text_fingerprint to agree with item_fingerprint for the same text, and the call to
// come before the text lands.
void note_own_text(std::string_view text) {
  auto& last = last_host_clip();
  const std::uint64_t fp = text_fingerprint(text);
  with_lock(last.mu, "last host clip", [&] { last.fingerprint = fp; });
}

Result<Unit, std::string> write_host_clipboard(const ClipItem& item) {
  const std::uint64_t fp = item_fingerprint(item);
  auto written = write_local(item);
  // A failed write leaves the record as it was, since the peers' knowledge has not changed.
  if (!written.ok()) return err(written.error());
  auto& last = last_host_clip();
  // The count is read under the lock, so the watch never sees our change
  // between the write and its record.
  with_lock(last.mu, "last host clip", [&] {
    const std::uint32_t seq = change_count().value_or(0);
    last.fingerprint = fp;
    // Without a count the old one is cleared rather than kept, and the fingerprint alone marks the
    // content as known.
    last.sequence = seq == 0 ? std::nullopt : std::optional<std::uint32_t>(seq);
  });
  return Unit{};
}

// `path` may also be a description of text or an image, as offer_change passes it. Before the
// first host_setup nothing is sent.
void emit_fs_access(std::string_view peer, std::uint64_t sid, std::string_view path) {
  auto app = slot_app();
  if (!app) return;
  commands::FsAccessEvent event{sid, std::string(peer), std::string(kAccessKindGet), std::string(path)};
  shell::emit_all(*app, kFsAccessEvent, core::json::to_value(event));
}

std::optional<std::string> describe_for_access(const ClipItem& item) {
  return std::visit(overloaded{[](const Text& t) -> std::optional<std::string> {
                                 // Counts characters, not bytes: "é" is two bytes in UTF-8 but
                                 // counts as 1. Bad UTF-8 is made valid first.
                                 return fmt::format(fmt::runtime(kTextDescription),
                                                    core::text::scalar_count(core::text::to_valid_utf8(t.text)));
                               },
                               [](const Image& i) -> std::optional<std::string> {
                                 return fmt::format(fmt::runtime(kImageDescription), i.width, i.height);
                               },
                               [](const Files&) -> std::optional<std::string> { return std::nullopt; }},
                    item);
}

PathFilter host_path_filter() {
  auto app = slot_app();
  // Without a handle every path passes. host_setup fills the slot before it adds a session to the
  // table, so the watch does not meet this case.
  if (!app) return [](const std::filesystem::path&) { return true; };
  const auto paths = host::sensitive_paths(*app);
  auto list = host::SensitiveList::from_paths(paths);
  auto home = host::sensitive_home(app->env);
  // The filter owns its list and home folder, so it outlives this call, but it does not see later
  // changes to them; offer_change builds a new one for each change it turns into an offer.
  return [list = std::move(list), home = std::move(home)](const std::filesystem::path& p) {
    return host::path_allowed(list, home, p);
  };
}

}  // namespace kestrune::app::clipboard
