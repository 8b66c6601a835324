// The game controller commands and the device locks as the page calls them,
// through a dispatcher, over a pad thread of scripted pads (and, for the
// list, SDL's own virtual joysticks and a uinput pad where one can be made).

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/controllers/controller_commands.hpp"
#include "app/play/session_input.hpp"
#include "app/state/app_state.hpp"
#include "app/tests/support/dispatch.hpp"
#include "common/testing/evdev_client.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/pad_bus.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/gamepads.hpp"
#include "support/env.hpp"

namespace kestrune::app::controllers {
namespace {

using namespace std::chrono_literals;
namespace wire = core::service::wire;
using platform::sim::SimGamepads;
using platform::sim::SimPad;
using platform::sim::SimRumble;

// Builds the 16-byte id with vendor and product low byte first, so 0x045E is stored as 5E 04. The
// lists are sorted by the text of this id, so these bytes also decide a pad's place; tail tells
// two pads of one model apart.
SimPad padcmd_pad(std::uint16_t vendor, std::uint16_t product, std::string name, std::uint8_t tail) {
  SimPad p;
  p.guid[0] = 0x03;
  p.guid[4] = static_cast<std::uint8_t>(vendor & 0xFF);
  p.guid[5] = static_cast<std::uint8_t>(vendor >> 8);
  p.guid[8] = static_cast<std::uint8_t>(product & 0xFF);
  p.guid[9] = static_cast<std::uint8_t>(product >> 8);
  p.guid[15] = tail;
  p.name = std::move(name);
  return p;
}

// Waits (bounded) until `pred` holds.
template <class Pred>
bool padcmd_until(Pred pred, std::chrono::milliseconds limit = 3s) {
  // A steady clock, so a change of the system time cannot shorten or stretch the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the limit: on a slow machine the condition may have come true during the
  // final sleep.
  return pred();
}

// A dispatcher over these commands, a state of its own and a pad thread of
// scripted pads that the commands reach through their hub source.
class PadCommands : public ::testing::Test {
 protected:
  // The rumble map and the disabled set belong to the whole process, so they are emptied here in
  // case another test left something in them.
  void SetUp() override {
    set_rumble_map({});
    set_disabled({});
    st = state::AppState::create(testing::env_of({{"KESTRUNE_HOME", testing::test_dir().string()}}));
    auto registry = std::make_shared<commands::Registry>();
    // The source reads the fixture's members when it is called, so a test can take the hub away or
    // make the source throw after the commands are registered.
    register_controller_commands(*registry, [this]() -> const ControllerHub* {
      if (source_throws) throw std::runtime_error("snapshot copy failed");
      return use_hub && hub ? &*hub : nullptr;
    });
    dispatcher.emplace(registry, core::runtime::executor(runtime), &runtime);
  }
  void TearDown() override {
    // First of all, so that commands are stopped before the hub they read is taken away.
    runtime.shutdown();
    set_rumble_map({});
    set_disabled({});
    // The pad thread reads the process-wide tables: let it end first.
    if (!hub) return;
    // Keeps the shared part alive past the hub, as the end of the pad thread is reported there and
    // could not be read otherwise.
    auto shared = hub->shared;
    hub.reset();
    EXPECT_TRUE(padcmd_until([&] {
      // The flag is read under the same mutex that guards the subscribers; reading it without the
      // lock could race with the pad thread.
      std::scoped_lock hold(shared->subscribers_mu);
      return shared->ended;
    }, 5s));
  }

