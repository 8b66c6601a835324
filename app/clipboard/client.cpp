/*
 * Keeps one clipboard record per viewer session and moves items both ways between this machine and
 * the host. A paste chord caught by filter_key is held back while send_to_host reads the local
 * clipboard, announces it through deliver_offer and waits for the host's answer; the keys are then
 * replayed or dropped. In the other direction on_clip_message stores the host's offers and
 * clip_take fetches one. The steps share the record through with_record, which locks the table
 * briefly, so waiting, event emission and coroutine starts happen outside it. start_session_sync
 * must run first, since without a record the calls do nothing.
 */
#include "app/clipboard/client.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "app/clipboard/encode.hpp"
#include "app/clipboard/locked.hpp"
#include "app/clipboard/os.hpp"
#include "app/clipboard/pull.hpp"
#include "app/clipboard/serve_part.hpp"
#include "app/connections/connections.hpp"
#include "app/i18n/tr.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::clipboard {

namespace json = core::json;
namespace log = core::log;
namespace runtime = core::runtime;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Session id to record. A single mutex guards the whole table and the plain members of every
// record in it.
struct ClipSessions {
  std::mutex mu;
  std::unordered_map<std::uint64_t, SessionClip> map;
};

ClipSessions& sessions() {
  static ClipSessions table;
  return table;
}

// Runs `f(SessionClip&)` under the table lock; none without a record (a
// void `f` answers whether the record was there).
template <class F>
auto with_record(std::uint64_t id, F&& f) {
  using R = std::invoke_result_t<F, SessionClip&>;
  auto& t = sessions();
  // An `f` that itself returns an optional gives a nested one: the outer level says whether the
  // record exists, the inner is f's own answer, as in begin_take. The mutex is not recursive, so
  // `f` must not call with_record again.
  if constexpr (std::is_void_v<R>) {
    return with_lock(t.mu, "clipboard sessions", [&] {
      auto it = t.map.find(id);
      if (it == t.map.end()) return false;
      f(it->second);
      return true;
    });
  } else {
    return with_lock(t.mu, "clipboard sessions", [&]() -> std::optional<R> {
      auto it = t.map.find(id);
      if (it == t.map.end()) return std::nullopt;
      return f(it->second);
    });
  }
}

// Null selects the system clock. The pointer is not owned, so a clock set here must stay alive for
// as long as sessions may use it.
std::atomic<runtime::Clock*> g_clock{nullptr};

void emit(const ClipApp& app, std::string_view event, const json::Value& payload) {
  if (app.emit) app.emit(event, payload);
}

json::Value strings(const std::vector<std::string>& list) {
  auto v = json::Value::array();
  for (const auto& s : list) v.push_back(json::Value(s));
  return v;
}

// The first `n` Unicode scalars of a UTF-8 text (made valid first).
std::string first_chars(std::string_view text, std::size_t n) {
  std::string valid = core::text::to_valid_utf8(text);
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Counts bytes that are not UTF-8 continuation bytes, so the cut falls on a character
    // boundary. For "aéb" with n = 2, 'a' and the lead byte of 'é' bring the count to 2, and
    // reaching 'b' returns the first three bytes, "aé".
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80) {
      if (count == n) return valid.substr(0, i);
      ++count;
    }
  }
  return valid;
}

bool is_ctrl(std::uint32_t c) { return c == keys::kLeftCtrl || c == keys::kRightCtrl; }
bool is_shift(std::uint32_t c) { return c == keys::kLeftShift || c == keys::kRightShift; }
bool is_alt(std::uint32_t c) { return c == keys::kLeftAlt || c == keys::kRightAlt; }
bool is_meta(std::uint32_t c) { return c == keys::kLeftMeta || c == keys::kRightMeta; }
bool is_modifier(std::uint32_t c) { return is_ctrl(c) || is_shift(c) || is_alt(c) || is_meta(c); }

bool paste_chord(const std::set<std::uint32_t>& held, std::uint32_t key) {
  const bool ctrl = std::any_of(held.begin(), held.end(), is_ctrl);
  const bool shift = std::any_of(held.begin(), held.end(), is_shift);
  const bool alt = std::any_of(held.begin(), held.end(), is_alt);
  const bool meta = std::any_of(held.begin(), held.end(), is_meta);
  // Shift is not looked at here, so Ctrl+Shift+V counts as a paste as well, while Alt rules it
  // out. Insert counts only with Shift and no other modifier.
  if (key == keys::kV) return !alt && (ctrl || meta);
  if (key == keys::kInsert) return shift && !ctrl && !meta && !alt;
  return false;
}

// Takes its arguments by value, because the spawned coroutine outlives the filter_key call that
// started it.
runtime::Task<> run_send(ClipApp app, std::uint64_t id) { co_await send_to_host(std::move(app), id); }

// State behind one progress callback, shared by all copies of it. `mu` guards `last`; the other
// members are set before the callback is handed out and not changed afterwards.
struct TakeProgress {
  ClipApp app;
  std::string phase;
  std::uint64_t id = 0;
  std::mutex mu;
  platform::MonoTime last{};
};

}  // namespace

