/*
 * Creates, resolves, revokes and lists session links for the pages. A new link is made in two
 * halves: the server supplies the id and address, and this side adds a random secret that is not
 * part of the request. The local store keeps the entry, and later listing and revoking work from
 * there. Changes to the store are followed by an event, so that pages can read the list again.
 */
#include "app/session_links/commands.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/api/call.hpp"
#include "app/account/key_proof.hpp"
#include "app/account/request.hpp"
#include "app/account/server.hpp"
#include "app/account/share.hpp"
#include "app/deep_link.hpp"
#include "app/i18n/tr.hpp"
#include "app/session_links/store.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::session_links {

namespace json = core::json;
namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;

namespace {

// A link without a stored address gets an explicit null, so the "url" key is present either way.
json::Value link_value(const SessionLink& l) {
  json::Value v = json::Value::object();
  v.set("id", l.id);
  v.set("url", l.url ? json::Value(*l.url) : json::Value(nullptr));
  v.set("expires_at", l.expires_at);
  v.set("created_at", l.created_at);
  v.set("ask", l.ask);
  return v;
}

// A value that is no object, a missing key and a member that is not text all give the empty
// string, so callers check only the text itself.
std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? *m->if_string() : std::string();
}

void tell_pages(const shell::AppHandle& app) { account::emit(app, kSessionLinksEvent, json::Value(nullptr)); }

core::runtime::Task<Answer<rows::session_link_create>> create(shell::AppHandle app, platform::RandomSource* random,
                                                              std::uint64_t expires_in, bool ask) {
  if (!account::state(app).signed_in_or_guest()) co_return kestrune::err(i18n::tr_owned("err.signIn"));
  // The clamped value is used both for the server and for the local expiry, so the two work from
  // the same lifetime.
  const std::uint64_t lifetime = clamp_lifetime(expires_in);
  json::Value body = json::Value::object();
  body.set("expires_in", lifetime);
  auto answer = co_await account::share::call(app, "POST", std::string(account::share::kLinksPath), std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  const json::Value* link = answer.value().is_object() ? answer.value().find("link") : nullptr;
  const std::string id = link ? text_at(*link, "id") : std::string();
  const std::string url = text_at(answer.value(), "url");
  // Checked before anything is stored. A missing or non-text url arrives here as the empty string
  // and fails the prefix test.
  if (!deep_link::is_link_id(id) || !(url.starts_with("https://") || url.starts_with("http://")))
    co_return kestrune::err(std::string(kNoLinkText));
  std::array<std::uint8_t, kSecretBytes> raw{};
  random->fill(raw);
  std::string secret = account::base64url(ByteView(raw.data(), raw.size()));
  // The raw bytes are wiped as soon as their text form exists.
  core::crypto::wipe(raw);
  const std::uint64_t now = wall_now_ms();
  // Times are in milliseconds and the lifetime in seconds: 3600 s adds 3,600,000 to now. The ask
  // flag is kept only in this entry; the request body carries just the lifetime.
  Entry entry{.id = id,
              .digest = secret_digest(secret),
              .expires_at = now + lifetime * 1000,
              .created_at = now,
              .ask = ask,
              .url = url,
              .secret = secret};
  // The secret follows "#" as the URL's fragment, which browsers do not send to the server when
  // the link is opened.
  SessionLink made{id, url + "#" + secret, entry.expires_at, entry.created_at, ask};
  // Wiped only after the entry and the full address have taken their copies; moving this up would
  // put a wiped secret into both.
  core::crypto::wipe_text(secret);
  // Stored before the event goes out, so a page that lists again in response finds the new link.
  add(app, std::move(entry));
  tell_pages(app);
  co_return Reply::of(link_value(made));
}

core::runtime::Task<Answer<rows::session_link_resolve>> resolve(shell::AppHandle app, std::string id) {
  account::Account& acc = account::state(app);
  if (auto refused = acc.refuse_guest_connect(); !refused) co_return kestrune::err(std::move(refused).error());
  // The id becomes part of the request path below, so anything not shaped like a link id is turned
  // away before a call is made.
  if (!deep_link::is_link_id(id)) co_return kestrune::err(std::string(kNotALinkText));
  const std::string base =
      acc.with([&](account::Account::Fields& f) { return account::server_base(f.file.server, acc.env()); });
  auto answer = co_await account::api::call(account::client_slot(app), "GET", base,
                                            std::string(account::share::kLinksPath) + "/" + id, std::nullopt,
                                            std::nullopt);
  if (!answer) co_return kestrune::err(account::api::error_text(answer.error()));
  co_return Reply::of(answer.value());
}

core::runtime::Task<Answer<rows::session_link_revoke>> revoke(shell::AppHandle app, std::string id) {
  // The local entry goes first, whatever the server says later. The event is sent only when
  // something was removed, so revoking the same id twice tells the pages once.
  if (remove(app, id)) tell_pages(app);
  if (deep_link::is_link_id(id)) {
    auto sent = co_await account::share::call(app, "DELETE", std::string(account::share::kLinksPath) + "/" + id);
    // A failed server call is only logged, and the command still answers null.
    if (!sent) core::log::warn(kLogTarget, kNotRevokedLog, {{"error", sent.error()}});
  }
  co_return Reply::null();
}

core::runtime::Task<Answer<rows::session_link_list>> list_answer(shell::AppHandle app) {
  json::Value out = json::Value::array();
  for (const SessionLink& l : list(app)) out.push_back(link_value(l));
  co_return Reply::of(out);
}

}  // namespace

// Too small a value, 0 included, becomes the shortest lifetime, and too large a one the longest.
// The upper bound also keeps the later multiplication by 1000 away from huge inputs.
std::uint64_t clamp_lifetime(std::uint64_t seconds) {
  return std::min(std::max(seconds, kShortestLifetimeS), kLongestLifetimeS);
}

// The random source is captured by pointer, so it must outlive the registered create command. The
// app handle is copied into each handler.
void register_commands(commands::Registry& registry, const shell::AppHandle& app, platform::RandomSource& random) {
  registry.set<rows::session_link_create>([app, r = &random](commands::AppHandle, std::uint64_t expires_in, bool ask) {
    return create(app, r, expires_in, ask);
  });
  registry.set<rows::session_link_resolve>(
      [app](commands::AppHandle, std::string id) { return resolve(app, std::move(id)); });
  registry.set<rows::session_link_revoke>(
      [app](commands::AppHandle, std::string id) { return revoke(app, std::move(id)); });
  registry.set<rows::session_link_list>([app](commands::AppHandle) { return list_answer(app); });
}

}  // namespace kestrune::app::session_links
