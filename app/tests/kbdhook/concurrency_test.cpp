// Keys delivered on the hook thread while other threads engage, release and
// stop: nothing deadlocks and the host is never left with a key or button down.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <variant>

#include "app/tests/kbdhook/kbd_fixture.hpp"

namespace kestrune::app::kbdhook::kbd_test {
namespace {

using CaptureConcurrency = KbdCapture;

TEST_F(CaptureConcurrency, DeliveryRacingEngageReleaseAndStopLeavesNothingHeld) {
  start(true);
  std::atomic<bool> done{false};
  std::vector<wire::InputEvent> received;
  std::thread host([&] {
    // A slow host: it sometimes lets the queue fill.
    int turn = 0;
    while (!done.load()) {
      if (auto e = receiver.try_receive()) {
        received.push_back(std::move(*e));
      } else if (++turn % 64 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  std::thread engager([&] {
    while (!done.load()) {
      engage(app.handle());
      std::this_thread::yield();
    }
  });
  std::thread releaser([&] {
    for (int i = 0; !done.load(); ++i) {
      desk.set_foreground(std::nullopt);
      on_app_focus_changed(false);
      on_app_focus_changed(true);
      if (i % 20 == 19) {
        stop_capture();
        start_capture(app.handle(), sink, true, 1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::uint32_t vks[] = {'A', 'S', 'D', 'F', 'J', 'K', 'L', kVkLShift};
  for (int round = 0; round < 3000; ++round) {
    const auto vk = vks[round % 8];
    // Between a stop and the next hook thread keys reach the desktop; wait for the capture to serve again.
    if (!hooks_sim.pumping()) {
      ASSERT_TRUE(hooks_sim.wait_pumping());
    }
    ASSERT_TRUE(key(vk, true).has_value());
    if (round % 3 == 0) {
      ASSERT_TRUE(mouse(hooks::kWmLeftDown, 500, 300).has_value());
    }
    ASSERT_TRUE(mouse(hooks::kWmMouseMove, 400 + round % 100, 300).has_value());
    if (round % 3 == 0) {
      ASSERT_TRUE(mouse(hooks::kWmLeftUp, 500, 300).has_value());
    }
    ASSERT_TRUE(key(vk, false).has_value());
  }
  done.store(true);
  engager.join();
  releaser.join();
  host.join();
  // Starts and stops raced the hook threads: one serves at most, none is left behind (the reset checks).
  EXPECT_LE(hooks_sim.pumps(), 1);
  stop_capture();
  // The host thread has ended: a flush waiting for room in a full queue goes
  // on only while the queue is read here.
  bool flushed = false;
  for (int i = 0; i < 2500 && !flushed; ++i) {
    while (auto e = receiver.try_receive()) received.push_back(std::move(*e));
    {
      std::scoped_lock hold(sink->mu);
      flushed = !sink->flushing;
    }
    if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(flushed);
  while (auto e = receiver.try_receive()) received.push_back(std::move(*e));

  std::map<std::uint32_t, int> presses, releases;
  std::map<std::uint32_t, bool> key_down;
  std::map<std::uint8_t, bool> button_down;
  for (const auto& e : received) {
    if (const auto* k = std::get_if<wire::Key>(&e)) {
      (k->down ? presses : releases)[k->code]++;
      key_down[k->code] = k->down;
    } else if (const auto* b = std::get_if<wire::PointerButton>(&e)) {
      button_down[b->button] = b->down;
    }
  }
  EXPECT_FALSE(presses.empty());
  for (const auto& [code, down] : key_down) {
    EXPECT_FALSE(down) << "key " << code << " left down";
  }
  for (const auto& [button, down] : button_down) {
    EXPECT_FALSE(down) << "button " << int(button) << " left down";
  }
  // Every press is answered by a release (a release may also come twice: forwarded, then again at a release of engagement).
  for (const auto& [code, n] : presses) EXPECT_GE(releases[code], n) << "key " << code;
}

}  // namespace
}  // namespace kestrune::app::kbdhook::kbd_test