  // Waits up to ten seconds and then gives a failed reply, so a command that hangs shows as a
  // wrong answer. Both a refusal and a timeout have ok false; just the text tells them apart.
  app::testing::CommandReply call(const std::string& command, const std::string& args = "{}") {
    auto reply = app::testing::dispatch_command(*dispatcher, command, args, st);
    return app::testing::reply_within(reply, 10s).value_or(app::testing::CommandReply{false, "unanswered"});
  }
  // Asks for a rumble test (answered at once, carried out on the pad thread)
  // and answers the rumbles the pads got from it: waits for `expect` of them,
  // or, for none, a while longer than the pad thread ever takes here.
  std::vector<SimRumble> rumble_test(const std::string& uuid, std::size_t expect) {
    // The recorded list keeps growing through a test, so its length is noted before the request
    // and what came earlier is left out of the answer.
    const auto before = pads->rumbles().size();
    EXPECT_EQ(call("test_controller_rumble", R"({"uuid":")" + uuid + R"("})").json, "null");
    if (expect == 0) {
      std::this_thread::sleep_for(250ms);
    } else {
      // Waits for at least the expected number but returns everything recorded since, so a rumble
      // too many that has already arrived still shows in the size.
      EXPECT_TRUE(padcmd_until([&] { return pads->rumbles().size() >= before + expect; }));
    }
    const auto all = pads->rumbles();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  std::shared_ptr<SimGamepads> pads = std::make_shared<SimGamepads>();
  // Optional because the hub may fail to start, which tests check first, and because TearDown has
  // to destroy it ahead of the other members.
  std::optional<ControllerHub> hub = create_hub(pads);
  bool use_hub = true;
  std::atomic<bool> source_throws{false};
  std::shared_ptr<state::AppState> st;
  core::runtime::Runtime runtime{2, 2};
  std::optional<commands::Dispatcher> dispatcher;
};

// Covers order, kinds and battery limits in one list. Both ids start with the same four bytes,
// then 5E for the first pad and 4C for the second, so the second one plugged in is listed first.
TEST_F(PadCommands, ListsThePadsInTheServicesOrderWithKindsAndBattery) {
  ASSERT_TRUE(hub);
  EXPECT_EQ(call("controllers").json, "[]");
  // Plugged out of uuid order: the list follows the service's order.
  SimPad xbox = padcmd_pad(0x045E, 0x028E, "Pad X", 2);
  // Out of range on purpose: the list has to show 100.
  xbox.battery = 130;
  SimPad ds4 = padcmd_pad(0x054C, 0x05C4, "Pad S", 1);
  ds4.battery = -1;  // none reported
  pads->plug(xbox);
  pads->plug(ds4);
  // Plugging in is noticed by the pad thread a little later, so the test waits for the hub's copy
  // to hold both pads before it asks for the list.
  ASSERT_TRUE(padcmd_until([&] { return snapshot(*hub).size() == 2; }));
  const std::string ux = uuid_text(xbox.guid), us = uuid_text(ds4.guid);
  // Guards the test itself: if the ids sorted the other way round, the expected text below would
  // have the wrong order.
  ASSERT_LT(us, ux);
  const std::string want = R"([{"index":0,"uuid":")" + us +
                           R"(","name":"Pad S","kind":"Ds4","label":"DualShock 4","connected":true,"battery":null},)"
                           R"({"index":1,"uuid":")" + ux +
                           R"(","name":"Pad X","kind":"Xbox","label":"Xbox","connected":true,"battery":100}])";
  const auto got = call("controllers");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, want);
  // A disabled pad is still listed.
  EXPECT_EQ(call("set_disabled_controllers", R"({"uuids":[")" + ux + R"("]})").json, "null");
  // Disabling stops what a pad sends and its rumble, but the page still needs the row in order to
  // enable it again.
  EXPECT_EQ(call("controllers").json, want);
}

TEST_F(PadCommands, WithoutAServiceAnEmptyListAndARumbleTestThatDoesNothing) {
  ASSERT_TRUE(hub);
  pads->plug(padcmd_pad(0x045E, 0x028E, "idle", 1));
  ASSERT_TRUE(padcmd_until([&] { return snapshot(*hub).size() == 1; }));
  // From here on the source answers null, as when no service runs, although a pad is plugged in
  // and would rumble if the request reached it.
  use_hub = false;
  for (int i = 0; i < 2; ++i) {
    const auto listed = call("controllers");
    EXPECT_TRUE(listed.ok);
    EXPECT_EQ(listed.json, "[]");
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("test_controller_rumble", R"({"uuid":"x"})").json, "null");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The command answers before a rumble is carried out, so the test waits a little before it
  // concludes that none came.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(pads->rumbles().empty());
  // A list copy that fails is an empty list too, not an error.
  use_hub = true;
  // Now the source throws. The page gets the same empty list as without a service, with ok still
  // true.
  source_throws = true;
  const auto failed = call("controllers");
  EXPECT_TRUE(failed.ok);
  EXPECT_EQ(failed.json, "[]");
}

