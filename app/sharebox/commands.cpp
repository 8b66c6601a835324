/*
 * Answers the page's share box requests: adding files, removing one, reading the box and asking
 * the peer for an item. A change is made in the box table first, then goes to the peer as a new
 * list and to the windows as an event, and the new state is also part of the command's answer.
 * Asking for an item changes no box here; it puts a BoxGet on the session's queue.
 */
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/table.hpp"
#include "app/host/session_registry.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/sharebox/sharebox.hpp"
#include "app/state/app_state.hpp"

namespace kestrune::app::sharebox {

namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;
using core::runtime::Task;

namespace {

// host picks where the id is looked up: the registry of hosted sessions, or else the play
// sessions. A missing state or table counts as not live.
bool session_live(const std::shared_ptr<state::AppState>& st, bool host, std::uint64_t id) {
  if (!st) return false;
  if (host) return st->session_registry && st->session_registry->contains(id);
  return st->sessions && play::with_session(*st, id, [](play::PlaySession&) { return true; }).has_value();
}

// Carries the blocking job's result back. When failed holds an exception's text the whole request
// fails, even if some paths were already read.
struct Candidates {
  std::vector<Candidate> list;
  std::optional<std::string> failed;
};

void tell_page(const shell::AppHandle& app, const BoxState& state) {
  shell::emit_all(app, kShareBoxEvent, json::to_value(state));
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Answer<rows::box_add>> box_add(shell::AppHandle app, std::shared_ptr<state::AppState> st, bool host,
                                    std::uint64_t id, std::vector<std::string> paths) {
  if (!session_live(st, host, id)) co_return kestrune::err(std::string(i18n::tr("err.session")));
  auto work = [paths = std::move(paths)]() -> Candidates {
    Candidates out;
    try {
      for (const auto& p : paths) {
        if (auto c = candidate_of(p)) out.list.push_back(std::move(*c));
      }
    } catch (const std::exception& e) {
      out.failed = e.what();
    }
    return out;
  };
  auto candidates = co_await core::runtime::run_blocking(std::move(work));
  if (candidates.failed) co_return kestrune::err(std::move(*candidates.failed));
  auto [taken, state] = add(host, id, candidates.list);
  announce(app, host, id);
  tell_page(app, state);
  // Paths that candidate_of turned down are not counted as skipped: five paths with one directory
  // among them give four candidates, and with three taken skipped is 1.
  co_return Reply::of(BoxAdded{std::move(state), candidates.list.size() - taken});
}

// An id that is not in the box removes nothing, yet the list is still announced and the page still
// told.
Task<Answer<rows::box_remove>> box_remove(shell::AppHandle app, bool host, std::uint64_t id, std::uint32_t item) {
  auto state = remove(host, id, item);
  announce(app, host, id);
  tell_page(app, state);
  co_return Reply::of(state);
}

Task<Answer<rows::box_get>> box_get(shell::AppHandle app, bool host, std::uint64_t id, std::uint32_t item) {
  auto sender = peer_sender(app, host, id);
  if (!sender) co_return kestrune::err(std::string(i18n::tr("err.session")));
  // True means the request is queued, not that the file has come; the answer to the page does not
  // wait for the transfer.
  const bool queued = co_await sender->send(wire::DataMsg{wire::BoxGet{item}});
  if (!queued) co_return kestrune::err(std::string(i18n::tr("err.file")));
  co_return Reply::null();
}

#pragma GCC diagnostic pop

}  // namespace

void register_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::box_add>([app](commands::AppHandle, std::shared_ptr<state::AppState> st, bool host,
                                    std::uint64_t id, std::vector<std::string> paths) {
    return box_add(app, std::move(st), host, id, std::move(paths));
  });
  registry.set<rows::box_remove>([app](commands::AppHandle, bool host, std::uint64_t id, std::uint32_t item) {
    return box_remove(app, host, id, item);
  });
  registry.set<rows::box_state>([](bool host, std::uint64_t id) -> Task<Answer<rows::box_state>> {
    co_return Reply::of(snapshot(host, id));
  });
  registry.set<rows::box_get>([app](commands::AppHandle, bool host, std::uint64_t id, std::uint32_t item) {
    return box_get(app, host, id, item);
  });
}

}  // namespace kestrune::app::sharebox
