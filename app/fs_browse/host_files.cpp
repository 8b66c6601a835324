/*
 * Answers the viewer's file messages on the host. on_host_data checks the session's right to use
 * files, then passes share box messages and acknowledgements straight on and starts a task for
 * each listing, fetch or resend. serve_list and serve_get resolve the path in a blocking job,
 * report the access to the host's windows and then answer through the guard's outbound sender.
 * Each task holds its own copy of the guard, so it does not depend on the context that started it.
 */
#include "app/fs_browse/host_files.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/clipboard/xfer.hpp"
#include "app/file_send/routes.hpp"
#include "app/file_send/send.hpp"
#include "app/host/sensitive_paths.hpp"
#include "app/sharebox/sharebox.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::fs_browse {

namespace fs = std::filesystem;
using core::runtime::Task;

Denylist denylist_of(const host::FileGuard& guard) {
  // A guard without a sensitive list gives an empty denylist, which denies nothing.
  if (!guard.sensitive) return {};
  return guard.sensitive->entries;
}

bool is_denied(const Denylist& list, std::string_view rel) {
  if (list.empty()) return false;
  return core::files::has_excluded_prefix(list, fs::path(std::string(rel)));
}

void report_access(const host::FileGuardShare& event, std::string_view kind, std::string_view path) {
  auto v = core::json::Value::object();
  v.set("sid", core::json::Value(event.sid));
  v.set("peer", core::json::Value(event.peer));
  v.set("kind", core::json::Value(std::string(kind)));
  v.set("path", core::json::Value(std::string(path)));
  shell::emit_all(event.app, kFsAccessEvent, v);
}

namespace {

void report(const host::FileGuard& guard, std::string_view kind, std::string_view path) {
  // A guard without a session has no app handle to report to, so the access goes unreported.
  if (guard.session) report_access(*guard.session, kind, path);
}

// The request path's last component, else the whole path.
std::string refusal_name(std::string_view path) {
  std::string_view name = path;
  const auto cut = path.find_last_of("/\\");
  // Both separators count: "docs/a.txt" gives "a.txt". With "docs/" the cut is at 4 and 4 + 1 is
  // not below the size of 5, so the whole path stays and the name is not empty.
  if (cut != std::string_view::npos && cut + 1 < path.size()) name = path.substr(cut + 1);
  return core::text::to_valid_utf8(name);
}

// What a blocking job hands back (its result must be default-constructible).
struct ListOutcome {
  // Left empty when `refused` is set.
  std::vector<FsEntry> entries;
  std::optional<Refusal> refused;
};
struct GetOutcome {
  // Meaningful only while `refused` is empty.
  fs::path path;
  std::optional<Refusal> refused;
};

}  // namespace

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<> serve_list(std::string path, host::FileGuard guard) {
  // The path is copied into the job, not moved, because the report and the answer need it
  // afterwards.
  auto work = [path, deny = denylist_of(guard)]() -> ListOutcome {
    try {
      auto listed = list_for_peer(path, deny);
      if (!listed) return ListOutcome{{}, listed.error()};
      return ListOutcome{cap_entries(std::move(listed).value()), std::nullopt};
    } catch (const std::exception&) {
      // An exception becomes a plain refusal, so the viewer still gets its answer.
      return ListOutcome{{}, Refusal{false}};
    }
  };
  auto listed = co_await core::runtime::run_blocking(std::move(work));
  const bool denied = listed.refused && listed.refused->denied;
  // A refusal for another reason than the denylist is reported under the request's own kind.
  report(guard, denied ? kKindDenied : kKindList, path);
  wire::FsEntries answer;
  // The path goes back as it was asked, so the answer can be matched to the request. A refused
  // folder is answered with an empty list and looks like an empty folder to the viewer.
  answer.path = path;
  answer.entries = std::move(listed.entries);
  (void)co_await guard.outbound.send(wire::DataMsg{std::move(answer)});
}

Task<> serve_get(std::string path, host::FileGuard guard) {
  auto work = [path, deny = denylist_of(guard)]() -> GetOutcome {
    try {
      auto home = home_dir();
      if (!home) return GetOutcome{{}, Refusal{false}};
      auto resolved = resolve_allowed(*home, path, deny);
      if (!resolved) return GetOutcome{{}, resolved.error()};
      return GetOutcome{std::move(resolved).value(), std::nullopt};
    } catch (const std::exception&) {
      return GetOutcome{{}, Refusal{false}};
    }
  };
  auto resolved = co_await core::runtime::run_blocking(std::move(work));
  const bool denied = resolved.refused && resolved.refused->denied;
  report(guard, denied ? kKindDenied : kKindGet, path);
  // Only an allowed path reaches the sender. If that returns false, control falls through to the
  // same refusal as for a path that did not resolve.
  if (!resolved.refused) {
    // send_path refuses anything but a regular file before its first message.
    const bool sent = co_await file_send::send_path(guard.outbound, std::move(resolved.path));
    if (sent) co_return;
  }
  // The viewer learns of a refusal as an empty file under an id nobody tracks.
  const std::uint32_t id = clipboard::random_transfer_id();
  wire::FileBegin begin;
  begin.id = id;
  begin.name = refusal_name(path);
  begin.size = 0;
  begin.chunks = 1;
  // If the first message cannot be sent, the end message has nothing to follow and is left out.
  if (!co_await guard.outbound.send(wire::DataMsg{std::move(begin)})) co_return;
  (void)co_await guard.outbound.send(wire::DataMsg{wire::FileEnd{id}});
}

Task<> serve_resend(std::vector<std::uint32_t> missing, std::uint32_t id, host::OutboundSender session) {
  (void)co_await file_send::on_resend(std::move(missing), std::move(session), id);
}

#pragma GCC diagnostic pop

void on_host_data(const FilesContext& ctx, wire::DataMsg message) {
  // A view-only, files-off or ended session gets no answer at all.
  if (!ctx.registry || !host::session_may_use_files(*ctx.registry, ctx.sid)) return;
  const auto& guard = ctx.guard;
  std::visit(overloaded{
                 [&](wire::BoxList&) {
                   // The share box takes the whole message, so this branch must not move anything
                   // out of it.
                   if (guard.session) sharebox::on_box_get(guard.session->app, true, ctx.sid, message);
                 },
                 [&](wire::BoxGet&) {
                   if (guard.session) sharebox::on_box_get(guard.session->app, true, ctx.sid, message);
                 },
                 [&](wire::FsList& m) { core::runtime::spawn(serve_list(std::move(m.path), guard), "fs list"); },
                 [&](wire::FsGet& m) { core::runtime::spawn(serve_get(std::move(m.path), guard), "fs get"); },
                 [&](wire::FileResend& m) {
                   core::runtime::spawn(serve_resend(std::move(m.missing), m.id, guard.outbound), "file resend");
                 },
                 [&](wire::FileAck& m) { file_send::on_ack(guard.outbound, m.id, m.got, m.high, std::move(m.missing)); },
                 [](auto&) {},
             },
             static_cast<wire::DataMsgVariant&>(message));
}

}  // namespace kestrune::app::fs_browse
