/*
 * Swaps the platform layers for simulators around each test and gives the tests short helpers to
 * feed input and read the results. Input enters through key() and mouse(), runs through the
 * capture's hook procedures and, if captured, goes by way of the sink into the queue that drain()
 * empties; events() shows what the pages were told. start() hands over the current sink, so a test
 * that wants a fresh queue calls new_session() first. The simulators are members of the fixture
 * and the platform layers only point at them, which fixes the order of the teardown.
 */
#pragma once
// The capture over the simulated hooks, desktop and clock, with a real
// runtime channel of 256 as the session's input queue and the events
// emitted to the pages recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/kbdhook/engage.hpp"
#include "app/kbdhook/imp.hpp"
#include "app/play/play_session.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/input_hooks.hpp"
#include "platform/sim/kbd_driver.hpp"
#include "platform/sim/window_tree.hpp"

namespace kestrune::app::kbdhook::kbd_test {

namespace wire = core::service::wire;
namespace hooks = platform::hooks;
using Rect = platform::window_tree::ScreenRect;

// The virtual key of a letter equals its upper-case ASCII code.
inline constexpr std::uint32_t kVkQ = 'Q';
inline constexpr std::uint32_t kVkZ = 'Z';
inline constexpr std::uint32_t kVkA = 'A';
inline constexpr std::uint32_t kVkF12 = 0x7B;
// The modifiers here are the sided virtual keys; the sideless ones are 16, 17 and 18.
inline constexpr std::uint32_t kVkLCtrl = 0xA2;
inline constexpr std::uint32_t kVkRCtrl = 0xA3;
inline constexpr std::uint32_t kVkLShift = 0xA0;
inline constexpr std::uint32_t kVkLAlt = 0xA4;

class KbdCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::hooks::set_os_hooks(&hooks_sim);
    platform::window_tree::set_os_window_tree(&desk);
    platform::pointer_clip::set_os_pointer_clip(&desk);
    set_clock(&clock);
    // Without a filter driver the capture falls back to the hooks, which is what most tests want;
    // the driver tests choose another mode themselves.
    platform::sim::SimFilterDriver::instance().reset(platform::sim::SimFilterDriver::Mode::Absent);
    platform::kbd_driver::set_loader(&platform::sim::SimFilterDriver::instance());
    // A failed assertion here makes googletest skip the test body, so no test runs on state left
    // by an earlier one.
    ASSERT_TRUE(reset_for_tests());
    auto opened = app.sim.open_window(platform::webview::WindowConfig{.label = "main"});
    ASSERT_TRUE(opened.ok());
    main_handle = *(*opened)->native_handle();
    // A client area of 1000 x 500 that does not start at the origin, so a pointer fraction that
    // forgot the offset would show.
    desk.add_window(main_handle, {.client = {100, 100, 1100, 600}, .monitor = {0, 0, 1920, 1080}});
    new_session();
  }
  void TearDown() override {
    // Must come first: it ends the capture while the simulators are still in place. The calls
    // after it remove the pointers before the members are destroyed.
    EXPECT_TRUE(reset_for_tests());
    set_clock(nullptr);
    platform::kbd_driver::set_loader(nullptr);
    platform::hooks::set_os_hooks(nullptr);
    platform::window_tree::set_os_window_tree(nullptr);
    platform::pointer_clip::set_os_pointer_clip(nullptr);
  }

  // A fresh input queue and sink, as a play start makes them.
  void new_session() {
    auto [tx, rx] = core::runtime::make_channel<wire::InputEvent>(play::kInputQueueCapacity);
    // Replacing the receiver also gives up the previous queue, so a sink from an earlier session
    // can no longer deliver to the test.
    receiver = std::move(rx);
    sink = play::create_input_sink(std::move(tx));
  }

  // Starts capture and waits until the hook thread pumps.
  void start(bool mouse = false, std::uint64_t session = 1) {
    start_capture(app.handle(), sink, mouse, session);
    // A failure here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(hooks_sim.wait_pumping());
    // The thread id is recorded just before pumping; a stop needs it.
    for (int i = 0; i < 500 && recorded_thread() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::uint32_t recorded_thread() {
    // The hook thread writes the id, so it is read under the capture's lock.
    std::scoped_lock hold(capture_lock());
    return capture_state().hook_thread_id;
  }

  std::optional<hooks::Verdict> key(std::uint32_t vk, bool down, std::uint32_t flags = 0) {
    hooks::KeyboardRecord r;
    r.vk = vk;
    r.message = down ? hooks::kWmKeyDown : hooks::kWmKeyUp;
    // A release is marked by both its message and this flag; flags from the caller, such as the
    // injected one, are kept.
    r.flags = flags | (down ? 0 : hooks::kKeyUp);
    return hooks_sim.key(r);
  }
  // An empty result compares unequal to Consume and so counts as not consumed.
  bool consumed(std::uint32_t vk, bool down) { return key(vk, down) == hooks::Verdict::Consume; }
  std::optional<hooks::Verdict> mouse(std::uint32_t message, int x = 0, int y = 0, std::uint32_t data = 0,
                                      std::uint32_t flags = 0) {
    return hooks_sim.mouse({.message = message, .x = x, .y = y, .mouse_data = data, .flags = flags});
  }

  // Does not wait: it returns what is queued now, and the next call returns only what came later.
  std::vector<wire::InputEvent> drain() {
    std::vector<wire::InputEvent> out;
    while (auto e = receiver.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Reading does not clear the record, so names pile up until app.clear().
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& [name, payload] : app.events()) out.push_back(name);
    return out;
  }
  // Until the sink's flush ended (bounded).
  bool wait_flush_done() {
    // Bounded at 2500 x 2 ms = 5 s. The lock is dropped before each sleep, so the flush can take
    // it to finish.
    for (int i = 0; i < 2500; ++i) {
      {
        std::scoped_lock hold(sink->mu);
        if (!sink->flushing) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  platform::sim::SimHooks hooks_sim;
  platform::sim::SimDesktop desk;
  platform::sim::ManualClock clock;
  app::testing::SimApp app{{"kbd-released", "kbd-engaged", "kbd-leave", "fullscreen-toggle"}};
  std::uint64_t main_handle = 0;
  core::runtime::Receiver<wire::InputEvent> receiver;
  std::shared_ptr<play::InputSink> sink;
  core::log::CaptureSink logs;
};

}  // namespace kestrune::app::kbdhook::kbd_test
