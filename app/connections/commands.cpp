/*
 * Registers four commands that reach the host session tables or the desktop shell. Two are
 * answered from the shared state alone: the list of connections and the view-only flag. The other
 * two are coroutines working from the app handle: one hands a dialog to the main thread and awaits
 * its result, the other opens the received files folder. Each produces either a reply or an error
 * text.
 */
#include "app/connections/commands.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/connections/connections.hpp"
#include "app/connections/file_manager.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::connections {

namespace {

using commands::Answer;
using commands::Reply;
using core::runtime::Task;
namespace rows = commands::rows;
using StatePtr = std::shared_ptr<state::AppState>;
using Picked = Result<std::vector<std::string>, std::string>;

Answer<rows::list_connections> list_answer(const state::AppState& st) {
  // A state without the host tables has nobody connected.
  if (!st.session_registry || !st.peer_profiles || !st.peer_ids) return Reply{"[]"};
  return Reply{core::service::wire::connection_list_json(
      list_connections(*st.session_registry, *st.peer_profiles, *st.peer_ids))};
}

Task<Answer<rows::pick_files>> pick_files(shell::AppHandle app) {
  if (!app.shell) co_return kestrune::err(std::string(kNoShellText));
  auto [tx, rx] = core::runtime::make_oneshot<Picked>();
  // The dialog belongs to the main thread; a closure dropped unrun drops the
  // sender, and the wait below ends with no answer instead of forever.
  auto sender = std::make_shared<core::runtime::OneshotSender<Picked>>(std::move(tx));
  // The closure owns copies of the shell pointer and the sender, so it borrows nothing from this
  // coroutine's frame.
  app.shell->run_on_main([shell = app.shell, sender] { sender->send(shell->pick_files()); });
  auto got = co_await rx.receive();
  // Two failures are told apart: an empty outer result means no answer was ever sent, while an
  // inner error is the picker's own text and is passed on unchanged.
  if (!got) co_return kestrune::err(std::string(kPickUnansweredText));
  if (!*got) co_return kestrune::err(std::move(got->error()));
  core::json::Value::Array paths;
  // File names may hold arbitrary bytes on some platforms, but JSON text must be valid Unicode.
  for (const auto& p : got->value()) paths.emplace_back(core::text::to_valid_utf8(p));
  co_return Reply{core::json::Value(std::move(paths)).to_text()};
}

Task<Answer<rows::open_received_dir>> open_received_dir(shell::AppHandle app) {
  // Quick folder checks and a detached start: nothing here waits for long.
  const auto folder = received_files_dir(app.env);
  open_in_file_manager(folder);
  co_return Reply::of(core::text::to_valid_utf8(folder.native()));
}

// Takes the answer by value so that the coroutine frame owns it, however late the task is resumed.
template <class R>
Task<Answer<R>> ready_answer(Answer<R> answer) {
  co_return answer;
}

}  // namespace

void register_connection_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::list_connections>(
      [](StatePtr st) { return ready_answer<rows::list_connections>(list_answer(*st)); });
  registry.set<rows::play_view_only>([](StatePtr st, std::uint64_t id) -> Answer<rows::play_view_only> {
    auto flag = play_view_only(*st, id);
    if (!flag) return kestrune::err(std::move(flag.error()));
    return Reply::of(*flag);
  });
  // Captures a copy of the handle, since the registered handler can outlive the reference passed
  // in.
  registry.set<rows::pick_files>([app](commands::AppHandle) { return pick_files(app); });
  registry.set<rows::open_received_dir>([app] { return open_received_dir(app); });
}

}  // namespace kestrune::app::connections
