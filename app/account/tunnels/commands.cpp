/*
 * Turns the tunnel page's commands into signed-in account requests paired with changes to the
 * local tunnel store. Input is checked first: an id outside the server's form, or a target that
 * does not parse, ends the command before a request or a store change. Adding and editing touch
 * the store after the server has agreed, while disabling and removing do so before asking it. The
 * list and the four changes end in view_answer, whose sync result is the reply; the log passes the
 * server's answer on.
 */
#include "app/account/tunnels/commands.hpp"

#include <algorithm>
#include <utility>

#include "app/account/request.hpp"
#include "app/account/account.hpp"
#include "app/account/tunnels/sync.hpp"
#include "app/i18n/tr.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account::tunnels {

namespace json = core::json;
namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;

namespace {

// Also empty when no Account is managed. The result becomes the user of the stored entry, and
// serves() reads an empty user as one that fits everybody on this computer.
std::string user_or_empty(const shell::AppHandle& app) {
  if (!app.states || !app.states->try_get<Account>()) return {};
  return state(app).user_id().value_or("");
}

// The id goes into a signed-in request's path as it is: anything but the
// server's own form (which could climb to another path, or add a query) is
// refused before a request is made or the store is touched.
std::optional<std::string> tunnel_path(std::string_view id, std::string_view tail = {}) {
  // For example "ab-1" with the tail "/log" becomes kTunnelsPath + "/ab-1/log", while "../x" fails
  // on its first dot.
  if (!is_tunnel_id(id)) return std::nullopt;
  return std::string(kTunnelsPath) + "/" + std::string(id) + std::string(tail);
}

AccountError bad_id_error() { return AccountError::from_message(std::string(kBadTunnelIdText)); }

// The body shared by add and edit. The label and host_header are always sent, the latter as null
// when the host is not rewritten; a missing or blank name leaves its key out altogether.
json::Value change_body(const std::string& label, const Target& target, bool rewrite_host,
                        const std::optional<std::string>& name) {
  json::Value body = json::Value::object();
  body.set("label", clean_label(label));
  body.set("host_header", host_header(target, rewrite_host));
  if (auto n = normalize_name(name)) body.set("name", std::move(*n));
  return body;
}

// Common last step of the list and the four changes; R sets just the type of the answer. A sync
// error becomes the command's error, but a change made before it stays made.
template <class R>
core::runtime::Task<Answer<R>> view_answer(shell::AppHandle app) {
  auto view = co_await sync_server(app);
  if (!view) co_return kestrune::err(std::move(view).error());
  co_return Reply::of(std::move(view).value());
}

core::runtime::Task<Answer<rows::tunnel_add>> add_answer(shell::AppHandle app, std::string label, std::string target,
                                                         bool rewrite_host, std::optional<std::string> name) {
  auto parsed = parse_target(target);
  if (!parsed) co_return kestrune::err(bad_target_error());
  const Target to = std::move(parsed).value();
  json::Value body = change_body(label, to, rewrite_host, name);
  // Read before the wait, so the entry is filed under the user who asked even if the session
  // changes while the request is under way.
  const std::string user = user_or_empty(app);
  auto answer = co_await request(app, "POST", std::string(kTunnelsPath), std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  // Each level is checked before it is opened; the expected shape is {"tunnel": {"id": "..."}}.
  // Without a string id there is nothing to key a local entry by, so the command fails and stores
  // nothing, although the request itself succeeded.
  const json::Value* tunnel = answer.value().is_object() ? answer.value().find("tunnel") : nullptr;
  const json::Value* id = tunnel && tunnel->is_object() ? tunnel->find("id") : nullptr;
  if (!id || !id->is_string()) co_return kestrune::err(AccountError::from_message(std::string(kNoTunnelText)));
  add_local(app, *id->if_string(), to, user);
  co_return co_await view_answer<rows::tunnel_add>(app);
}

core::runtime::Task<Answer<rows::tunnel_edit>> edit_answer(shell::AppHandle app, std::string id, std::string label,
                                                           std::string target, bool rewrite_host,
                                                           std::optional<std::string> name) {
  auto path = tunnel_path(id);
  if (!path) co_return kestrune::err(bad_id_error());
  auto parsed = parse_target(target);
  if (!parsed) co_return kestrune::err(bad_target_error());
  const Target to = std::move(parsed).value();
  json::Value body = change_body(label, to, rewrite_host, name);
  const std::string user = user_or_empty(app);
  auto answer = co_await request(app, "PATCH", std::move(*path), std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  // Runs once the server has accepted the edit, so a refused one leaves the local target as it
  // was.
  upsert_local(app, id, to, user);
  co_return co_await view_answer<rows::tunnel_edit>(app);
}

// Enabling has no local step in this function: the PATCH and the sync follow directly. The path is
// built first, so a bad id cannot reach disable_local.
core::runtime::Task<Answer<rows::tunnel_set_enabled>> set_enabled_answer(shell::AppHandle app, std::string id,
                                                                         bool enabled) {
  auto path = tunnel_path(id);
  if (!path) co_return kestrune::err(bad_id_error());
  // A disable holds here at once, even when the server cannot be told.
  if (!enabled) disable_local(app, id);
  json::Value body = json::Value::object();
  body.set("enabled", enabled);
  auto answer = co_await request(app, "PATCH", std::move(*path), std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  co_return co_await view_answer<rows::tunnel_set_enabled>(app);
}

core::runtime::Task<Answer<rows::tunnel_remove>> remove_answer(shell::AppHandle app, std::string id) {
  auto path = tunnel_path(id);
  if (!path) co_return kestrune::err(bad_id_error());
  // Removed before the request, so the tunnel has no target here even if the server cannot be
  // reached; a failed request does not bring the entry back.
  remove_local(app, id);
  auto answer = co_await request(app, "DELETE", std::move(*path));
  // A tunnel the server no longer knows is as removed as it gets.
  if (!answer && answer.error().status != kNotFound) co_return kestrune::err(std::move(answer).error());
  co_return co_await view_answer<rows::tunnel_remove>(app);
}

core::runtime::Task<Answer<rows::tunnel_log>> log_answer(shell::AppHandle app, std::string id) {
  auto path = tunnel_path(id, "/log");
  if (!path) co_return kestrune::err(bad_id_error());
  auto answer = co_await request(app, "GET", std::move(*path));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  co_return Reply::of(std::move(answer).value());
}

// Takes a decoded scalar, not a byte: 128 to 159 are two bytes long in UTF-8, and the same values
// occur as continuation bytes of ordinary letters.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Appends the UTF-8 form of one scalar.
void append_utf8(std::string& out, char32_t c) {
  // For example U+00E9 takes the two-byte branch: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// The order matters: repaired UTF-8 lets the loop read continuation bytes without bounds checks,
// and controls go before the trim, so a space behind one is trimmed as well. The cut comes last,
// so removed characters do not count towards the limit.
std::string clean_label(std::string_view label) {
  const std::string valid = core::text::to_valid_utf8(label);
  std::string kept;
  kept.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the length, and 0x7F >> len masks off its length bits. For E2 82 AC the
    // length is 3 and the mask 0x0F, so cp goes 0x2, 0x82, 0x20AC.
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t cp = len == 1 ? b : static_cast<char32_t>(b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    if (!is_control(cp)) append_utf8(kept, cp);
    i += len;
  }
  return std::string(core::text::cut_scalars(core::text::trim(kept), kLongestLabel));
}

// A blank name counts as no name, which makes change_body omit the key. Letters outside ASCII keep
// their case.
std::optional<std::string> normalize_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string out(core::text::trim(*name));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out.empty()) return std::nullopt;
  return out;
}

// The stored host has no brackets, as parse_target strips them, so they are put back here: "::1"
// with port 8080 gives "[::1]:8080". The port is written even when it is the scheme's default.
json::Value host_header(const Target& target, bool rewrite_host) {
  if (!rewrite_host) return json::Value(nullptr);
  const bool v6 = target.host.find(':') != std::string::npos;
  return json::Value((v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port));
}

// Replaces the plain text error of parse_target, which uses the same translation key, so that the
// caller also gets a status and a code.
AccountError bad_target_error() {
  return AccountError{kBadTargetStatus, std::string(i18n::tr(kBadTargetKey)), {}, std::string(kBadTargetCode), {}};
}

// The ranges are spelled out, so the result does not depend on the locale.
bool is_tunnel_id(std::string_view id) {
  return !id.empty() && id.size() <= kLongestTunnelId && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
         });
}

// Each handler that needs the application keeps its own copy of `app` and ignores the handle it is
// called with. Arguments are moved into coroutine parameters taken by value, so they outlive the
// handler call while the request is waited for.
void register_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::tunnels_list>([app](commands::AppHandle) { return view_answer<rows::tunnels_list>(app); });
  registry.set<rows::tunnel_add>([app](commands::AppHandle, std::string label, std::string target, bool rewrite_host,
                                       std::optional<std::string> name) {
    return add_answer(app, std::move(label), std::move(target), rewrite_host, std::move(name));
  });
  registry.set<rows::tunnel_edit>([app](commands::AppHandle, std::string id, std::string label, std::string target,
                                        bool rewrite_host, std::optional<std::string> name) {
    return edit_answer(app, std::move(id), std::move(label), std::move(target), rewrite_host, std::move(name));
  });
  registry.set<rows::tunnel_set_enabled>([app](commands::AppHandle, std::string id, bool enabled) {
    return set_enabled_answer(app, std::move(id), enabled);
  });
  registry.set<rows::tunnel_remove>(
      [app](commands::AppHandle, std::string id) { return remove_answer(app, std::move(id)); });
  registry.set<rows::tunnel_log>([app](commands::AppHandle, std::string id) { return log_answer(app, std::move(id)); });
  // This system has no tunnel service to switch; whatever is asked, the same text.
  registry.set<rows::tunnels_service_set>(
      [](commands::AppHandle, bool) -> core::runtime::Task<Answer<rows::tunnels_service_set>> {
        co_return kestrune::err(std::string(i18n::tr(kNoServiceKey)));
      });
}

}  // namespace kestrune::app::account::tunnels
