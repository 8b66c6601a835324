/*
 * Handles the window in which the user allows or refuses a peer. open_approval_window builds it
 * with a role script that hands the page the request id, the peer and the password state, and
 * raises a count shared by all connections. The answer comes back through respond_request, which
 * moves the waiting sender out of the pending table and sends through it. One id ties table entry,
 * window label and script together. A window returned by open_approval_window needs one
 * close_approval_window call, or the count stays too high.
 */
#include "app/auth/approval.hpp"

#include "app/commands/dispatcher.hpp"
#include "app/commands/records.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/windows.hpp"
#include "app/state/app_state.hpp"
#include "app/state/pending_approvals.hpp"
#include "app/auth/verify.hpp"
#include "app/i18n/tr.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::auth {

namespace {

// Digits alone need no escaping, so such an id can stand between quotes unchanged; an empty text
// fails on its size.
bool nine_digits(std::string_view s) {
  if (s.size() != 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string approval_label(std::uint64_t id) { return "approve-" + std::to_string(id); }

std::string approval_script(std::uint64_t id, std::string_view peer_label, std::string_view password_state) {
  // Made valid first, so that splitting and JSON encoding work on well-formed text. "123 456 789"
  // joins to "123456789" and is quoted directly; "Desk 7" becomes "Desk7" and goes through the
  // JSON encoder.
  const std::string valid = core::text::to_valid_utf8(peer_label);
  std::string peer;
  for (auto part : core::text::split_white_space(valid)) peer += part;
  const std::string quoted_peer =
      nine_digits(peer) ? "\"" + peer + "\"" : core::json::Value(peer).to_text();
  return "window.__APPROVE__={id:" + std::to_string(id) + ",peer:" + quoted_peer +
         ",pw:" + core::json::Value(password_state).to_text() + "};";
}

std::atomic<std::uint64_t>& open_approval_windows() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

void respond_request(state::AppState& state, std::uint64_t id, bool allow, bool view_only) {
  state.pending_approvals->with([&](state::ApprovalSenders& table) {
    auto it = table.find(id);
    if (it == table.end()) return;
    // Taking the sender out together with its entry lets one answer through per request; a second
    // one for the same id finds nothing.
    auto tx = std::move(it->second);
    table.erase(it);
    // A receiver that has gone away is no one's concern.
    tx.send(state::ApprovalAnswer{allow, allow && view_only});
  });
}

void register_approval_commands(commands::Registry& registry) {
  using namespace commands;
  registry.set<rows::respond_request>(
      [](std::shared_ptr<state::AppState> st, std::uint64_t id, bool allow,
         bool view_only) -> core::runtime::Task<Answer<rows::respond_request>> {
        respond_request(*st, id, allow, view_only);
        co_return Reply::null();
      });
}

std::optional<ApprovalWindow> open_approval_window(const shell::AppHandle& app, std::uint64_t id,
                                                   std::string_view peer_label, std::string_view password_state) {
  if (!app.shell || !app.bridge) {
    core::log::warn(kAuthLogTarget, kApprovalOpenFailedLog, {{"e", "no shell"}});
    return std::nullopt;
  }
  // Through the shell's window routine, so the page gets the bridge before
  // its role script, like every other window.
  shell::WindowRequest request;
  request.label = approval_label(id);
  request.url = "index.html";
  request.title = i18n::tr_owned("title.approve");
  request.width = 400;
  request.height = 300;
  request.role_script = approval_script(id, peer_label, password_state);
  request.visible = true;
  auto window = shell::open_window(app, request);
  if (!window) {
    core::log::warn(kAuthLogTarget, kApprovalOpenFailedLog, {{"e", window.error()}});
    return std::nullopt;
  }
  // Counted only once the window exists, so the failure returns above leave nothing to undo.
  open_approval_windows().fetch_add(1);
  (void)(*window)->request_attention(platform::webview::AttentionLevel::Critical);
  return ApprovalWindow{*window, id};
}

void dismiss_approval_window(const shell::AppHandle& app, std::uint64_t id) {
  if (!app.shell) return;
  if (auto w = app.shell->window(approval_label(id))) (void)w->close();
}

void close_approval_window(const shell::AppHandle& app, const ApprovalWindow& window) {
  auto& count = open_approval_windows();
  // A failed compare_exchange_weak reloads now, so the zero check is repeated on the current
  // value; a plain fetch_sub at 0 would wrap to the largest 64-bit number.
  auto now = count.load();
  while (now > 0 && !count.compare_exchange_weak(now, now - 1)) {
  }
  dismiss_approval_window(app, window.id);
}

}  // namespace kestrune::app::auth

namespace kestrune::app::auth {

std::vector<core::service::wire::SecretKind> secret_kinds_offered(std::string_view permanent_password) {
  using core::service::wire::SecretKind;
  if (permanent_password.empty()) return {SecretKind::otp};
  return {SecretKind::otp, SecretKind::permanent};
}

}  // namespace kestrune::app::auth