// The levels are thirds of the full strength. A 255 request is 255 x 256 = 65,280 at strong, two
// thirds of that, 43,520, by default, and one third, 21,760, at weak.
TEST_F(PadCommands, RumbleLevelTextsAndWhatA255TestGivesThePad) {
  ASSERT_TRUE(hub);
  SimPad first = padcmd_pad(0x045E, 0x028E, "first", 1);
  SimPad second = padcmd_pad(0x054C, 0x0CE6, "second", 2);
  // With the default first byte the next difference would be 4C against 5E, and this pad would
  // come first. The unknown-id check below relies on the order set here.
  second.guid[0] = 0x05;  // sorts after the first
  const auto id1 = pads->plug(first);
  const auto id2 = pads->plug(second);
  ASSERT_TRUE(padcmd_until([&] { return snapshot(*hub).size() == 2; }));
  const std::string u1 = uuid_text(first.guid), u2 = uuid_text(second.guid);

  struct Case {
    const char* what;
    std::optional<std::string> text;  // absent: no entry for the pad
    std::uint16_t motor;              // both motors of a 255/255 request
  };
  const std::vector<Case> cases = {
      {"off: still", "off", 0},      {"weak", "weak", 21760},    {"strong", "strong", 65280},
      {"OFF", "OFF", 43520},         {"Off", "Off", 43520},      {"empty", "", 43520},
      {"other text", "medium", 43520}, {"absent", std::nullopt, 43520},
  };
  for (const auto& c : cases) {
    // A case without a text sends an empty map. As each call replaces the whole map, that also
    // clears the entry of the case before.
    const std::string map = c.text ? R"({"map":{")" + u1 + R"(":")" + *c.text + R"("}})" : R"({"map":{}})";
    ASSERT_EQ(call("set_controller_rumble", map).json, "null") << c.what;
    // One rumble is expected even for off: the request still reaches the pad, with both motors at
    // 0.
    const auto got = rumble_test(u1, 1);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0], (SimRumble{id1, c.motor, c.motor, 500})) << c.what;
  }
  // Another pad's entry leaves this one at the default.
  ASSERT_EQ(call("set_controller_rumble", R"({"map":{")" + u2 + R"(":"off"}})").json, "null");
  EXPECT_EQ(rumble_test(u1, 1), (std::vector<SimRumble>{{id1, 43520, 43520, 500}}));
  // The map still holds off for the second pad, so it gets a request of strength 0 while the first
  // had the default.
  EXPECT_EQ(rumble_test(u2, 1), (std::vector<SimRumble>{{id2, 0, 0, 500}}));
  // An unknown uuid: the pad whose uuid sorts first.
  ASSERT_EQ(call("set_controller_rumble", R"({"map":{}})").json, "null");
  // An id that matches no pad is not an error; the test rumble goes to the first pad in the sorted
  // order.
  EXPECT_EQ(rumble_test("ffffffffffffffffffffffffffffffff", 1), (std::vector<SimRumble>{{id1, 43520, 43520, 500}}));
  // Disabled: still. Duplicates collapse; [] enables it again.
  ASSERT_EQ(call("set_disabled_controllers", R"({"uuids":[")" + u2 + R"(",")" + u2 + R"("]})").json, "null");
  // Unlike off, which sends a rumble of strength 0, a disabled pad gets no request at all.
  EXPECT_TRUE(rumble_test(u2, 0).empty());
  EXPECT_EQ(rumble_test(u1, 1).size(), 1u);
  ASSERT_EQ(call("set_disabled_controllers", R"({"uuids":[]})").json, "null");
  // Enabled again with an empty map, the second pad is back at the default strength.
  EXPECT_EQ(rumble_test(u2, 1), (std::vector<SimRumble>{{id2, 43520, 43520, 500}}));
}

TEST_F(PadCommands, LevelTextTable) {
  const std::vector<std::pair<std::string, int>> cases = {{"off", 0},     {"weak", 1}, {"strong", 3}, {"OFF", 2},
                                                          {"Off", 2},     {"", 2},     {"Strong", 2}, {"off ", 2},
                                                          {"normal", 2}};
  // The match is exact, with no trimming and no change of case: "off " with a space and OFF both
  // give 2, the default, and so does an empty text.
  for (const auto& [text, level] : cases) EXPECT_EQ(rumble_level_of_text(text), level) << "'" << text << "'";
}

