/*
 * Serves the pages' account data commands by passing them to the account server: all items, one
 * key, or a write to one key. The keyed commands check the key before any request is made, then
 * await the server and return its JSON as text, or its error. Registration gives each handler its
 * own copy of the app handle, which the coroutines take by value so that it lasts across their
 * suspensions.
 */
#include <optional>
#include <string>
#include <utility>

#include "app/account/request.hpp"
#include "app/account/server.hpp"
#include "app/account/vault_commands.hpp"

namespace kestrune::app::account {

namespace json = core::json;
namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr std::string_view kDataAllPath = "/v1/data";
// The key is appended directly, so the trailing slash has to stay.
constexpr std::string_view kDataKeyPath = "/v1/data/";
constexpr std::uint16_t kDataNotFound = 404;

// Refused before any call, the key as it was given.
AccountError bad_data_key(const std::string& key) { return AccountError::from_message("bad data key " + key); }

core::runtime::Task<Answer<rows::account_data_all>> data_all(shell::AppHandle app) {
  auto answer = co_await request(app, "GET", std::string(kDataAllPath));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  const json::Value* items = answer.value().find("items");
  // An answer without "items" gives the page an empty object, "{}", not an error.
  co_return Reply{(items ? *items : json::Value::object()).to_text()};
}

core::runtime::Task<Answer<rows::account_data_get>> data_get(shell::AppHandle app, std::string key) {
  // The key becomes part of the request path, so this check has to come before the path is built.
  if (!is_valid_data_key(key)) co_return kestrune::err(bad_data_key(key));
  auto answer = co_await request(app, "GET", std::string(kDataKeyPath) + key);
  if (!answer) {
    // A 404 means that nothing is stored under the key, which the page sees as null. Other
    // failures stay errors, and a 404 on a write is an error as well.
    if (answer.error().status == kDataNotFound) co_return Reply::null();
    co_return kestrune::err(std::move(answer).error());
  }
  co_return Reply{answer.value().to_text()};
}

core::runtime::Task<Answer<rows::account_data_put>> data_put(shell::AppHandle app, std::string key, json::Value value,
                                                             std::optional<std::int64_t> base_version) {
  if (!is_valid_data_key(key)) co_return kestrune::err(bad_data_key(key));
  json::Value body = json::Value::object();
  body.set("value", std::move(value));
  // The field is left out when the page names no version. With version 3 the body is {"value":
  // ..., "base_version": 3}.
  if (base_version) body.set("base_version", *base_version);
  // A 409 carries the server's "current" as its conflict value.
  auto answer = co_await request(app, "PUT", std::string(kDataKeyPath) + key, std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  co_return Reply{answer.value().to_text()};
}

}  // namespace

void register_data_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::account_data_all>([app](commands::AppHandle) { return data_all(app); });
  registry.set<rows::account_data_get>([app](commands::AppHandle, std::string key) { return data_get(app, std::move(key)); });
  registry.set<rows::account_data_put>(
      [app](commands::AppHandle, std::string key, json::Value value, std::optional<std::int64_t> base_version) {
        return data_put(app, std::move(key), std::move(value), base_version);
      });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::account
