/*
 * One detached thread opens, reads and closes the pads and keeps the table of open ones. It
 * publishes a sorted snapshot whenever something changed, then wakes the subscribers, who copy
 * that snapshot under its lock. Other threads reach the pads through two queues, one of rumble
 * commands and one of tasks, both emptied once per round of the pad loop. The hub is handed out
 * only after the thread has reported that the gamepad library started. On top of it sit the
 * controller list as JSON and a watcher that emits an event for each newly seen uuid.
 */
#include "app/controllers/controllers.hpp"

#include <algorithm>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::controllers {

namespace gp = platform::gamepads;
namespace log = core::log;
namespace wire = core::service::wire;

// There is no default case, so the compiler can warn about a kind added later; a value outside the
// enum still ends at "Unknown".
std::string_view pad_kind_name(PadKind kind) {
  switch (kind) {
    case PadKind::Ds3: return "Ds3";
    case PadKind::Ds4: return "Ds4";
    case PadKind::Ds5: return "Ds5";
    case PadKind::Xbox: return "Xbox";
    case PadKind::Standard: return "Standard";
    case PadKind::Unknown: break;
  }
  return "Unknown";
}

std::string_view pad_kind_label(PadKind kind) {
  switch (kind) {
    case PadKind::Ds3: return "DualShock 3";
    case PadKind::Ds4: return "DualShock 4";
    case PadKind::Ds5: return "DualSense";
    case PadKind::Xbox: return "Xbox";
    case PadKind::Standard: return "Standard Gamepad";
    case PadKind::Unknown: break;
  }
  return "Unknown";
}

// Subscribers are held weakly, and expired ones are dropped along the way. Locks nest as
// subscribers_mu, then the slot's mu; taking them the other way round elsewhere could deadlock.
void GamepadShared::notify() {
  std::scoped_lock lock(subscribers_mu);
  std::erase_if(subscribers, [](auto& s) {
    auto slot = s.second.lock();
    if (!slot) return true;
    {
      std::scoped_lock l(slot->mu);
      slot->pending = true;  // a notice already waiting stays one notice
    }
    slot->cv.notify_all();
    return false;
  });
}

void GamepadShared::close_all() {
  std::scoped_lock lock(subscribers_mu);
  // Set under the same lock that subscribe() takes, so a late subscriber gets a closed slot and
  // does not wait forever for a thread that is gone.
  ended = true;
  for (auto& [id, weak] : subscribers) {
    if (auto slot = weak.lock()) {
      {
        std::scoped_lock l(slot->mu);
        slot->closed = true;
      }
      slot->cv.notify_all();
    }
  }
  subscribers.clear();
}

PadSubscription::~PadSubscription() {
  if (!shared_) return;  // moved from
  std::scoped_lock lock(shared_->subscribers_mu);
  std::erase_if(shared_->subscribers, [&](const auto& s) { return s.first == id_; });
}

bool PadSubscription::wait() {
  std::unique_lock lock(slot_->mu);
  slot_->cv.wait(lock, [&] { return slot_->pending || slot_->closed; });
  // A pending notice wins over the close: the last change is still delivered, and the call after
  // it answers false.
  if (!slot_->pending) return false;
  slot_->pending = false;
  return true;
}

Wake PadSubscription::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(slot_->mu);
  if (!slot_->cv.wait_for(lock, limit, [&] { return slot_->pending || slot_->closed; })) return Wake::TimedOut;
  if (!slot_->pending) return Wake::Closed;
  slot_->pending = false;
  return Wake::Notice;
}

std::vector<GamepadSnapshot> snapshot(const ControllerHub& hub) { return snapshot(*hub.shared); }

// The copy is made before the lock is released, so the caller may keep the rows while the pad
// thread replaces them.
std::vector<GamepadSnapshot> snapshot(GamepadShared& shared) {
  std::scoped_lock lock(shared.snapshot_mu);
  return shared.snapshot;
}

PadSubscription subscribe(const ControllerHub& hub) { return subscribe(hub.shared); }