runtime::Clock& client_clock() {
  auto* c = g_clock.load();
  return c ? *c : runtime::system_clock();
}
void set_client_clock(runtime::Clock* clock) { g_clock.store(clock); }

json::Value clip_offer_payload(std::uint64_t id, std::uint32_t clip, std::string_view kind, std::uint32_t count,
                               std::uint64_t total, const std::vector<std::string>& names) {
  auto v = json::Value::object();
  v["id"] = json::Value(id);
  v["clip"] = json::Value(clip);
  v["kind"] = json::Value(std::string(kind));
  v["count"] = json::Value(count);
  v["total"] = json::Value(total);
  v["names"] = strings(names);
  return v;
}

json::Value clip_progress_payload(std::uint64_t id, std::string_view phase, std::uint64_t done, std::uint64_t total) {
  auto v = json::Value::object();
  v["id"] = json::Value(id);
  v["phase"] = json::Value(std::string(phase));
  v["done"] = json::Value(done);
  v["total"] = json::Value(total);
  return v;
}

json::Value clip_done_payload(std::uint64_t id, std::string_view phase, bool ok, std::string_view error,
                              std::string_view kind, const std::vector<std::string>& paths, bool clipboard) {
  auto v = json::Value::object();
  v["id"] = json::Value(id);
  v["phase"] = json::Value(std::string(phase));
  v["ok"] = json::Value(ok);
  v["error"] = json::Value(std::string(error));
  v["kind"] = json::Value(std::string(kind));
  v["paths"] = strings(paths);
  v["clipboard"] = json::Value(clipboard);
  return v;
}

// --- the session's life

void start_session_sync(const ClipApp& app, std::uint64_t id, const std::vector<std::string>& host_features,
                        bool game_mode, DataQueue queue, InputRoute input) {
  // A game session gets no record, so its keys pass filter_key untouched and its clipboard
  // messages change nothing.
  if (game_mode) return;
  auto has = [&](std::string_view f) {
    return std::find(host_features.begin(), host_features.end(), f) != host_features.end();
  };
  SessionClip rec;
  rec.app = app;
  rec.host_has_clip = has("clip");
  rec.host_has_drop = has("drop");
  rec.host_has_drag_out = has("drag-out");
  rec.queue = queue;
  rec.input = std::move(input);
  rec.offers = std::make_shared<OfferStore>(client_clock());
  rec.last_activity = client_clock().now();
  // Copied out now, because `rec` is moved into the table before the log line needs the value.
  const bool host_clip = rec.host_has_clip;
  {
    auto& t = sessions();
    // The replaced record is released outside the lock.
    std::optional<SessionClip> old;
    with_lock(t.mu, "clipboard sessions", [&] {
      auto it = t.map.find(id);
      if (it != t.map.end()) {
        old = std::move(it->second);
        it->second = std::move(rec);
      } else {
        t.map.emplace(id, std::move(rec));
      }
    });
  }
  log::info(kClientTarget, kSyncStarts, {{"id", id}, {"host_clip", host_clip}});
  // Each call starts a lease of its own, which later removes the record once the session's queue
  // has closed.
  runtime::spawn(watch_lease(std::move(queue), id), "clipboard watch lease");
}

boost::asio::awaitable<void> watch_lease(DataQueue queue, std::uint64_t id) {
  // Gaps between repeated watch messages; the last one repeats. Messages go out at about 0, 1.5,
  // 5.5, 25.5 and 45.5 seconds, and so on.
  static constexpr std::chrono::milliseconds kWaits[] = {1500ms, 4000ms, 20000ms};
  std::size_t next = 0;
  for (;;) {
    wire::DataMsg watch{wire::ClipWatch{true}};
    const bool sent = co_await queue.send(std::move(watch));
    // A refused send is the only way out of the loop, so a closed session is noticed at the next
    // message, up to 20 seconds later.
    if (!sent) break;
    const auto wait = kWaits[std::min(next, std::size(kWaits) - 1)];
    ++next;
    co_await client_clock().sleep_for(wait);
  }
  auto& t = sessions();
  // Declared outside the lambda so that the record's queue, waiters and callbacks are destroyed
  // after the lock is released.
  std::optional<SessionClip> gone;
  with_lock(t.mu, "clipboard sessions", [&] {
    auto it = t.map.find(id);
    // A newer session under the same id has a queue of its own.
    if (it != t.map.end() && it->second.queue.is_closed()) {
      gone = std::move(it->second);
      t.map.erase(it);
    }
  });
}

