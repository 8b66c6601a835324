#include "app/play/play_session.hpp"

#include <utility>

namespace kestrune::app::play {

bool InputSink::deliver(wire::InputEvent event) {
  std::scoped_lock hold(mu);
  if (!enabled || !queue) return false;
  return queue.try_send(std::move(event)) == core::runtime::TrySend::Sent;
}

std::shared_ptr<InputSink> create_input_sink(core::runtime::Sender<wire::InputEvent> queue) {
  auto sink = std::make_shared<InputSink>();
  sink->queue = std::move(queue);
  return sink;
}

std::uint64_t next_play_id(state::AppState& state) {
  return state.play_counter->fetch_add(1, std::memory_order_acq_rel);
}

void insert_session(state::AppState& state, std::uint64_t id, std::shared_ptr<PlaySession> session) {
  std::shared_ptr<PlaySession> previous;
  state.sessions->with([&](state::ViewerSessions& table) {
    auto& slot = table[id];
    previous = std::exchange(slot, std::move(session));
  });
  // Released here, outside the lock: its children let go, its queues close.
}

std::shared_ptr<PlaySession> remove_session(state::AppState& state, std::uint64_t id) {
  return state.sessions->with([&](state::ViewerSessions& table) -> std::shared_ptr<PlaySession> {
    auto it = table.find(id);
    if (it == table.end()) return nullptr;
    auto session = std::move(it->second);
    table.erase(it);
    return session;
  });
}

bool has_session(const state::AppState& state, std::uint64_t id) {
  return state.sessions->with([&](const state::ViewerSessions& table) {
    auto it = table.find(id);
    return it != table.end() && it->second != nullptr;
  });
}

}  // namespace kestrune::app::play