// First shows that a good call replaces the stored value as a whole, then that a bad one leaves
// everything as it was.
TEST_F(PadCommands, OrderAndEmulationReplaceTheirCellsWholeAndBadArgumentsChangeNothing) {
  EXPECT_EQ(call("set_controller_order", R"({"order":["b","a","b","nobody"]})").json, "null");
  // Stored as sent: the repeated b and the id that belongs to no pad are both kept, in order.
  EXPECT_EQ(st->controller_order->get(), (std::vector<std::string>{"b", "a", "b", "nobody"}));
  EXPECT_EQ(call("set_controller_emulation", R"({"map":{"a":"xbox","b":"auto"}})").json, "null");
  EXPECT_EQ(st->controller_emulation->get(), (std::map<std::string, std::string>{{"a", "xbox"}, {"b", "auto"}}));
  EXPECT_EQ(call("set_controller_emulation", R"({"map":{"c":"ds4"}})").json, "null");
  // The entries a and b from the call before are gone, so a new map is not merged into the old
  // one.
  EXPECT_EQ(st->controller_emulation->get(), (std::map<std::string, std::string>{{"c", "ds4"}}));

  struct Bad {
    const char* command;
    const char* args;
  };
  // Holds a missing field, wrong element types, wrong containers, and play ids that are negative,
  // fractional or written as text. Each must be refused as a whole.
  const std::vector<Bad> bad = {
      {"set_controller_order", R"({})"},
      {"set_controller_order", R"({"order":[1]})"},
      {"set_controller_order", R"({"order":"a"})"},
      {"set_controller_emulation", R"({"map":{"a":1}})"},
      {"set_controller_emulation", R"({"map":["a"]})"},
      {"set_controller_rumble", R"({"map":{"c":null}})"},
      {"set_disabled_controllers", R"({"uuids":[null]})"},
      {"test_controller_rumble", R"({"uuid":5})"},
      {"set_controller_lock", R"({"uuid":"p","playId":-1,"locked":true})"},
      {"set_controller_lock", R"({"uuid":"p","playId":1.5,"locked":true})"},
      {"set_controller_lock", R"({"uuid":"p","playId":"1","locked":true})"},
      {"set_controller_lock", R"({"uuid":"p","playId":1})"},
      {"set_kbm_lock", R"({"devKey":"k","playId":1,"locked":"yes"})"},
  };
  // Written straight into the tables, so there is something to lose if a refused command still
  // replaced its value.
  set_rumble_map({{"c", 3}});
  set_disabled({"d"});
  for (const auto& b : bad) {
    const auto got = call(b.command, b.args);
    EXPECT_FALSE(got.ok) << b.command << " " << b.args;
    // A timeout also comes back with ok false, so this line makes sure that the command really
    // answered with a refusal.
    EXPECT_NE(got.json, "unanswered") << b.command;
  }
  EXPECT_EQ(st->controller_order->get(), (std::vector<std::string>{"b", "a", "b", "nobody"}));
  EXPECT_EQ(st->controller_emulation->get(), (std::map<std::string, std::string>{{"c", "ds4"}}));
  EXPECT_EQ(rumble_level("c"), 3);
  EXPECT_TRUE(is_disabled("d"));
  // The refused calls named the pad p and the device k, and neither may have gained an owner.
  EXPECT_FALSE(controller_lock_owner("p"));
  EXPECT_FALSE(kbm_device_lock_owner("k"));
  EXPECT_TRUE(pads->rumbles().empty());
  // [] empties the order.
  EXPECT_EQ(call("set_controller_order", R"({"order":[]})").json, "null");
  EXPECT_TRUE(st->controller_order->get().empty());
}