// Handles the three clipboard messages a host may send: an offer of its own item, a request for a
// part of ours, and the end of a transfer. Any other message is ignored.
void on_clip_message(const ClipApp& app, std::uint64_t id, const wire::DataMsg& message) {
  const auto& v = static_cast<const wire::DataMsgVariant&>(message);
  if (const auto* offer = std::get_if<wire::ClipOffer>(&v)) {
    // Offers marked as a paste are not stored and not shown to the pages.
    if (offer->paste) return;
    HostOffer host{offer->kind, {}, offer->count, offer->total};
    // Only the first kShownNames names are kept, each passed through display_name; `count` still
    // holds the host's full number.
    for (std::size_t i = 0; i < offer->names.size() && i < kShownNames; ++i) {
      host.names.push_back(pull::display_name(offer->names[i]));
    }
    // A copy for the event, because `host` is moved into the record.
    auto names = host.names;
    const bool stored = with_record(id, [&](SessionClip& rec) {
                          // Bounds what a host can make this side store. At the limit all earlier
                          // offers go at once, and a take of one of them is then refused as
                          // NotCurrent.
                          if (rec.host_offers.size() >= kMaxHostOffers) rec.host_offers.clear();
                          rec.host_offers.insert_or_assign(offer->clip, std::move(host));
                          return true;
                        }).value_or(false);
    // Emitted after the lock is released, and only when a record took the offer.
    if (stored) emit(app, kClipOfferEvent, clip_offer_payload(id, offer->clip, offer->kind, offer->count, offer->total, names));
    return;
  }
  if (const auto* get = std::get_if<wire::ClipGet>(&v)) {
    // The whole request is handled under the table lock, so serve_part_request must neither wait
    // nor call back into this table.
    with_record(id, [&](SessionClip& rec) {
      SharedOffer found = rec.offers->find(get->clip);
      if (!found) return;
      // Tells deliver_offer that the host has seen the announcement, which ends the repeats.
      rec.pulled.insert(get->clip);
      rec.last_activity = client_clock().now();
      if (get->index != kManifestPart) {
        // Sums the sizes of the parts before the requested one, so progress carries on across
        // parts. With sizes 10, 20 and 30, a request for index 2 gives 30. The bound keeps an
        // index past the end from reading outside the list, and a part without an entry adds
        // nothing.
        std::uint64_t sum = 0;
        const std::size_t below = std::min<std::size_t>(get->index, found->parts.size());
        for (std::size_t i = 0; i < below; ++i) {
          if (found->parts[i]) sum += found->parts[i]->size;
        }
        rec.earlier_parts = sum;
      }
      // Every request gets a new counter. A part still being served keeps adding to its old one
      // and cannot inflate the new total.
      rec.part_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
      PartServe serve{rec.offers, rec.queue, rec.part_counter, std::nullopt, nullptr};
      serve_part_request(serve, get->clip, get->index, get->xfer);
    });
    return;
  }
  if (const auto* done = std::get_if<wire::ClipDone>(&v)) {
    // A waiter is woken after the lock is released.
    std::optional<DoneSender> waiter;
    with_record(id, [&](SessionClip& rec) {
      auto it = rec.done_waiters.find(done->clip);
      // A waiter for this clip means the message ends one of our own sends. Returning here keeps
      // the same message from also being taken as the error of a running take.
      if (it != rec.done_waiters.end()) {
        waiter = std::move(it->second);
        rec.done_waiters.erase(it);
        return;
      }
      // Only a failure concerns a take, and only when it names the clip being taken. The text
      // lands in the slot that the pull holds through its context, under the slot's own mutex
      // because that side does not hold the table lock.
      if (!done->ok && rec.take_error && rec.take_clip == done->clip) {
        std::string text = done->error.empty() ? std::string(kHostCouldNotSend) : first_chars(done->error, kMaxErrorChars);
        std::scoped_lock lock(rec.take_error->mu);
        rec.take_error->text = std::move(text);
      }
    });
    if (waiter) (void)waiter->send(DoneResult{done->ok, done->error});
  }
}

void note_host_text(std::uint64_t id, std::string_view text) {
  // Hashed before locking, so a long text does not hold up the other sessions. is_new_content
  // compares later pastes with this value.
  const auto fp = text_fingerprint(text);
  with_record(id, [&](SessionClip& rec) { rec.fingerprint = fp; });
}

// Decides whether an input event goes to the host now: true lets it through, false holds it back.
// Events other than keys, and sessions without a record, pass. The first paste chord is saved in
// `pending` and starts send_to_host, which replays or drops it through finish_paste_hold.
bool filter_key(std::uint64_t id, const wire::InputEvent& event) {
  const auto* key = std::get_if<wire::Key>(&static_cast<const wire::InputEventVariant&>(event));
  if (!key) return true;
  std::optional<ClipApp> start;
  const bool pass = with_record(id, [&](SessionClip& rec) {
                      auto& hold = rec.hold;
                      const std::uint32_t code = key->code;
                      // Modifiers go through at once and are only remembered, so paste_chord can
                      // judge the next key against what is held.
                      if (is_modifier(code)) {
                        if (key->down) {
                          hold.held.insert(code);
                        } else {
                          hold.held.erase(code);
                        }
                        return true;
                      }
                      // A release is held back exactly when its press was, so the host does not
                      // get a release for a press it never saw.
                      if (!key->down) return hold.swallowed.erase(code) == 0;
                      if (!rec.host_has_clip) return true;
                      if (!paste_chord(hold.held, code)) return true;
                      hold.swallowed.insert(code);
                      // A repeat of the key while a send is running is swallowed without starting
                      // a second send.
                      if (hold.pending) return false;
                      // The chord key goes last, after the held modifiers; finish_paste_hold takes
                      // it from the back.
                      std::vector<std::uint32_t> pending(hold.held.begin(), hold.held.end());
                      pending.push_back(code);
                      hold.pending = std::move(pending);
                      start = rec.app;
                      return false;
                    }).value_or(true);
  // Spawned after the lock is released, because the send takes the same lock for its own steps.
  if (start) runtime::spawn(run_send(std::move(*start), id), "clipboard send");
  return pass;
}

