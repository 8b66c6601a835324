/*
 * Takes a forward from request to listed entry: it finds the device in the account's answer, binds
 * a loopback port, opens the first host link, and only then spawns the session task and fills the
 * table. Failures all return before the spawn, so a failed start leaves no task and no entry.
 * Status and counter are created here and shared with the task and the entry.
 */
#include "app/forward/start.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/request.hpp"
#include "app/forward/link.hpp"
#include "app/forward/session.hpp"
#include "app/forward/table.hpp"
#include "app/i18n/tr.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::forward {

namespace {

using commands::AccountError;
using core::json::Value;
using core::runtime::Task;

struct Device {
  std::string relay_id;
  std::string name;
};

// Entries without a string id are passed over, but the first one with the wanted id decides: if
// its relay_id is missing or empty the search ends with none, and a later duplicate is not tried.
// A missing name only gives an empty one.
std::optional<Device> find_device(const Value& answer, std::string_view device_id) {
  const Value* devices = answer.find("devices");
  if (!devices || !devices->is_array()) return std::nullopt;
  for (const Value& d : *devices->if_array()) {
    const Value* id = d.find("id");
    if (!id || !id->is_string() || *id->if_string() != device_id) continue;
    const Value* relay = d.find("relay_id");
    if (!relay || !relay->is_string() || relay->if_string()->empty()) return std::nullopt;
    const Value* name = d.find("name");
    return Device{*relay->if_string(), name && name->is_string() ? *name->if_string() : std::string()};
  }
  return std::nullopt;
}

AccountError failed(std::string text) { return AccountError::from_message(std::move(text)); }

}  // namespace

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Result<Value, AccountError>> forward_start(shell::AppHandle app, std::string device_id, std::string service,
                                                std::string label) {
  // 1. A guest does not connect out.
  if (app.states) {
    if (auto account = app.states->try_get<account::Account>()) {
      // The result is ok when connecting is allowed, so !refused is the refusing case.
      if (auto refused = account->refuse_guest_connect(); !refused) co_return kestrune::err(failed(refused.error()));
    }
  }
  // 2. A running forward is answered as it is.
  std::string key = forward_key(device_id, service);
  // The table lock is held only for this check, and the awaits below leave time for a second start
  // of the same key to pass it too; the put in step 9 therefore has to cope with an existing
  // entry.
  if (running(key)) co_return list();

  // 3. The device.
  auto asking = account::request(app, "GET", "/v1/devices");
  auto answer = co_await std::move(asking);
  if (!answer) co_return kestrune::err(std::move(answer).error());
  const auto device = find_device(answer.value(), device_id);
  // A device listed without a relay_id ends here too, with the same message as an unknown one.
  if (!device) co_return kestrune::err(failed(i18n::tr_owned(kNoDeviceKey)));

  // 4. The local port: the remembered one when it is free, else a new one, remembered.
  std::optional<boost::asio::ip::tcp::acceptor> listener;
  if (auto saved = saved_port(app, key)) {
    if (auto bound = listen_on_loopback(*saved)) listener.emplace(std::move(bound).value());
  }
  bool fresh = false;
  // Example: 50000 is remembered but taken, so listener is still empty; port 0 is bound, the
  // system picks, say, 50123, and that is remembered under the same key.
  if (!listener) {
    auto bound = listen_on_loopback(0);
    if (!bound) co_return kestrune::err(failed(std::string(kNoPortPrefix) + bound.error().message()));
    listener.emplace(std::move(bound).value());
    fresh = true;
  }
  boost::system::error_code ec;
  // After binding port 0 only the socket knows the real number, so the port is read back in both
  // cases.
  const auto local = listener->local_endpoint(ec);
  if (ec) co_return kestrune::err(failed(ec.message()));
  const std::uint16_t port = local.port();
  // Written before the link is opened, so a start that fails further down still leaves its port
  // for the next try.
  if (fresh) remember_port(app, key, port);

  // 5, 6. Status, counter and the first link.
  auto status = std::make_shared<ForwardStatus>(std::string(kStateConnecting));
  // open_link, the session task and the entry all get this same counter, which is how the list can
  // read the live count.
  auto connections = std::make_shared<ConnectionCounter>(0);
  auto opening = open_link(app, device->relay_id, connections);
  auto opened = co_await std::move(opening);
  if (!opened) co_return kestrune::err(failed(std::move(opened).error()));

  // 7. Not listed yet: no event.
  status->set(std::string(transport_state(opened.value().relayed)), std::nullopt);

  // 8. The session task.
  auto task = host::TaskHandle::spawn(
      core::runtime::executor(),
      session_task(std::move(*listener), app, device->relay_id, service, status, connections,
                   std::optional<ForwardLink>(std::move(opened.value().link))),
      "forward session");

  // 9. The entry; a start of the same forward that finished meanwhile is replaced.
  ForwardEntry entry;
  entry.device_id = device_id;
  entry.device_name = device->name;
  entry.service = service;
  // The list shows and sorts by this cut form, not by the label as passed in.
  entry.label = std::string(core::text::cut_scalars(label, kLabelScalars));
  entry.status = status;
  entry.connections = connections;
  // From here the entry owns the task: dropping the entry aborts it, and the task holds the
  // listener.
  entry.task = SessionTask(std::move(task));
  entry.port = port;
  // key is moved away here and must not be used below.
  put(std::move(key), std::move(entry));

  // 10 to 12.
  core::log::info(kLogTarget, kStartedLog, {{"port", port}});
  // Sent after the put, so a page that reacts by asking for the list finds the new entry.
  shell::emit_all(app, kChangedEvent, Value(nullptr));
  co_return list();
}

#pragma GCC diagnostic pop

// The handler keeps its own copy of app, so it does not depend on the caller's reference. A failed
// start passes its AccountError on unchanged; a successful one replies with the list as text.
void register_start_command(commands::Registry& registry, const shell::AppHandle& app) {
  namespace rows = commands::rows;
  registry.set<rows::forward_start>([app](auto /*application*/, std::string device_id, std::string service,
                                          std::string label) -> Task<commands::Answer<rows::forward_start>> {
    auto started = co_await forward_start(app, std::move(device_id), std::move(service), std::move(label));
    if (!started) co_return kestrune::err(std::move(started).error());
    co_return commands::Reply{started.value().to_text()};
  });
}

}  // namespace kestrune::app::forward
