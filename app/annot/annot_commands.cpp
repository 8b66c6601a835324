#include "app/annot/annot_commands.hpp"

#include <memory>
#include <utility>

#include "app/annot/annot_state.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/session_lookup.hpp"

namespace kestrune::app::annot {

namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;

void register_annot_commands(commands::Registry& registry, AnnotState* store_or_null) {
  AnnotState* store = store_or_null ? store_or_null : &state();
  registry.set<rows::annot_send>(
      [](std::shared_ptr<state::AppState> st, std::uint64_t id, wire::AnnotMsg msg) -> Answer<rows::annot_send> {
        // The table lock is held only for the look-up and the clone.
        auto tx = viewer::session_by_id(*st, id);
        if (!tx) return kestrune::err(tx.error());
        wire::DataMsg data = std::visit([](auto& m) { return wire::DataMsg{std::move(m)}; }, msg);
        // Never waits: a full or closed queue loses the message, and the page
        // sends a stroke's last pieces twice anyway.
        if (*tx) (void)tx->try_send(std::move(data));
        return Reply::null();
      });
  registry.set<rows::annot_sessions>([store]() -> Answer<rows::annot_sessions> { return Reply::of(store->sessions()); });
  registry.set<rows::annot_clear_session>([store](std::uint64_t sid) -> Answer<rows::annot_clear_session> {
    store->clear_session(sid);
    return Reply::null();
  });
}

}  // namespace kestrune::app::annot