void clip_cancel(std::uint64_t id) {
  // The record holds the flag of whichever take, pull or send registered last, so that is the
  // transfer being cancelled.
  with_record(id, [](SessionClip& rec) { rec.cancel->store(true); });
}

bool has_record(std::uint64_t id) { return with_record(id, [](SessionClip&) { return true; }).value_or(false); }

void clear_sessions() {
  auto& t = sessions();
  // The records are swapped out under the lock and destroyed after it.
  std::unordered_map<std::uint64_t, SessionClip> gone;
  with_lock(t.mu, "clipboard sessions", [&] { gone.swap(t.map); });
}

// --- takes, pulls and sends

Result<TakeStart, TakeRefusal> begin_take(std::uint64_t id, std::shared_ptr<std::atomic<bool>> cancel,
                                          std::uint32_t clip, std::shared_ptr<PullErrorSlot> slot) {
  // Inside the lock, the record is tied to this take's cancel flag and error slot, and offer and
  // queue are copied out. An outer none means there is no record; an inner none means the host's
  // offer is no longer kept.
  auto got = with_record(id, [&](SessionClip& rec) -> std::optional<TakeStart> {
    rec.cancel = std::move(cancel);
    rec.take_clip = clip;
    rec.take_error = std::move(slot);
    auto it = rec.host_offers.find(clip);
    if (it == rec.host_offers.end()) return std::nullopt;
    return TakeStart{it->second, rec.queue};
  });
  if (!got) return Err(TakeRefusal::NoRecord);
  if (!*got) return Err(TakeRefusal::NotCurrent);
  return std::move(**got);
}

std::optional<PullContext> begin_pull(const ClipApp& app, std::uint64_t id, std::uint32_t clip, std::uint64_t total,
                                      std::string_view phase) {
  // The flag and the slot are shared between the record and the returned context: clip_cancel and
  // on_clip_message write to them through the record while the pull reads its own references.
  // Unlike begin_take, no stored host offer is needed.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<PullErrorSlot>();
  auto queue = with_record(id, [&](SessionClip& rec) {
    rec.cancel = cancel;
    rec.take_error = slot;
    rec.take_clip = clip;
    return rec.queue;
  });
  if (!queue) return std::nullopt;
  PullContext ctx;
  ctx.queue = std::move(*queue);
  ctx.cancel = std::move(cancel);
  ctx.progress = progress_sink(app, id, std::string(phase));
  ctx.error = std::move(slot);
  ctx.total = total;
  ctx.clip = clip;
  return ctx;
}

bool end_take(std::uint64_t id, std::uint32_t clip) {
  return with_record(id, [&](SessionClip& rec) {
           // The slot is cleared only while it still belongs to this clip, so a later take of
           // another clip keeps its own.
           if (rec.take_error && rec.take_clip == clip) rec.take_error.reset();
           return true;
         }).value_or(false);
}

std::shared_ptr<const PullProgress> progress_sink(const ClipApp& app, std::uint64_t id, std::string phase) {
  auto sink = std::make_shared<TakeProgress>();
  sink->app = app;
  sink->phase = std::move(phase);
  sink->id = id;
  // Starts one second in the past, so the first report is not held back as long as the gap is no
  // longer than that.
  sink->last = client_clock().now() - 1s;
  return std::make_shared<const PullProgress>([sink](std::uint64_t done, std::uint64_t total) {
    {
      std::scoped_lock lock(sink->mu);
      const auto now = client_clock().now();
      // Reports that come too soon are dropped, not postponed, so the last progress event may stay
      // short of the total. The end of a transfer is told by its own event.
      if (now - sink->last < kProgressGap) return;
      sink->last = now;
    }
    emit(sink->app, kClipProgressEvent, clip_progress_payload(sink->id, sink->phase, done, total));
  });
}

// Without a callback the session counts as not view-only.
bool session_view_only(const ClipApp& app, std::uint64_t id) { return app.view_only && app.view_only(id); }

std::optional<Registered> register_offer(std::uint64_t id, SharedOffer offer, std::shared_ptr<std::atomic<bool>> cancel,
                                         DoneSender done) {
  // Holds a waiter displaced from the same clip number, so it is destroyed outside the lock.
  std::optional<DoneSender> replaced;
  auto got = with_record(id, [&](SessionClip& rec) {
    const std::uint32_t clip = rec.offers->add(std::move(offer));
    auto it = rec.done_waiters.find(clip);
    if (it != rec.done_waiters.end()) {
      replaced = std::move(it->second);
      it->second = std::move(done);
    } else {
      rec.done_waiters.emplace(clip, std::move(done));
    }
    // Progress and quiet time start afresh, so figures left by an earlier send do not count
    // towards this one.
    rec.cancel = std::move(cancel);
    rec.last_activity = client_clock().now();
    rec.earlier_parts = 0;
    rec.part_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    return Registered{clip, rec.queue};
  });
  return got;
}