// Locking takes over from whoever holds the lock, without asking, while unlocking works just for
// the holder. The steps build on one another, so their order must be kept.
TEST_F(PadCommands, LocksMoveOnLockAndGoOnlyByTheHolder) {
  struct Step {
    const char* what;
    const char* command;
    std::string args;
    std::optional<std::uint64_t> pad, dev;
  };
  // Both texts are left open after playId; each step adds the id, the flag and the closing brace.
  const std::string lk = R"({"uuid":"padcmd-lock","playId":)";
  const std::string dk = R"({"devKey":"padcmd-kbd","playId":)";
  // The largest 64-bit id, 18446744073709551615, is used because a number read as a double would
  // be rounded and the stored owner would then differ.
  const std::vector<Step> steps = {
      {"unlock without a lock", "set_controller_lock", lk + R"(3,"locked":false})", std::nullopt, std::nullopt},
      {"3 locks", "set_controller_lock", lk + R"(3,"locked":true})", 3, std::nullopt},
      {"4 takes it over", "set_controller_lock", lk + R"(4,"locked":true})", 4, std::nullopt},
      {"3 unlocks: not the holder", "set_controller_lock", lk + R"(3,"locked":false})", 4, std::nullopt},
      {"a session that runs nowhere", "set_controller_lock", lk + R"(18446744073709551615,"locked":true})",
       18446744073709551615ull, std::nullopt},
      {"device locked by 7", "set_kbm_lock", dk + R"(7,"locked":true})", 18446744073709551615ull, 7},
      {"device unlock by 8: kept", "set_kbm_lock", dk + R"(8,"locked":false})", 18446744073709551615ull, 7},
      {"device unlock by 7", "set_kbm_lock", dk + R"(7,"locked":false})", 18446744073709551615ull, std::nullopt},
      {"holder unlocks", "set_controller_lock", lk + R"(18446744073709551615,"locked":false})", std::nullopt,
       std::nullopt},
  };
  for (const auto& s : steps) {
    const auto got = call(s.command, s.args);
    EXPECT_TRUE(got.ok) << s.what;
    EXPECT_EQ(got.json, "null") << s.what;
    // Both tables are checked after each step, so a pad command that touched the device locks, or
    // the other way round, would be caught.
    EXPECT_EQ(controller_lock_owner("padcmd-lock"), s.pad) << s.what;
    EXPECT_EQ(kbm_device_lock_owner("padcmd-kbd"), s.dev) << s.what;
  }
  // The holder's stop frees both tables (the stop itself is proved with the play session).
  call("set_controller_lock", lk + R"(5,"locked":true})");
  call("set_kbm_lock", dk + R"(5,"locked":true})");
  // One call frees what session 5 holds in both tables, the pad and the device.
  release_locks(5);
  EXPECT_FALSE(controller_lock_owner("padcmd-lock"));
  EXPECT_FALSE(kbm_device_lock_owner("padcmd-kbd"));
}

TEST_F(PadCommands, NoInputDevicesAreListedWhateverIsAttached) {
  ASSERT_TRUE(hub);
  pads->plug(padcmd_pad(0x045E, 0x028E, "pad", 1));
  ASSERT_TRUE(padcmd_until([&] { return snapshot(*hub).size() == 1; }));
  // Even a device that is locked by name does not appear in the list, which stays empty.
  call("set_kbm_lock", R"({"devKey":"kbd","playId":1,"locked":true})");
  for (int i = 0; i < 2; ++i) {
    const auto got = call("list_input_devices");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.json, "[]");
  }
  // SetUp clears the rumble map and the disabled set but not the locks, so the test gives this one
  // back itself.
  call("set_kbm_lock", R"({"devKey":"kbd","playId":1,"locked":false})");
}

// --- routing over two running session workers ---

struct PadCmdSession {
  // Shared with the worker, which runs until stop() sets it to false.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  // The worker gets the sending end and the test keeps the receiving one, so what the worker would
  // send to a host can be read here.
  std::pair<core::runtime::Sender<wire::InputEvent>, core::runtime::Receiver<wire::InputEvent>> input =
      core::runtime::make_channel<wire::InputEvent>(256);
  std::pair<core::runtime::Sender<play::hold::RumbleEntry>, core::runtime::Receiver<play::hold::RumbleEntry>> rumble =
      core::runtime::make_channel<play::hold::RumbleEntry>(64);
  // Stands still unless the test moves it, so the worker's timed refresh happens when a test wants
  // it.
  platform::sim::ManualClock clock;
  std::thread worker;

  // The worker gets plain pointers to the hub and to this object's clock, so both must stay in
  // place until stop() has returned.
  void start(const ControllerHub& hub, const state::AppState& st, std::uint64_t id) {
    play::SessionInputContext ctx;
    ctx.running = running;
    ctx.controller_order = st.controller_order;
    ctx.emulation = st.controller_emulation;
    ctx.pane_count = st.pane_count;
    ctx.active_session = st.active_play_session;
    ctx.input_queue = input.first;
    // Moved out of the pair, so a session object can be started once and not again.
    ctx.rumble_queue = std::move(rumble.second);
    ctx.session_id = id;
    ctx.hub = &hub;
    ctx.clock = &clock;
    worker = std::thread([ctx = std::move(ctx)]() mutable { play::session_input_task(std::move(ctx)); });
  }
  // Sets the flag before joining, as the join would otherwise wait for a worker that has no reason
  // to end. It must run before the object is destroyed: a thread still joinable at that point ends
  // the process.
  void stop() {
    running->store(false);
    if (worker.joinable()) worker.join();
  }
  // The states this session sent within `within`.
  std::vector<wire::GamepadState> sent(std::chrono::milliseconds within) {
    // The condition is false whatever was sent, so this listens for the whole time and also serves
    // to empty the queue.
    return sent_until([](const auto&) { return false; }, within);
  }
  // The states this session sent until `done` holds for them, or `limit` passed.
  template <class Done>
  std::vector<wire::GamepadState> sent_until(Done done, std::chrono::milliseconds limit) {
    std::vector<wire::GamepadState> got;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto e = input.second.try_receive()) {
        // Events of other kinds are taken off the queue and dropped, so they cannot fill it up.
        if (const auto* s = std::get_if<wire::GamepadSlot>(&*e)) got.push_back(s->state);
      }
      // Checked after the queue was emptied, so even a limit of 0 ms returns what had already
      // arrived.
      if (done(got) || std::chrono::steady_clock::now() >= until) return got;
      std::this_thread::sleep_for(2ms);
    }
  }
};

