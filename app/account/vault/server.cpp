/*
 * Sends the vault's requests to the account server and turns the two statuses that are ordinary
 * outcomes here, 403 and 404, into plain values; other errors go on to the caller. A version read
 * with get_record can be given back to put_record as the base version, which ties the write to the
 * copy it was made from.
 */
#include "app/account/vault/server.hpp"

#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::app::account::vault {

namespace json = core::json;

namespace {
constexpr std::uint16_t kForbidden = 403;
constexpr std::uint16_t kNotFound = 404;
}  // namespace

VaultRecord read_record_answer(const json::Value& answer) {
  VaultRecord r;
  if (const json::Value* v = answer.find("value")) r.value = *v;
  if (const json::Value* v = answer.find("version")) {
    // A fraction is no version.
    const json::Number* n = v->if_number();
    // A version that is missing, not a number, fractional (1.5) or outside the signed 64-bit range
    // ends as 0.
    if (n && n->form != json::Number::Form::Float) r.version = v->as_i64().value_or(0);
  }
  return r;
}

core::runtime::Task<Result<bool, AccountError>> check_password(shell::AppHandle app, std::string password) {
  json::Value body = json::Value::object();
  body.set("password", std::move(password));
  // A moved-from short string may still hold its characters, so the parameter is wiped before the
  // wait and not after it.
  core::crypto::wipe_text(password);
  auto answer = co_await request(app, "POST", std::string(kPasswordCheckPath), std::move(body));
  if (answer) co_return true;
  if (answer.error().status == kForbidden) co_return false;
  co_return kestrune::err(std::move(answer).error());
}

core::runtime::Task<Result<std::optional<VaultRecord>, AccountError>> get_record(shell::AppHandle app,
                                                                                  std::string name) {
  auto answer = co_await request(app, "GET", std::string(kDataPath) + name);
  if (!answer) {
    // Success holding no record, which callers must tell apart from an error.
    if (answer.error().status == kNotFound) co_return std::optional<VaultRecord>();
    co_return kestrune::err(std::move(answer).error());
  }
  co_return std::optional<VaultRecord>(read_record_answer(answer.value()));
}

core::runtime::Task<Result<void, AccountError>> put_record(shell::AppHandle app, std::string name, json::Value value,
                                                           std::optional<std::int64_t> base_version) {
  json::Value body = json::Value::object();
  body.set("value", std::move(value));
  // Without a base version the key is left out altogether, not sent as null or 0.
  if (base_version) body.set("base_version", *base_version);
  auto answer = co_await request(app, "PUT", std::string(kDataPath) + name, std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  co_return Result<void, AccountError>{};
}

}  // namespace kestrune::app::account::vault