std::optional<SendProgress> send_progress(std::uint64_t id) {
  return with_record(id, [](SessionClip& rec) {
    // Bytes of the parts before the current one plus what has been served of it: 30 earlier and 5
    // now give 35. The second value is the time since the last recorded activity.
    return SendProgress{rec.earlier_parts + rec.part_counter->load(), client_clock().now() - rec.last_activity};
  });
}

std::optional<bool> offer_pulled(std::uint64_t id, std::uint32_t clip) {
  return with_record(id, [&](SessionClip& rec) { return rec.pulled.contains(clip); });
}

bool touch(std::uint64_t id) {
  return with_record(id, [](SessionClip& rec) {
           rec.last_activity = client_clock().now();
           return true;
         }).value_or(false);
}

bool end_offer(std::uint64_t id, std::uint32_t clip, const OfferEnd& outcome) {
  std::optional<DoneSender> dropped;
  // Only a DoneResult marked ok counts as success; a text, even an empty one, is a failure.
  const bool succeeded = std::holds_alternative<DoneResult>(outcome) && std::get<DoneResult>(outcome).ok;
  auto found = with_record(id, [&](SessionClip& rec) {
    auto it = rec.done_waiters.find(clip);
    if (it != rec.done_waiters.end()) {
      dropped = std::move(it->second);
      rec.done_waiters.erase(it);
    }
    rec.pulled.erase(clip);
    // After a success the offer stays in the store, so later requests for its parts still find it.
    // After a failure it is removed and such requests are ignored.
    if (!succeeded) {
      rec.offers->with([&](OfferStore::Locked& l) {
        auto& entries = l.entries();
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const OfferStore::Entry& e) { return e.clip == clip; }),
                      entries.end());
      });
    }
    return true;
  });
  return found.value_or(false);
}

std::optional<Novelty> is_new_content(std::uint64_t id, std::optional<std::uint64_t> sequence,
                                      std::uint64_t fingerprint) {
  return with_record(id, [&](SessionClip& rec) {
    // An equal change count settles it without the fingerprint. When the counts differ or one is
    // missing, the fingerprint decides, so copying the same content again is still Same. With
    // neither value recorded, the item is New.
    if (sequence && rec.sequence && *sequence == *rec.sequence) return Novelty::Same;
    if (rec.fingerprint && *rec.fingerprint == fingerprint) return Novelty::Same;
    return Novelty::New;
  });
}

void note_sent_item(std::uint64_t id, std::uint64_t fingerprint) {
  // The sequence is left as it was, so the next paste of this item is recognised by its
  // fingerprint.
  with_record(id, [&](SessionClip& rec) { rec.fingerprint = fingerprint; });
}

void note_written(std::uint64_t id, std::uint64_t fingerprint, std::optional<std::uint64_t> sequence) {
  with_record(id, [&](SessionClip& rec) {
    rec.fingerprint = fingerprint;
    // Set even when none, so that a count from an earlier write does not stay beside the new
    // fingerprint.
    rec.sequence = sequence;
  });
}

std::optional<std::pair<KeyReplay, InputRoute>> finish_paste_hold(std::uint64_t id, bool drop) {
  return with_record(id, [&](SessionClip& rec) {
    KeyReplay replay;
    // Cleared on a drop as well, otherwise filter_key would swallow every later chord as a repeat.
    // `swallowed` is left alone, so the real release of the key is still held back.
    auto pending = std::exchange(rec.hold.pending, std::nullopt);
    if (!drop && pending && !pending->empty()) {
      const std::uint32_t key = pending->back();
      pending->pop_back();
      // Modifiers go down first, the key is pressed and released, and the modifiers come up in
      // reverse order. A pending Ctrl and V becomes Ctrl down, V down, V up, Ctrl up.
      for (auto m : *pending) replay.emplace_back(m, true);
      replay.emplace_back(key, true);
      replay.emplace_back(key, false);
      for (auto m = pending->rbegin(); m != pending->rend(); ++m) replay.emplace_back(*m, false);
    }
    return std::pair{std::move(replay), rec.input};
  });
}

std::optional<std::pair<bool, bool>> host_drag_caps(std::uint64_t id) {
  return with_record(id, [](SessionClip& rec) { return std::pair{rec.host_has_drop, rec.host_has_drag_out}; });
}

std::optional<DataQueue> session_sender(std::uint64_t id) {
  return with_record(id, [](SessionClip& rec) { return rec.queue; });
}

void emit_clip_done(const ClipApp& app, std::uint64_t id, std::string_view phase, bool ok, std::string_view error,
                    const std::vector<std::string>& paths) {
  emit(app, kClipDoneEvent, clip_done_payload(id, phase, ok, error, "files", paths, false));
}

void emit_paste_done(const ClipApp& app, std::uint64_t id, std::string_view kind, bool ok, std::string_view error) {
  emit(app, kClipDoneEvent, clip_done_payload(id, "paste", ok, error, kind, {}, false));
}

// --- the send before a paste