// Two workers share one pad. With one pane both are sent its moves and locks do not count; with
// two panes the lock's holder alone gets them, or, if there is no lock, the active session.
TEST_F(PadCommands, RoutingFollowsPanesLocksAndTheActiveSession) {
  ASSERT_TRUE(hub);
  const auto id = pads->plug(padcmd_pad(0x045E, 0x028E, "routed", 1));
  ASSERT_TRUE(padcmd_until([&] { return snapshot(*hub).size() == 1; }));
  const std::string uuid = snapshot(*hub)[0].uuid;
  const std::string lock = R"({"uuid":")" + uuid + R"(","playId":)";
  PadCmdSession one, two;
  // Both workers read the same order, emulation, pane and active-session cells of the state, so
  // one change by a step reaches both.
  one.start(*hub, *st, 1);
  two.start(*hub, *st, 2);
  st->active_play_session->store(1);

  struct Step {
    const char* what;
    std::function<void()> act;
    bool to_one, to_two;
  };
  // Each step starts from what the one before left behind. For example, the lock held by 77 stays
  // after the non-holder's unlock, so neither session gets the move until 77 itself unlocks.
  const std::vector<Step> steps = {
      {"one pane", [&] { st->pane_count->set(1); }, true, true},
      {"one pane, locked to 2", [&] { call("set_controller_lock", lock + R"(2,"locked":true})"); }, true, true},
      {"two panes, locked to 2", [&] { st->pane_count->set(2); }, false, true},
      {"locked to 1", [&] { call("set_controller_lock", lock + R"(1,"locked":true})"); }, true, false},
      {"locked to an id that runs nowhere", [&] { call("set_controller_lock", lock + R"(77,"locked":true})"); }, false,
       false},
      {"unlocked by a non-holder", [&] { call("set_controller_lock", lock + R"(2,"locked":false})"); }, false, false},
      {"unlocked by the holder: the active one", [&] { call("set_controller_lock", lock + R"(77,"locked":false})"); },
       true, false},
      {"active is 2", [&] { st->active_play_session->store(2); }, false, true},
      {"locked to 1, then 1 stops", [&] {
         call("set_controller_lock", lock + R"(1,"locked":true})");
         release_locks(1);
       },
       false, true},
      {"no active session", [&] { st->active_play_session->store(0); }, false, false},
  };
  std::int16_t x = 100;
  for (const auto& s : steps) {
    s.act();
    // Empties both queues after the change and gives the workers time to take it up before the pad
    // moves.
    one.sent(30ms);
    two.sent(30ms);
    // A new value for each step, 200, 300 and so on, so a state left over from an earlier step
    // cannot pass for this move.
    x = static_cast<std::int16_t>(x + 100);
    pads->update(id, [&](SimPad& p) { p.axes[0] = x; });
    const auto moved_at = std::chrono::steady_clock::now();
    auto moved = [x](const std::vector<wire::GamepadState>& v) {
      return std::any_of(v.begin(), v.end(), [x](const auto& g) { return g.left_x == x; });
    };
    // A session that should get the move is waited for (a loaded machine is
    // slow); one that should not is watched until 200 ms after the move.
    auto watch = [&](PadCmdSession& session, bool expected) {
      if (expected) return session.sent_until(moved, 5s);
      // Measured from the move itself: time already spent waiting for session one counts, and max
      // keeps the rest from going below zero.
      const auto left = moved_at + 200ms - std::chrono::steady_clock::now();
      return session.sent(std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    };
    // Session one is watched first and session two after it. What session two was sent meanwhile
    // waits in its queue, so nothing is lost.
    const auto a = watch(one, s.to_one), b = watch(two, s.to_two);
    EXPECT_EQ(moved(a), s.to_one) << s.what;
    EXPECT_EQ(moved(b), s.to_two) << s.what;
  }

  // Disabled: forwarded, but at rest whatever the pad does. What the last step
  // moved may still be on its way on a loaded machine; it goes first.
  // Disabled before one pane hands the pad to session one again: in the other
  // order a pass between the two could forward the pad's last (moved) state.
  (void)one.sent(300ms);
  call("set_disabled_controllers", R"({"uuids":[")" + uuid + R"("]})");
  st->pane_count->set(1);
  // Moves a stick and presses a button, so that a state at rest can come from nothing but the pad
  // being disabled.
  pads->update(id, [](SimPad& p) {
    p.axes[0] = 9000;
    p.buttons[0] = true;
  });
  one.clock.advance(1s);  // the periodic refresh sends the state even when unchanged
  const auto still = one.sent(300ms);
  // Needed because the loop below would also pass if nothing had been sent at all.
  ASSERT_FALSE(still.empty());
  for (const auto& g : still) EXPECT_EQ(g, wire::GamepadState{});
  call("set_disabled_controllers", R"({"uuids":[]})");
  // The pad has not moved since, so enabling it is enough for its current position to be sent.
  const auto live = one.sent(300ms);
  EXPECT_TRUE(std::any_of(live.begin(), live.end(), [](const auto& g) { return g.left_x == 9000; }));
  one.stop();
  two.stop();
  // The lock tables outlive the fixture, so any lock still held under 77 is let go for the tests
  // that follow.
  release_locks(77);
}

// --- the process's own service on SDL ---

int padcmd_index(SDL_JoystickID id) {
  // Device indexes shift as joysticks come and go, while the instance id stays the same, so the
  // index is looked up right before use. A device that has gone gives -1.
  for (int i = 0; i < SDL_NumJoysticks(); ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
  return -1;
}

class PadCommandsSdl : public ::testing::Test {
 protected:
  // No source is passed here, unlike in the fixture above, so the commands use the hub of the
  // process itself.
  void SetUp() override {
    auto registry = std::make_shared<commands::Registry>();
    register_controller_commands(*registry);  // the process's hub
    dispatcher.emplace(registry, core::runtime::executor(runtime), &runtime);
  }
  void TearDown() override { runtime.shutdown(); }
  app::testing::CommandReply call(const std::string& command) {
    auto reply = app::testing::dispatch_command(*dispatcher, command, "{}", nullptr);
    // Longer than in the other fixture, since the first call also has to start the service.
    return app::testing::reply_within(reply, 15s).value_or(app::testing::CommandReply{false, "unanswered"});
  }
  // The `controllers` entries, once `pred` holds for them.
  template <class Pred>
  std::optional<std::vector<core::json::Value>> listed(Pred pred, std::chrono::milliseconds limit = 3s) {
    std::optional<std::vector<core::json::Value>> out;
    // Asks again and again, because a new pad shows up some time after it was attached. An answer
    // that is not a JSON array counts as not there yet.
    padcmd_until([&] {
      auto got = core::json::Value::parse(call("controllers").json);
      if (!got || !got.value().if_array()) return false;
      // Copied out, as the parsed answer ends with this round while the rows are handed back to
      // the caller.
      std::vector<core::json::Value> rows(got.value().if_array()->begin(), got.value().if_array()->end());
      if (!pred(rows)) return false;
      out = std::move(rows);
      return true;
    }, limit);
    return out;
  }
  core::runtime::Runtime runtime{2, 2};
  std::optional<commands::Dispatcher> dispatcher;
};

TEST_F(PadCommandsSdl, AVirtualXboxPadIsListedWithItsKind) {
  // The first call starts the process's service.
  const auto none = call("controllers");
  ASSERT_TRUE(none.ok);
  // Looked up after the first call, which starts the service. Null means that SDL did not start,
  // and the test is skipped, not failed.
  const ControllerHub* h = hub();
  if (h == nullptr) GTEST_SKIP() << "skipped: the SDL game-controller subsystem did not start here";
  ASSERT_EQ(none.json, "[]");
  SDL_JoystickID instance = -1;
  std::string error;
  // Attaching runs on the thread that works with SDL. The closure writes to locals by reference,
  // so it must have finished by the time they are read below.
  ASSERT_TRUE(run_on_pad_thread(*h, [&] {
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 15;
    d.vendor_id = 0x045E;
    d.product_id = 0x028E;
    d.name = "Kestrune Command Pad";
    const int index = SDL_JoystickAttachVirtualEx(&d);
    // SDL keeps its error text per thread, so it is fetched here and not after the return to the
    // test's thread.
    if (index < 0) error = SDL_GetError();
    else instance = SDL_JoystickGetDeviceInstanceID(index);
  }));
  if (instance < 0) GTEST_SKIP() << "skipped: SDL virtual joysticks unavailable: " << error;
  const auto rows = listed([](const auto& r) { return r.size() == 1; });
  ASSERT_TRUE(rows);
  const auto* uuid = (*rows)[0].find("uuid");
  ASSERT_TRUE(uuid && uuid->if_string());
  // Sixteen bytes written as hex digits, two for each.
  EXPECT_EQ(uuid->if_string()->size(), 32u);
  // The id is taken from the answer, as SDL makes it, and the rest is compared as a whole; a
  // virtual pad reports no battery, hence the null.
  EXPECT_EQ((*rows)[0].to_text(), R"({"index":0,"uuid":")" + *uuid->if_string() +
                                      R"(","name":"Kestrune Command Pad","kind":"Xbox","label":"Xbox",)"
                                      R"("connected":true,"battery":null})");
  // Detached on the pad thread again, and before the test ends, as the process's hub lives on and
  // would show the pad to later tests.
  run_on_pad_thread(*h, [&] {
    const int index = padcmd_index(instance);
    if (index >= 0) SDL_JoystickDetachVirtual(index);
  });
  EXPECT_TRUE(listed([](const auto& r) { return r.empty(); }));
}

