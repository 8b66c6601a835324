/*
 * Turns one request to the account server into a JSON value or an ApiError. The call coroutine
 * takes the client from a slot, joins and checks the URL, sends the request, and passes the
 * answer's status and text to parse_answer. Failures before an answer arrives, such as an unusable
 * client, a bad URL or a failed send, become Transport; an answer outside 200 to 299 becomes
 * Status.
 */
#include "app/account/api/call.hpp"

#include "common/overloaded.hpp"
#include "kestrune-core/crypto/wipe_json.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account::api {

namespace json = core::json;

std::string error_text(const ApiError& error) {
  return std::visit(overloaded{[](const Transport& t) {
                                 return std::string(kUnreachablePrefix) + t.text + std::string(kUnreachableSuffix);
                               },
                               [](const Status& s) { return s.message; }},
                    error);
}

Result<json::Value, ApiError> parse_answer(std::uint16_t status, std::string_view text) {
  json::Value value;
  if (!core::text::trim(text).empty()) {
    auto parsed = json::Value::parse(text);
    // Text that is no JSON is kept as a string, so an answer of 502 with an HTML page still yields
    // a Status holding that page as its body. Having no "detail", it gets the message "The account
    // server answered 502."
    value = parsed.ok() ? std::move(parsed).value() : json::Value(std::string(text));
  }
  if (status >= 200 && status <= 299) return value;
  std::string message;
  const json::Value* detail = value.is_object() ? value.find("detail") : nullptr;
  if (detail && detail->is_string()) {
    // The text is copied because detail points into value, which is moved into the Status below.
    message = *detail->if_string();
  } else {
    message = std::string(kAnsweredPrefix) + std::to_string(status) + ".";
  }
  return kestrune::err(ApiError(Status{std::move(message), status, std::move(value)}));
}

// Strips every trailing slash but adds none: a base ending in "//" and the path "/v1" meet with
// one slash, while the path "v1" would run straight into the host.
std::string join_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

Result<std::string, std::string> request_url(std::string_view base, std::string_view path) {
  std::string url = join_url(base, path);
  // The base is checked apart from the joined text, since a base ending in "?x=" would still join
  // to a URL that parses, with the path lost in its query.
  if (!is_server_base(base) || !parse_url(url)) return kestrune::err(invalid_url_text(url));
  return url;
}

core::runtime::Task<Result<json::Value, ApiError>> call(ClientSlot& slot, std::string method, std::string base,
                                                       std::string path, std::optional<std::string> token,
                                                       std::optional<json::Value> body) {
  // This local shared pointer keeps the client alive across the await below. The slot is held by
  // reference and must outlive the task.
  auto client = slot.get();
  if (!client) co_return kestrune::err(ApiError(Transport{client.error()}));
  Request req;
  req.method = std::move(method);
  auto url = request_url(base, path);
  if (!url) co_return kestrune::err(ApiError(Transport{std::move(url).error()}));
  req.url = std::move(url).value();
  if (token) req.authorization = "Bearer " + *token;
  if (body) {
    req.content_type = std::string(kJsonContentType);
    req.body = body->to_text();
    // The value may hold a password; only the text goes on, and the client
    // wipes that once sent.
    core::crypto::wipe_texts(*body);
    body.reset();
  }
  auto sent = co_await client.value()->send(std::move(req));
  if (!sent) co_return kestrune::err(ApiError(Transport{std::move(sent).error()}));
  const auto& res = sent.value();
  co_return parse_answer(static_cast<std::uint16_t>(res.status), core::text::to_valid_utf8(res.body));
}

core::runtime::Task<Result<json::Value, ApiError>> call(std::string method, std::string base, std::string path,
                                                       std::optional<std::string> token,
                                                       std::optional<json::Value> body) {
  return call(process_client_slot(), std::move(method), std::move(base), std::move(path), std::move(token),
              std::move(body));
}

}  // namespace kestrune::app::account::api
