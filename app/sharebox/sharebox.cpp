/*
 * Keeps both lists of a session's share box and moves them between the page, the table and the
 * peer. Changes are made under the table's lock and copied out, and the copy is sent or emitted
 * after the lock is released. announce marks a box and queues its list, and one background task
 * repeats the marked lists to make up for lost ones. A BoxGet from the peer is turned back into a
 * local path by item id and starts a file send. emit_state drops the box, which also ends its
 * repeats.
 */
#include "app/sharebox/sharebox.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "app/file_send/send.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/json/writer.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::sharebox {

namespace fs = std::filesystem;
namespace log = core::log;

namespace {

using Key = std::pair<bool, std::uint64_t>;

// next_id is the last id given out and does not go back when an item is removed: after items 1 and
// 2, removing 2 makes the next file 3. A late request for 2 then finds nothing instead of another
// file.
struct ShareBox {
  std::vector<BoxEntry> mine;
  std::vector<BoxItem> theirs;
  std::uint32_t next_id = 0;
  // Set by announce; a box that exists because the peer offered files first stays unmarked and is
  // not repeated.
  bool announced = false;
};

struct Table {
  std::mutex mu;  // guards boxes; never held while sending, emitting or looking a session up
  std::map<Key, ShareBox> boxes;
};

Table& table() {
  static Table t;
  return t;
}

std::vector<BoxItem> items_of(const ShareBox& box) {
  std::vector<BoxItem> out;
  out.reserve(box.mine.size());
  for (const auto& e : box.mine) out.push_back(BoxItem{e.id, e.name, e.size});
  return out;
}

BoxState state_of(const Key& key, const ShareBox& box) { return BoxState{key.first, key.second, items_of(box), box.theirs}; }

// Separators and "." do not matter, letter case does.
std::vector<std::string> path_elements(std::string_view text) {
  // Gives "/a//b/./c/" as "/", "a", "b", "c". A ".." is kept and links are not followed, so two
  // spellings of one file can still differ.
  std::vector<std::string> out;
  for (const auto& e : fs::path(std::string(text))) {
    if (e.empty() || e == ".") continue;
    out.push_back(e.native());
  }
  return out;
}

std::once_flag& reannounce_once() {
  static std::once_flag once;
  return once;
}

void queue_now(std::optional<SessionSender> sender, wire::BoxList list) {
  // A full or closed queue loses it; the next pass sends it again.
  if (sender && *sender) (void)sender->try_send(wire::DataMsg{std::move(list)});
}

std::shared_ptr<state::AppState> app_state(const shell::AppHandle& app) {
  return app.states ? app.states->try_get<state::AppState>() : nullptr;
}

}  // namespace

std::optional<Candidate> candidate_of(std::string_view path) {
  std::error_code ec;
  const fs::path p{std::string(path)};
  const auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const auto name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  // The name is made valid UTF-8 for the JSON text, while the path keeps its bytes so the file can
  // still be opened.
  return Candidate{std::string(path), core::text::to_valid_utf8(name.native()), static_cast<std::uint64_t>(size)};
}

std::size_t list_json_len(const std::vector<BoxItem>& items) {
  try {
    return json::to_text(items).size();
  } catch (...) {
    // The largest size is above the limit in add, so a list that cannot be written is refused like
    // one that is too long.
    return std::numeric_limits<std::size_t>::max();
  }
}

std::pair<std::size_t, BoxState> add(bool host, std::uint64_t id, const std::vector<Candidate>& candidates) {
  auto& t = table();
  std::scoped_lock lock(t.mu);
  const Key key{host, id};
  auto& box = t.boxes[key];
  auto items = items_of(box);
  std::size_t taken = 0;
  for (const auto& c : candidates) {
    const auto want = path_elements(c.path);
    // A path already in the box counts as taken and gets no second entry. This also covers a path
    // given twice in one call, since the first is in box.mine by then.
    const bool there = std::any_of(box.mine.begin(), box.mine.end(),
                                   [&](const BoxEntry& e) { return path_elements(e.path) == want; });
    if (there) {
      ++taken;
      continue;
    }
    // Tried in a copy first: the id is used up and the box changed once the list is known to fit.
    // A text of exactly 6000 bytes fits, 6001 does not.
    items.push_back(BoxItem{box.next_id + 1, c.name, c.size});
    if (list_json_len(items) > kMineJsonLimitBytes) {
      items.pop_back();
      break;  // later candidates are not taken either, even smaller ones
    }
    ++box.next_id;
    box.mine.push_back(BoxEntry{c.name, c.size, box.next_id, c.path});
    ++taken;
  }
  return {taken, state_of(key, box)};
}

BoxState remove(bool host, std::uint64_t id, std::uint32_t item) {
  auto& t = table();
  std::scoped_lock lock(t.mu);
  const Key key{host, id};
  auto& box = t.boxes[key];
  std::erase_if(box.mine, [&](const BoxEntry& e) { return e.id == item; });
  return state_of(key, box);
}