// Follows the longer way round: a pad made through the system's pad bus has to be found by SDL and
// reach the list with the right kind.
TEST_F(PadCommandsSdl, AUinputXboxPadIsListedWithItsKind) {
  if (auto why = kestrune::testing::uinput_unavailable())
    GTEST_SKIP() << "skipped: /dev/uinput not available (" << *why << ")";
  if (hub() == nullptr) GTEST_SKIP() << "skipped: the SDL game-controller subsystem did not start here";
  auto& bus = platform::pad_bus::os_pad_bus();
  auto interfaces = bus.interfaces();
  ASSERT_TRUE(interfaces.ok());
  ASSERT_FALSE(interfaces.value().empty());
  ASSERT_TRUE(interfaces.value()[0].ok());
  auto handle = bus.open(interfaces.value()[0].value());
  ASSERT_TRUE(handle.ok());
  // Plug in an Xbox 360 pad (vendor 045e, product 028e) as serial 1.
  std::vector<std::uint8_t> plug(platform::pad_bus::kPlugInSize, 0);
  // The fields are copied in by offset: the size at 0, the serial at 4, the target type at 8, the
  // vendor at 12 and the product at 14.
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(plug.data() + at, &v, 4); };
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(plug.data() + at, &v, 2); };
  put32(0, static_cast<std::uint32_t>(plug.size()));
  put32(4, 1);
  put32(8, platform::pad_bus::kTargetXbox360);
  put16(12, 0x045E);
  put16(14, 0x028E);
  ASSERT_TRUE(handle.value()->control(platform::pad_bus::kPlugIn, plug, {}).ok());
  // Looks at the kind alone, so other controllers plugged into the machine do not disturb the
  // test.
  auto is_xbox = [](const core::json::Value& row) {
    const auto* kind = row.find("kind");
    return kind && kind->if_string() && *kind->if_string() == "Xbox";
  };
  const auto rows = listed([&](const auto& r) { return std::any_of(r.begin(), r.end(), is_xbox); }, 5s);
  // Closed before the check, so the handle is given back even if the pad did not appear and the
  // test stops there.
  handle.value()->close();
  ASSERT_TRUE(rows) << "the uinput pad never appeared";
  const auto row = *std::find_if(rows->begin(), rows->end(), is_xbox);
  // Compares a part of the row, leaving out the index, id, name and battery, which can differ from
  // one machine to the next.
  EXPECT_NE(row.to_text().find(R"("label":"Xbox","connected":true)"), std::string::npos) << row.to_text();
}

}  // namespace
}  // namespace kestrune::app::controllers
