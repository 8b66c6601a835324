/*
 * Carries out the pages' device commands as requests to the account server. Ids from a page are
 * checked and turned into a path first, and a bad id is refused without a request. The two lists
 * share one coroutine, which also feeds the host key cache, and the changes answer with the
 * server's device record. Renaming this very device also updates the local account state.
 */
#include "app/account/device_commands.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/request.hpp"
#include "app/host_keys/device_key_cache.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account {

namespace json = core::json;
namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;

namespace {

constexpr std::size_t kLongestDeviceId = 64;
constexpr std::uint16_t kNotFound = 404;

// The fallback covers both an answer that is not an object and one that lacks the key, so callers
// need no check of their own.
json::Value member_or(const json::Value& answer, std::string_view key, json::Value fallback) {
  const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
  return v ? *v : std::move(fallback);
}

// The id is the page's: checked before it becomes part of a path.
std::optional<std::string> device_path(std::string_view id) {
  // An id such as "a/b" fails here because of the slash, so it cannot change which path the
  // request reaches.
  if (!is_account_device_id(id)) return std::nullopt;
  return std::string(kAccountDevicesPath) + "/" + std::string(id);
}

// R only selects the command's answer type; the path and the 404 rule come from the arguments.
// With missing_is_empty set, a 404 becomes an empty list.
template <class R>
core::runtime::Task<Answer<R>> list_answer(shell::AppHandle app, std::string path, bool missing_is_empty) {
  auto r = co_await request(app, "GET", std::move(path));
  if (!r) {
    if (missing_is_empty && r.error().status == kNotFound) co_return Reply::of(json::Value::array());
    co_return kestrune::err(std::move(r).error());
  }
  json::Value devices = member_or(r.value(), "devices", json::Value::array());
  // This has to run before the return, which moves the list away.
  host_keys::remember(devices);
  co_return Reply::of(std::move(devices));
}

core::runtime::Task<Answer<rows::account_remove_device>> remove_answer(shell::AppHandle app, std::string id) {
  auto path = device_path(id);
  if (!path) co_return kestrune::err(AccountError::from_message(std::string(kBadDeviceIdText)));
  auto r = co_await request(app, "DELETE", std::move(*path));
  if (!r) co_return kestrune::err(std::move(r).error());
  co_return Reply::null();
}

core::runtime::Task<Answer<rows::account_rename_device>> rename_answer(shell::AppHandle app, std::string id,
                                                                       std::string name) {
  auto path = device_path(id);
  if (!path) co_return kestrune::err(AccountError::from_message(std::string(kBadDeviceIdText)));
  json::Value body = json::Value::object();
  // A name that trims to nothing still goes: the server decides.
  body.set("name", std::string(core::text::trim(name)));
  // Read before the request goes out. If the user changes a permission while it is pending, the
  // count moves on, say from 2 to 3, and the record that comes back no longer decides the
  // permissions here.
  const std::uint64_t consent_as_of = state(app).consent_changes();
  auto r = co_await request(app, "PATCH", std::move(*path), std::move(body));
  if (!r) co_return kestrune::err(std::move(r).error());
  json::Value device = member_or(r.value(), "device", json::Value());
  const json::Value* current = device.is_object() ? device.find("current") : nullptr;
  // Only a record marked as current describes this device. Applying another device's record would
  // put that device's id, permissions and name into the local state.
  if (current && current->is_bool() && *current->if_bool()) state(app).apply_device_record(app, device, consent_as_of);
  co_return Reply::of(std::move(device));
}

// The record goes back to the page as it is; this path does not apply it to the local permissions.
core::runtime::Task<Answer<rows::account_kvm_allow_agent>> allow_agent_answer(shell::AppHandle app, std::string id,
                                                                              bool allow) {
  auto path = device_path(id);
  if (!path) co_return kestrune::err(AccountError::from_message(std::string(kBadDeviceIdText)));
  json::Value body = json::Value::object();
  body.set("allow_agent", allow);
  auto r = co_await request(app, "PATCH", std::move(*path), std::move(body));
  if (!r) co_return kestrune::err(std::move(r).error());
  co_return Reply::of(member_or(r.value(), "device", json::Value()));
}

}  // namespace

bool is_account_device_id(std::string_view id) {
  // Plain ASCII ranges keep the result independent of the locale, and bytes of non-ASCII letters
  // are refused. An id of 64 characters passes and one of 65 does not.
  return !id.empty() && id.size() <= kLongestDeviceId && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
         });
}

// The two lists differ in how they treat a 404: for the account's own devices it is an error, for
// the shared ones an empty list.
void register_device_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::account_devices>([app](commands::AppHandle) {
    return list_answer<rows::account_devices>(app, std::string(kAccountDevicesPath), false);
  });
  registry.set<rows::account_shared_devices>([app](commands::AppHandle) {
    return list_answer<rows::account_shared_devices>(app, std::string(kAccountSharedDevicesPath), true);
  });
  registry.set<rows::account_remove_device>(
      [app](commands::AppHandle, std::string id) { return remove_answer(app, std::move(id)); });
  registry.set<rows::account_rename_device>([app](commands::AppHandle, std::string id, std::string name) {
    return rename_answer(app, std::move(id), std::move(name));
  });
  registry.set<rows::account_kvm_allow_agent>(
      [app](commands::AppHandle, std::string id, bool allow) { return allow_agent_answer(app, std::move(id), allow); });
}

}  // namespace kestrune::app::account