boost::asio::awaitable<DeliverOutcome> deliver_offer(ClipApp app, std::uint64_t id, SharedOffer offer,
                                                     std::string phase, bool inline_text, Announcement announce) {
  using Kind = DeliverOutcome::Kind;
  // Announces an offer and follows it until the host reports the end, the user cancels, the
  // session goes away or nothing moves for too long. Gone stands for a lost session or queue,
  // Failure carries a text to show. Whatever the outcome, the loop ends in end_offer.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [done_tx, done_rx] = runtime::make_oneshot<DoneResult>();
  // The waiter is registered before the first announcement, so even an immediate answer finds it.
  auto reg = register_offer(id, offer, cancel, std::move(done_tx));
  if (!reg) co_return DeliverOutcome{Kind::Gone, {}};
  const wire::DataMsg message = announce(reg->clip);
  int sends = 0;
  std::optional<platform::MonoTime> last_send;
  std::uint64_t last_done = 0;
  const std::uint64_t total = offer->total;
  auto& clock = client_clock();
  DeliverOutcome outcome;
  OfferEnd end = std::string();
  for (;;) {
    const bool pulled = offer_pulled(id, reg->clip).value_or(false);
    // The first announcement goes out at once. Further ones follow at least kResendGap apart until
    // the host requests a part, up to kMaxAnnouncements in total.
    if (!pulled && sends < kMaxAnnouncements && (!last_send || clock.now() - *last_send >= kResendGap)) {
      ++sends;
      last_send = clock.now();
      auto copy = message;
      const bool queued = co_await reg->queue.send(std::move(copy));
      if (!queued) {
        outcome = {Kind::Gone, {}};
        break;
      }
    }
    // One cycle waits for either the host's answer or the timer. On the timer the checks below run
    // and the next cycle starts a new receive.
    auto receiving = done_rx.receive();
    auto sleeping = clock.sleep_for(kDeliverCycle);
    auto r = co_await runtime::race(std::move(receiving), std::move(sleeping));
    if (r.index() == 0) {
      auto& got = std::get<0>(r);
      // An empty result means the sender was destroyed without an answer, as happens when the
      // session's record is removed or replaced.
      if (!got) {
        outcome = {Kind::Gone, {}};
      } else {
        outcome = got->ok ? DeliverOutcome{Kind::Success, {}} : DeliverOutcome{Kind::Failure, got->error};
        end = *got;
      }
      break;
    }
    // The flag is looked at once per cycle, so a cancel can take up to kDeliverCycle to show.
    if (cancel->load()) {
      outcome = {Kind::Failure, std::string(kCancelled)};
      break;
    }
    auto progress = send_progress(id);
    if (!progress) {
      outcome = {Kind::Gone, {}};
      break;
    }
    // Only a change in the served bytes counts as activity here, so a transfer that stands still
    // lets the quiet time grow.
    if (progress->done != last_done) {
      last_done = progress->done;
      touch(id);
    }
    const auto silent = inline_text ? std::chrono::nanoseconds(kSilentHostInline) : std::chrono::nanoseconds(kSilentHost);
    // Judged only once all announcements are out. For other items a request from the host shows
    // that it is there, and kStall applies from then on; inline text keeps the silence limit even
    // after a request.
    if ((inline_text || !pulled) && sends == kMaxAnnouncements && progress->quiet > silent) {
      outcome = {Kind::Failure, std::string(kHostNoAnswer)};
      break;
    }
    if (progress->quiet > kStall) {
      outcome = {Kind::Failure, std::string(kStopped)};
      break;
    }
    if (!inline_text) {
      emit(app, kClipProgressEvent, clip_progress_payload(id, phase, std::min(progress->done, total), total));
    }
  }
  // Every outcome but a success is passed on as text, which makes end_offer remove the offer from
  // the store.
  if (outcome.kind != Kind::Success || !std::holds_alternative<DoneResult>(end)) end = outcome.error;
  end_offer(id, reg->clip, end);
  co_return outcome;
}

