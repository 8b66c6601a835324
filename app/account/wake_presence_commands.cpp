/*
 * Answers two page commands through the account server: waking a device, and asking which of the
 * given ids are online. For a wake the server is asked first, and its answer supplies the MACs and
 * broadcasts with which this machine sends magic packets of its own; the reply joins the server's
 * helpers value with the local count. A failed local send is only logged, while a failed server
 * request ends the command with its error.
 */
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "app/account/presence_commands.hpp"
#include "app/account/request.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account {

namespace json = core::json;
namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr std::string_view kTarget = "kestrune_app::account";
constexpr std::string_view kLocalSendFailedLog = "wake: this machine could not send the magic packet";

core::runtime::Task<Answer<rows::account_wake_device>> wake_device(shell::AppHandle app, wake::SendDeps send,
                                                                   std::string id) {
  auto answer = co_await request(app, "POST", "/v1/devices/" + wake_id_path(id) + "/wake");
  if (!answer) co_return kestrune::err(std::move(answer).error());
  const json::Value& body = answer.value();
  std::vector<wake::Mac> macs = wake::read_macs(body.find("macs"));
  std::uint64_t sent = 0;
  // With no MACs in the answer the pool is not used and `sent` stays 0.
  if (!macs.empty()) {
    // The blocking pool's answer must be default-constructible.
    struct Outcome {
      std::size_t sent = 0;
      std::optional<std::string> error;
    };
    // Sending can block, so it runs on the blocking pool while this coroutine is suspended. The
    // lambda captures by value and holds no reference to the coroutine's locals.
    auto work = [macs = std::move(macs), broadcasts = wake::read_broadcasts(body.find("broadcasts")),
                 send = std::move(send)]() -> Outcome {
      try {
        auto r = wake::send_magic_packets(macs, broadcasts, send);
        if (!r) return Outcome{0, r.error()};
        return Outcome{r.value(), std::nullopt};
      } catch (const std::exception& e) {
        // An exception becomes the same Outcome as a returned error, so both end in the one log
        // line below and a reply with `sent` 0.
        return Outcome{0, std::string(e.what())};
      }
    };
    Outcome outcome = co_await core::runtime::run_blocking(std::move(work));
    sent = outcome.sent;
    if (outcome.error) core::log::info(kTarget, kLocalSendFailedLog, {{"error", *outcome.error}});
  }
  json::Value reply = json::Value::object();
  // The helpers value is passed on as the server gave it, or as 0 when it is missing.
  const json::Value* helpers = body.is_object() ? body.find("helpers") : nullptr;
  reply.set("helpers", helpers ? *helpers : json::Value(std::int64_t{0}));
  reply.set("sent", sent);
  co_return Reply{reply.to_text()};
}

core::runtime::Task<Answer<rows::account_presence>> presence(shell::AppHandle app, commands::Strings ids) {
  // Nothing to ask about: no call, so no sign-in is needed either.
  if (ids.empty()) co_return Reply{"[]"};
  json::Value list = json::Value::array();
  for (auto& id : ids) list.push_back(std::move(id));
  json::Value body = json::Value::object();
  body.set("ids", std::move(list));
  auto answer = co_await request(app, "POST", "/v1/presence", std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  // An answer that is no object or has no "online" counts as nobody online; otherwise its JSON is
  // passed on unchanged.
  const json::Value* online = answer.value().is_object() ? answer.value().find("online") : nullptr;
  co_return Reply{online ? online->to_text() : "[]"};
}

}  // namespace

// Keeps hex digits and hyphens only, so an id cannot add a path segment or a query to the request:
// "12/ab?x" becomes "12ab". The cast is needed because isxdigit is undefined for negative char
// values.
std::string wake_id_path(std::string_view id) {
  std::string out;
  for (char c : id)
    if (std::isxdigit(static_cast<unsigned char>(c)) || c == '-') out.push_back(c);
  return out;
}

void register_wake_presence_commands(commands::Registry& registry, const shell::AppHandle& app, wake::SendDeps send) {
  registry.set<rows::account_wake_device>(
      [app, send](commands::AppHandle, std::string id) { return wake_device(app, send, std::move(id)); });
  registry.set<rows::account_presence>(
      [app](commands::AppHandle, commands::Strings ids) { return presence(app, std::move(ids)); });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::account
