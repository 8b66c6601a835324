#include "app/controllers/controller_commands.hpp"

#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/state/app_state.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::controllers {

namespace {

namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;
using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Answer<rows::controllers>> controllers_list(HubSource source) {
  // The first call may wait for the pad thread, and the copy takes the
  // snapshot lock: both on the blocking pool, never on a worker.
  auto work = [source = std::move(source)]() -> std::string {
    try {
      return list_json(list(source())).to_text();
    } catch (const std::exception& e) {
      core::log::warn(kTarget, "controllers: listing failed", {{"error", e.what()}});
      return "[]";
    }
  };
  std::string text = co_await core::runtime::run_blocking(std::move(work));
  co_return Reply{std::move(text)};
}

#pragma GCC diagnostic pop

template <class R>
Task<Answer<R>> answer_null() {
  co_return Reply::null();
}

Task<Answer<rows::list_input_devices>> empty_device_list() {
  co_return Reply{"[]"};
}

}  // namespace

std::uint8_t rumble_level_of_text(std::string_view text) {
  if (text == "off") return 0;
  if (text == "weak") return 1;
  if (text == "strong") return 3;
  return 2;
}

void register_controller_commands(commands::Registry& registry, HubSource source) {
  registry.set<rows::controllers>([source] { return controllers_list(source); });

  registry.set<rows::set_controller_order>([](StatePtr st, std::vector<std::string> order) {
    // Kept as given, duplicates and unknown uuids too: the routing reads it live.
    if (st && st->controller_order) st->controller_order->set(std::move(order));
    return answer_null<rows::set_controller_order>();
  });

  registry.set<rows::set_controller_emulation>([](StatePtr st, std::map<std::string, std::string> map) {
    if (st && st->controller_emulation) st->controller_emulation->set(std::move(map));
    return answer_null<rows::set_controller_emulation>();
  });

  registry.set<rows::set_controller_rumble>([](std::map<std::string, std::string> map) {
    std::map<std::string, std::uint8_t> levels;
    for (const auto& [uuid, text] : map) levels.emplace(uuid, rumble_level_of_text(text));
    set_rumble_map(std::move(levels));
    return answer_null<rows::set_controller_rumble>();
  });

  registry.set<rows::set_disabled_controllers>([](std::vector<std::string> uuids) {
    set_disabled(std::set<std::string>(uuids.begin(), uuids.end()));
    return answer_null<rows::set_disabled_controllers>();
  });

  registry.set<rows::test_controller_rumble>([source](std::string uuid) {
    // Answered at once: starting the hub may take seconds and a full rumble
    // queue blocks, so both happen on the pool while the page goes on.
    core::runtime::spawn_blocking([source, uuid = std::move(uuid)] { test_rumble(source(), uuid); });
    return answer_null<rows::test_controller_rumble>();
  });

  registry.set<rows::set_controller_lock>([](std::string uuid, std::uint64_t play_id, bool locked) {
    // Neither the session nor the pad is checked: a lock may wait for either.
    if (locked) {
      lock_controller(uuid, play_id);
    } else {
      unlock_controller(uuid, play_id);
    }
    return answer_null<rows::set_controller_lock>();
  });

  registry.set<rows::set_kbm_lock>([](std::string dev_key, std::uint64_t play_id, bool locked) {
    // Recorded in the device table; keyboard and mouse routing does not read it.
    if (locked) {
      lock_kbm_device(dev_key, play_id);
    } else {
      unlock_kbm_device(dev_key, play_id);
    }
    return answer_null<rows::set_kbm_lock>();
  });

  registry.set<rows::list_input_devices>([] {
    // No keyboard or mouse devices are enumerated.
    return empty_device_list();
  });
}

}  // namespace kestrune::app::controllers