PadSubscription subscribe(const std::shared_ptr<GamepadShared>& shared) {
  auto slot = std::make_shared<NoticeSlot>();
  // Starting as pending makes the first wait return at once, so a subscriber sees the current
  // state without waiting for a change.
  slot->pending = true;
  const std::uint64_t id = shared->next_id.fetch_add(1) + 1;
  {
    std::scoped_lock lock(shared->subscribers_mu);
    if (shared->ended) slot->closed = true;
    else shared->subscribers.emplace_back(id, slot);
  }
  return PadSubscription(shared, std::move(slot), id);
}

// False means only that the body had not finished within the limit: it stays queued and may still
// run later, so whatever it captures must outlive this call. Called from the pad thread itself, it
// would wait out the whole limit, since that thread is the one that runs the queue.
bool run_on_pad_thread(const ControllerHub& hub, std::function<void()> body, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the queued task, which may finish after the waiting caller has given up.
  auto done = std::make_shared<Done>();
  {
    std::scoped_lock lock(hub.shared->tasks_mu);
    hub.shared->tasks.push_back([done, body = std::move(body)] {
      body();
      std::scoped_lock l(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
  }
  std::unique_lock lock(done->mu);
  return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

// --- the pad thread ---

std::string uuid_text(const std::array<std::uint8_t, 16>& guid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : guid) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// The ids are stored low byte first: bytes 0x34 and 0x12 at positions 4 and 5 give vendor 0x1234.
PadKind kind_of_guid(const std::array<std::uint8_t, 16>& guid) {
  const auto vendor = static_cast<std::uint16_t>(guid[4] | (guid[5] << 8));
  const auto product = static_cast<std::uint16_t>(guid[8] | (guid[9] << 8));
  return wire::gamepad_family(vendor, product);
}

namespace {

// SDL's button for each bit of GamepadState::buttons.
constexpr std::array<int, 15> kButtonOfBit = {0, 1, 2, 3, 9, 10, 4, 6, 5, 7, 8, 11, 12, 13, 14};

// Negating -32768 gives 32768, which does not fit 16 bits, so it is capped at 32767.
std::int16_t negated(std::int16_t v) { return static_cast<std::int16_t>(std::min(-static_cast<int>(v), 32767)); }

// Brings 0..32767 down to 0..255: 16384 becomes 128 and 32767 becomes 255. Negative values count
// as released.
std::uint8_t trigger(std::int16_t v) { return v <= 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(v >> 7); }

}  // namespace

GamepadState read_state(gp::Gamepads& pads, gp::Pad* pad) {
  GamepadState s;
  // The bit order differs from SDL's numbering: bit 4, for instance, is read from SDL button 9.
  for (std::size_t bit = 0; bit < kButtonOfBit.size(); ++bit)
    if (pads.button(pad, kButtonOfBit[bit])) s.buttons |= 1u << bit;
  s.left_x = pads.axis(pad, 0);
  // SDL's vertical axes grow downwards; the sign is turned so that up is positive.
  s.left_y = negated(pads.axis(pad, 1));
  s.right_x = pads.axis(pad, 2);
  s.right_y = negated(pads.axis(pad, 3));
  s.left_trigger = trigger(pads.axis(pad, 4));
  s.right_trigger = trigger(pads.axis(pad, 5));
  return s;
}

// Pads already open are kept as they are, so an unchanged pad is not opened a second time.
void rescan(gp::Gamepads& pads, PadTable& table) {
  std::set<gp::InstanceId> seen;
  for (gp::InstanceId id : pads.list()) {
    seen.insert(id);
    if (table.contains(id)) continue;
    gp::Pad* pad = pads.open(id);
    if (pad == nullptr) continue;  // tried again at the next rescan
    const auto guid = pads.guid(id);
    PadEntry e{uuid_text(guid), core::text::to_valid_utf8(pads.name(pad).value_or("")), pad, kind_of_guid(guid)};
    log::info(kTarget, kOpened,
              {{"instance", id}, {"uuid", e.uuid}, {"kind", pad_kind_name(e.kind)}, {"name", e.name}});
    table.emplace(id, std::move(e));
  }
  close_vanished(pads, table, seen);
}

void close_vanished(gp::Gamepads& pads, PadTable& table, const std::set<gp::InstanceId>& seen) {
  for (auto it = table.begin(); it != table.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    // Logged before the erase, because the name lives in the entry.
    log::info(kTarget, kRemoved, {{"instance", it->first}, {"name", it->second.name}});
    pads.close(it->second.pad);
    it = table.erase(it);
  }
}

namespace {

struct Readiness {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> answer;
  // The first answer stands. The closing "no" that the thread body gives after the loop therefore
  // changes nothing once a "yes" was given.
  void give(bool yes) {
    {
      std::scoped_lock lock(mu);
      if (answer) return;
      answer = yes;
    }
    cv.notify_all();
  }
};

struct LastRead {
  GamepadState state;
  std::optional<std::uint8_t> battery;
};

void run_tasks(GamepadShared& shared) {
  std::vector<std::function<void()>> tasks;
  {
    std::scoped_lock lock(shared.tasks_mu);
    // Swapped out so the tasks run without the lock; a task may queue another one, which then runs
    // in the next round.
    tasks.swap(shared.tasks);
  }
  for (auto& t : tasks) t();
}

void start_gamepads(const std::shared_ptr<gp::Gamepads>& pads, core::runtime::Receiver<RumbleCommand> commands,
                    const std::shared_ptr<Readiness>& ready, const std::shared_ptr<GamepadShared>& shared) {
  if (!pads->init()) {
    ready->give(false);
    return;
  }
  ready->give(true);
  log::info(kTarget, kUp);

  PadTable table;
  std::map<gp::InstanceId, LastRead> last;
  bool first = true;
  for (;;) {
    // The first round scans even without an event, which finds pads plugged in before the start.
    bool rescan_due = first;
    first = false;
    // Pads are read after the wait whether or not an event came. Queued events are drained first,
    // so a burst of device changes costs one rescan.
    if (auto e = pads->wait_event(kEventWait)) {
      rescan_due = rescan_due || *e == gp::EventKind::DeviceChange;
      while (auto more = pads->poll_event()) rescan_due = rescan_due || *more == gp::EventKind::DeviceChange;
    }
    bool changed = false;
    if (rescan_due) {
      rescan(*pads, table);
      std::erase_if(last, [&](const auto& l) { return !table.contains(l.first); });
      // Publishes after each rescan, even with no pads, so that a removal reaches the snapshot
      // too.
      changed = true;
    }
    for (const auto& [id, entry] : table) {
      const GamepadState state = read_state(*pads, entry.pad);
      const int raw = pads->battery_percent(entry.pad);
      // A negative reading means no known level and becomes nullopt; anything above 100 is cut to
      // 100.
      const std::optional<std::uint8_t> battery =
          raw < 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(std::min(raw, 100)));
      auto it = last.find(id);
      if (it != last.end() && it->second.state == state && it->second.battery == battery) continue;
      last[id] = LastRead{state, battery};
      changed = true;
    }
    if (changed) {
      std::vector<GamepadSnapshot> rows;
      rows.reserve(table.size());
      for (const auto& [id, entry] : table) {
        const LastRead& l = last[id];
        rows.push_back(GamepadSnapshot{entry.uuid, entry.name, l.state, l.battery, entry.kind});
      }
      // Rows with equal uuids, as two pads of one model can have, keep the table's order.
      std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
      {
        std::scoped_lock lock(shared->snapshot_mu);
        shared->snapshot = std::move(rows);
      }
      // Called after the snapshot is in place and its lock released, so a woken subscriber reads
      // the new rows.
      shared->notify();
    }
    while (auto c = commands.try_receive()) rumble(*pads, table, *c);
    run_tasks(*shared);
    // Only a hub made for a test goes away; the process's hub lives on.
    if (commands.drained()) break;
  }
  for (auto& [id, entry] : table) pads->close(entry.pad);
  shared->close_all();
}

}  // namespace

std::optional<ControllerHub> create_hub(std::shared_ptr<gp::Gamepads> pads, std::chrono::milliseconds answer_wait) {
  auto [tx, rx] = core::runtime::make_channel<RumbleCommand>(kRumbleQueue);
  auto ready = std::make_shared<Readiness>();
  auto shared = std::make_shared<GamepadShared>();
  auto body = [pads = std::move(pads), rx = std::make_shared<core::runtime::Receiver<RumbleCommand>>(std::move(rx)),
               ready, shared]() mutable {
    start_gamepads(pads, std::move(*rx), ready, shared);
    ready->give(false);  // a thread that ended without answering
  };
  if (!platform::start_detached_thread(kThreadName, std::move(body))) return std::nullopt;
  bool yes = false;
  {
    std::unique_lock lock(ready->mu);
    // A thread that has not answered within answer_wait counts as a "no", the same as a failed
    // start.
    ready->cv.wait_for(lock, answer_wait, [&] { return ready->answer.has_value(); });
    yes = ready->answer.value_or(false);
  }
  if (!yes) {
    log::warn(kTarget, kUnavailable);
    return std::nullopt;
  }
  return ControllerHub{std::move(tx), std::move(shared)};
}

const ControllerHub* HubCell::get() {
  // Made once for good: an empty result is remembered too, and later calls return null without
  // another try.
  std::call_once(once_, [&] { hub_ = make_(); });
  return hub_ ? &*hub_ : nullptr;
}

const ControllerHub* hub() {
  static HubCell cell([] { return create_hub(gp::system_gamepads()); });
  return cell.get();
}

core::json::Value ControllerInfo::to_json() const {
  core::json::Value v = core::json::Value::object();
  v.set("index", index);
  v.set("uuid", uuid);
  v.set("name", name);
  v.set("kind", pad_kind_name(kind));
  v.set("label", pad_kind_label(kind));
  v.set("connected", true);
  v.set("battery", battery ? core::json::Value(*battery) : core::json::Value(nullptr));
  return v;
}

std::vector<ControllerInfo> list() { return list(hub()); }

std::vector<ControllerInfo> list(const ControllerHub* h) {
  std::vector<ControllerInfo> out;
  if (h == nullptr) return out;
  // The index is the row's position in the sorted snapshot, from 0, so it can shift when pads come
  // or go; the uuid does not depend on it.
  for (auto& row : snapshot(*h))
    out.push_back(ControllerInfo{static_cast<std::uint32_t>(out.size()), row.uuid, row.name, row.kind, row.battery});
  return out;
}

core::json::Value list_json(const std::vector<ControllerInfo>& rows) {
  core::json::Value v = core::json::Value::array();
  for (const auto& r : rows) v.push_back(r.to_json());
  return v;
}

void watch_pads(const ControllerHub* h, const std::function<void(const core::json::Value&)>& emit) {
  if (h != nullptr) watch_pads(h->shared, emit);
}

// Blocks until the pad thread closes the subscription, so it needs a thread of its own.
void watch_pads(std::shared_ptr<GamepadShared> shared, const std::function<void(const core::json::Value&)>& emit) {
  PadSubscription sub = subscribe(shared);
  std::optional<std::set<std::string>> previous;
  while (sub.wait()) {
    const auto rows = snapshot(*shared);
    std::set<std::string> now;
    for (const auto& r : rows) now.insert(r.uuid);
    // The first round only records what is already there and emits nothing. After that, going from
    // {a} to {a, b} emits one event, for b.
    if (previous) {
      for (const auto& r : rows) {
        if (previous->contains(r.uuid)) continue;
        core::json::Value payload = core::json::Value::object();
        payload.set("name", r.name);
        payload.set("battery", r.battery ? core::json::Value(*r.battery) : core::json::Value(nullptr));
        emit(payload);
      }
    }
    // Replaced and not merged, so a pad that left and came back is announced again.
    previous = std::move(now);
  }
}

void on_pad_event(const shell::AppHandle& app) {
  watch_pads(hub(), [&](const core::json::Value& payload) { shell::emit_all(app, kConnectedEvent, payload); });
}

// True says only that the thread started; if there is no hub, the watcher ends at once without a
// report.
bool start_pad_watcher(const shell::AppHandle& app) {
  return static_cast<bool>(platform::start_detached_thread("", [app] { on_pad_event(app); }));
}

}  // namespace kestrune::app::controllers