// Runs the send behind a held paste chord. The single-pass loop lets every early exit reach
// finish_paste_hold below, since a chord left pending would block later pastes. With `drop` false
// the keys are replayed to the host, with true they are discarded.
boost::asio::awaitable<void> send_to_host(ClipApp app, std::uint64_t id) {
  bool drop = false;
  do {
    if (session_view_only(app, id)) break;
    struct Read {
      std::optional<ClipItem> item;
      std::optional<std::uint64_t> sequence;
    };
    auto read_job = [] {
      Read r;
      r.item = read_local(true);
      auto count = with_access([](platform::clipboard::ClipboardAccess& a) { return a.change_count(); });
      // A count of zero is treated as no count, which leaves the fingerprint to decide.
      if (count && *count != 0) r.sequence = *count;
      return r;
    };
    std::optional<Read> read;
    try {
      read = co_await runtime::run_blocking(std::move(read_job));
    } catch (const std::exception&) {
    }
    // With nothing readable on the local clipboard the keys still go through, so the host pastes
    // whatever it has.
    if (!read || !read->item) break;
    const ClipItem& item = *read->item;
    const std::uint64_t fp = item_fingerprint(item);
    // Content the host already has is not sent again; the keys are simply replayed. A missing
    // record also ends here, since an empty answer is not equal to New.
    if (is_new_content(id, read->sequence, fp) != Novelty::New) break;
    const std::string kind(kind_name(item));
    if (kind != "text") emit(app, kClipProgressEvent, clip_progress_payload(id, "prepare", 0, 0));
    auto build_job = [it = *read->item] {
      return std::optional(offer_from_item(it, [](const stdfs::path&) { return true; }));
    };
    std::optional<Result<Offer, std::string>> built;
    try {
      built = co_await runtime::run_blocking(std::move(build_job));
    } catch (const std::exception&) {
    }
    if (!built) break;
    if (!*built) {
      log::info(kClientTarget, kNotToHost, {{"e", built->error()}, {"kind", kind}});
      emit_paste_done(app, id, kind, false, built->error());
      // The item could not be turned into an offer, so the keys are dropped: replaying them would
      // paste something other than what was copied.
      drop = true;
      break;
    }
    auto offer = std::make_shared<const Offer>(std::move(built->value()));
    // Text held in the offer itself gets no progress or success events, and deliver_offer judges
    // its silence by a separate limit.
    const bool inline_text = kind == "text" && !offer->text.empty();
    Announcement announce = [offer](std::uint32_t clip) { return wire::DataMsg{clip_offer_message(*offer, clip, true)}; };
    auto outcome = co_await deliver_offer(app, id, offer, "send", inline_text, std::move(announce));
    if (outcome.kind == DeliverOutcome::Kind::Gone) {
      drop = true;
      break;
    }
    if (outcome.kind == DeliverOutcome::Kind::Success) {
      // Recorded only after the host confirmed, so a failed item is tried again at the next paste.
      note_sent_item(id, fp);
      if (!inline_text) emit_paste_done(app, id, kind, true, "");
      break;
    }
    log::info(kClientTarget, kPasteMissed, {{"e", outcome.error}, {"kind", kind}});
    emit_paste_done(app, id, kind, false, outcome.error);
    // A host that did not answer still gets the keys. After any other failure, a cancel included,
    // they are discarded.
    drop = outcome.error != kHostNoAnswer;
  } while (false);
  auto finished = finish_paste_hold(id, drop);
  // Nothing to replay to: the record is gone or the session has no input route.
  if (!finished || !finished->second) co_return;
  for (const auto& [code, pressed] : finished->first) {
    wire::InputEvent ev{wire::Key{code, pressed}};
    // Each key is awaited before the next to keep their order, and a failed one does not stop the
    // rest, so the modifier releases are still attempted.
    try {
      (void)co_await finished->second(std::move(ev));
    } catch (const std::exception&) {
    }
  }
}

// --- taking a host item

boost::asio::awaitable<Result<Unit, std::string>> write_and_note(std::uint64_t id, ClipItem item) {
  struct Written {
    std::uint64_t fp = 0;
    Result<Unit, std::string> result = Unit{};
    std::optional<std::uint64_t> sequence;
  };
  // Hashing, writing and reading the change count happen in one blocking job. The count is read
  // right after the write, so that it describes this write and not a later copy by the user.
  auto job = [it = std::move(item)] {
    Written w;
    w.fp = item_fingerprint(it);
    w.result = write_local(it);
    if (w.result) {
      auto count = with_access([](platform::clipboard::ClipboardAccess& a) { return a.change_count(); });
      if (count && *count != 0) w.sequence = *count;
    }
    return w;
  };
  Written w;
  try {
    w = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return Err(std::string(e.what()));
  }
  if (!w.result) co_return Err(std::move(w.result.error()));
  // Noted only after a successful write, so that pasting a taken item does not send it back to the
  // host it came from.
  note_written(id, w.fp, w.sequence);
  co_return Unit{};
}

