/*
 * Makes the session-link calls with whichever credential the device holds. The path is checked
 * first, then base and credential are read in one account.with step so that they belong together,
 * and the call runs outside it.
 */
#include "app/account/share.hpp"

#include "app/account/account.hpp"
#include "app/account/api/call.hpp"
#include "app/account/request.hpp"
#include "app/account/server.hpp"
#include "app/deep_link.hpp"
#include "app/i18n/tr.hpp"

namespace kestrune::app::account::share {

namespace json = core::json;

bool is_link_path(std::string_view path) {
  if (path == kLinksPath) return true;
  // front() needs a character after the prefix; the equality test above has already returned for
  // the bare path. "/v1/linksabc" stops here.
  if (!path.starts_with(kLinksPath) || path.substr(kLinksPath.size()).front() != '/') return false;
  std::string_view rest = path.substr(kLinksPath.size() + 1);
  // "/v1/links/X/used" leaves X for the id check.
  if (rest.ends_with(kUsedSuffix)) rest.remove_suffix(kUsedSuffix.size());
  return deep_link::is_link_id(rest);
}

core::runtime::Task<Result<json::Value, std::string>> call(shell::AppHandle app, std::string method, std::string path,
                                                          std::optional<json::Value> body) {
  if (!is_link_path(path)) co_return kestrune::err(std::string(kBadLinkIdText));
  Account& account = state(app);
  struct Target {
    std::string base;
    std::optional<std::string> credential;
  };
  Target target = account.with([&](Account::Fields& f) {
    Target t{server_base(f.file.server, account.env()), std::nullopt};
    if (f.file.token) {
      // A session token wins over the guest key, even with the guest flag set.
      t.credential = *f.file.token;
    } else if (f.file.guest && f.file.relay && !f.file.relay->key.empty()) {
      t.credential = f.file.relay->key;
    }
    return t;
  });
  if (!target.credential) co_return kestrune::err(i18n::tr_owned("err.signIn"));
  auto answer = co_await api::call(client_slot(app), std::move(method), std::move(target.base), std::move(path),
                                   std::move(target.credential), std::move(body));
  if (!answer) co_return kestrune::err(api::error_text(answer.error()));
  co_return std::move(answer).value();
}

}  // namespace kestrune::app::account::share