BoxState snapshot(bool host, std::uint64_t id) {
  auto& t = table();
  std::scoped_lock lock(t.mu);
  const Key key{host, id};
  auto it = t.boxes.find(key);
  if (it == t.boxes.end()) return BoxState{host, id, {}, {}};
  return state_of(key, it->second);
}

std::optional<SessionSender> peer_sender(const shell::AppHandle& app, bool host, std::uint64_t id) {
  auto st = app_state(app);
  if (!st) return std::nullopt;
  if (host) {
    if (st->session_registry) {
      auto entry = st->session_registry->get(id);
      // With no_files set there is no sender, which stops announcements, requests and file sends
      // alike.
      if (entry && entry->no_files) return std::nullopt;
    }
    if (!st->sender_table) return std::nullopt;
    return st->sender_table->with([&](const auto& map) -> std::optional<SessionSender> {
      auto it = map.find(id);
      if (it == map.end()) return std::nullopt;
      return it->second;
    });
  }
  if (!st->sessions) return std::nullopt;
  auto tx = play::with_session(*st, id, [](play::PlaySession& s) { return s.data_queue; });
  if (!tx || !*tx) return std::nullopt;
  return std::move(*tx);
}

std::vector<std::pair<Key, wire::BoxList>> announced_lists() {
  auto& t = table();
  std::scoped_lock lock(t.mu);
  std::vector<std::pair<Key, wire::BoxList>> out;
  for (const auto& [key, box] : t.boxes) {
    // An empty list goes out too, so the peer hears of the last removal even if its first notice
    // was lost.
    if (box.announced) out.emplace_back(key, wire::BoxList{items_of(box)});
  }
  return out;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

core::runtime::Task<> reannounce_task(shell::AppHandle app) {
  auto& clock = core::runtime::system_clock();
  for (;;) {
    // Sleeps first, because announce has just queued the list that started this task.
    co_await clock.sleep_for(kReannouncePeriod);
    for (auto& [key, list] : announced_lists()) queue_now(peer_sender(app, key.first, key.second), std::move(list));
  }
}

core::runtime::Task<> send_item(std::string path, SessionSender session) {
  const bool sent = co_await file_send::send_path(std::move(session), fs::path(path));
  if (!sent) log::warn(kLogTarget, kSendFailed, {{"path", path}});
}

#pragma GCC diagnostic pop

void announce(const shell::AppHandle& app, bool host, std::uint64_t id) {
  wire::BoxList list;
  {
    auto& t = table();
    std::scoped_lock lock(t.mu);
    auto& box = t.boxes[Key{host, id}];
    box.announced = true;
    list.items = items_of(box);
  }
  queue_now(peer_sender(app, host, id), std::move(list));
  // One task serves the whole process; the first announcement starts it with its own copy of the
  // app handle, and its loop has no end.
  std::call_once(reannounce_once(), [&] { core::runtime::spawn(reannounce_task(app), "share box re-announce"); });
}

void on_box_get(const shell::AppHandle& app, bool host, std::uint64_t id, const wire::DataMsg& message) {
  std::visit(overloaded{
                 [&](const wire::BoxList& m) {
                   std::optional<BoxState> changed;
                   {
                     auto& t = table();
                     std::scoped_lock lock(t.mu);
                     const Key key{host, id};
                     auto& box = t.boxes[key];
                     // An unchanged list ends here, or the page would get an event at each repeat.
                     if (box.theirs == m.items) return;  // the peer's 4 s repeat
                     box.theirs = m.items;
                     changed = state_of(key, box);
                   }
                   shell::emit_all(app, kShareBoxEvent, json::to_value(*changed));
                 },
                 [&](const wire::BoxGet& m) {
                   // The peer names an id, not a path, so it can ask for nothing but the entries
                   // of mine. The path is copied out because the box can change once the lock is
                   // released.
                   std::optional<std::string> path;
                   {
                     auto& t = table();
                     std::scoped_lock lock(t.mu);
                     auto& box = t.boxes[Key{host, id}];
                     for (const auto& e : box.mine) {
                       if (e.id == m.id) path = e.path;
                     }
                   }
                   log::info(kLogTarget, kPeerAsks,
                             {{"host", host}, {"session", id}, {"item", m.id}, {"found", path.has_value()}});
                   if (!path) return;
                   auto sender = peer_sender(app, host, id);
                   if (!sender) return;
                   core::runtime::spawn(send_item(std::move(*path), std::move(*sender)), "share box send");
                 },
                 [](const auto&) {},
             },
             static_cast<const wire::DataMsgVariant&>(message));
}

void emit_state(const shell::AppHandle& app, bool host, std::uint64_t id) {
  bool had = false;
  {
    auto& t = table();
    std::scoped_lock lock(t.mu);
    // The count from erase tells whether there was a box, so a second call for the same session
    // emits nothing.
    had = t.boxes.erase(Key{host, id}) > 0;
  }
  if (had) shell::emit_all(app, kShareBoxEvent, json::to_value(BoxState{host, id, {}, {}}));
}

}  // namespace kestrune::app::sharebox