namespace {

using TakeResult = Result<std::vector<stdfs::path>, std::string>;

Result<std::string, std::string> read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Err(std::string("cannot read ") + core::text::to_valid_utf8(p.native()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal; bad() singles out a real read error, so a partly read
  // file is not taken as complete.
  if (in.bad()) return Err(std::string("cannot read ") + core::text::to_valid_utf8(p.native()));
  return bytes;
}

// Fetches one host item by its kind. Text goes to the clipboard in either mode and returns no
// paths. An image is decoded for the clipboard or saved as a file, and files are pulled into the
// received-files folder. Parts pass through `work`, which the caller creates and removes.
boost::asio::awaitable<TakeResult> take_kind(std::uint64_t id, const HostOffer& offer, const PullContext& ctx,
                                             const stdfs::path& work, bool to_clipboard) {
  if (offer.kind == "text" || offer.kind == "image") {
    const bool text = offer.kind == "text";
    const std::uint64_t limit = text ? kTakeTextLimit : kTakeImageLimit;
    // The announced size is checked before anything is fetched; the same limit also goes with the
    // request.
    if (offer.total > limit) co_return Err(std::string(text ? kTakeTextTooLong : kTakeImageTooLarge));
    PartRequest req;
    req.expected_size = offer.total;
    req.folder = work;
    req.name = std::string(text ? kTextPartName : kImagePartName);
    req.limit = limit;
    req.progress_base = 0;
    req.index = 0;
    auto fetched = co_await fetch_part(ctx, std::move(req));
    if (!fetched) co_return Err(std::move(fetched.error()));
    auto read_job = [p = fetched.value()] { return std::optional(read_all(p)); };
    auto read = co_await runtime::run_blocking(std::move(read_job));
    auto& bytes = *read;
    if (!bytes) co_return Err(std::move(bytes.error()));
    if (text) {
      // The bytes come from the host and are checked before they become a Text item.
      if (!core::text::is_valid_utf8(*bytes)) co_return Err(std::string(kNotUtf8));
      // A named item: GCC 12 destroys a converted temporary of a co_await's arguments twice.
      ClipItem item = Text{std::move(*bytes)};
      auto written = co_await write_and_note(id, std::move(item));
      if (!written) co_return Err(std::move(written.error()));
      co_return std::vector<stdfs::path>{};
    }
    if (to_clipboard) {
      auto decode_job = [b = std::move(*bytes)] {
        return std::optional(decode_image(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
      };
      auto decoded = co_await runtime::run_blocking(std::move(decode_job));
      auto& image = *decoded;
      if (!image) co_return Err(std::move(image.error()));
      ClipItem item = std::move(image.value());
      auto written = co_await write_and_note(id, std::move(item));
      if (!written) co_return Err(std::move(written.error()));
      co_return std::vector<stdfs::path>{};
    }
    // Outside clipboard mode the received bytes are saved as they came, without decoding.
    auto save_job = [b = std::move(*bytes)] {
      return connections::save_received_bytes(
          kSavedImageName, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    };
    auto saved = co_await runtime::run_blocking(std::move(save_job));
    if (!saved) co_return Err(std::string(kImageNotSaved));
    co_return std::vector<stdfs::path>{*saved};
  }
  if (offer.kind == "files") {
    // Both the number of entries and the total size are checked before a folder is looked up or a
    // file is pulled.
    if (offer.count > kTakeMaxEntries || offer.total > kTakeFilesLimit) co_return Err(std::string(kTakeTooMany));
    auto dir_job = [] { return connections::received_files_dir(); };
    auto dest = co_await runtime::run_blocking(std::move(dir_job));
    auto pulled = co_await pull_to_folder(dest, work, ctx);
    if (!pulled) co_return Err(std::move(pulled.error()));
    // The files are already in the destination folder here; the clipboard only receives their
    // paths. If that write fails the take reports an error, but the files stay.
    if (to_clipboard) {
      ClipItem item = Files{pulled.value()};
      auto written = co_await write_and_note(id, std::move(item));
      if (!written) co_return Err(std::move(written.error()));
    }
    co_return std::move(pulled.value());
  }
  co_return Err(std::string(kUnknownItem) + offer.kind);
}

}  // namespace

boost::asio::awaitable<Result<std::vector<std::string>, std::string>> clip_take(ClipApp app, std::uint64_t id,
                                                                               std::uint32_t clip, std::string mode) {
  // Takes one stored host offer for a page and returns the paths it produced, which is an empty
  // list when text or an image went to the clipboard. Refusals before the transfer come back only
  // as the return value; once it has started, a done event is emitted as well.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<PullErrorSlot>();
  auto started = begin_take(id, cancel, clip, slot);
  if (!started) {
    if (started.error() == TakeRefusal::NoRecord) co_return Err(i18n::tr_owned("err.session"));
    co_return Err(std::string(kNewerItem));
  }
  if (session_view_only(app, id)) co_return Err(std::string(kViewOnly));
  const HostOffer offer = started->offer;
  // Any mode other than "download" means the clipboard.
  const bool to_clipboard = mode != "download";
  PullContext ctx;
  ctx.queue = started->queue;
  ctx.cancel = cancel;
  ctx.progress = progress_sink(app, id, "receive");
  ctx.error = slot;
  ctx.total = offer.total;
  ctx.clip = clip;

  TakeResult result = Err(std::string());
  // Stays empty when the private folder could not be made, which also skips the cleanup.
  std::optional<stdfs::path> work;
  try {
    auto folder_job = [] { return std::optional(pull::make_private_folder()); };
    auto made = co_await runtime::run_blocking(std::move(folder_job));
    auto& folder = *made;
    if (!folder) {
      result = Err(std::move(folder.error()));
    } else {
      work = folder.value();
      result = co_await take_kind(id, offer, ctx, *work, to_clipboard);
    }
  } catch (const std::exception& e) {
    result = Err(std::string(e.what()));
  }
  // Runs after success, failure and exceptions alike. It stands behind the try block because a
  // co_await is not allowed inside a catch handler. A failed removal is ignored and does not
  // change the result.
  if (work) {
    auto remove_job = [w = *work] {
      std::error_code ec;
      stdfs::remove_all(w, ec);
    };
    try {
      co_await runtime::run_blocking(std::move(remove_job));
    } catch (const std::exception&) {
    }
  }
  end_take(id, clip);
  std::vector<std::string> paths;
  if (result) {
    for (const auto& p : result.value()) paths.push_back(core::text::to_valid_utf8(p.native()));
  }
  const bool ok = result.ok();
  // Must come before the error is moved out below, because the payload is built from a view of
  // that text.
  emit(app, kClipDoneEvent,
       clip_done_payload(id, "take", ok, ok ? std::string_view() : std::string_view(result.error()), offer.kind, paths,
                         ok && to_clipboard));
  if (!ok) co_return Err(std::move(result.error()));
  co_return paths;
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::clipboard
