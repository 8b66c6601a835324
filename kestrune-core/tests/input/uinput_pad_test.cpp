// Virtual pads on the machine's bus (/dev/uinput), watched through evdev as
// a game sees them. Where /dev/uinput is missing the tests say so and skip.

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/evdev_client.hpp"
#include "kestrune-core/input/types.hpp"
#include "kestrune-core/input/vigem.hpp"
#include "platform/linux/pad_bus_uinput.hpp"

namespace kestrune::core::input {
namespace {

namespace w = service::wire;
using testing::EvdevDevice;

// evdev event types and the USB bus number.
constexpr std::uint16_t kEvKey = 1;
constexpr std::uint16_t kEvAbs = 3;
constexpr std::uint16_t kBusUsb = 3;

class UinputPad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::uinput_unavailable()) GTEST_SKIP() << *why << ": the virtual pad tests need it";
  }

  // The pad's device, or a skip or failure saying why there is none.
  std::unique_ptr<EvdevDevice> device(std::uint16_t vendor, std::uint16_t product) {
    auto d = EvdevDevice::find(vendor, product);
    if (d) return std::move(d).value();
    if (d.error().skip) {
      skip_ = d.error().why;
    } else {
      ADD_FAILURE() << d.error().why;
    }
    return nullptr;
  }

  // The device holds what the report's events say, and the report read
  // from it is made of those events.
  static void expect_state(EvdevDevice& dev, const std::vector<platform::pad_bus::PadEvent>& want) {
    for (const auto& e : want) {
      if (e.type == kEvAbs) {
        EXPECT_EQ(dev.abs_value(e.code), e.value) << "axis " << e.code;
      } else if (e.type == kEvKey) {
        EXPECT_EQ(dev.key_held(e.code), e.value == 1) << "key " << e.code;
      }
    }
    const auto read = dev.next_report();
    ASSERT_TRUE(read.has_value()) << "no report arrived";
    for (const auto& e : *read) {
      const bool known = std::any_of(want.begin(), want.end(), [&](const auto& x) {
        return x.type == e.type && x.code == e.code && x.value == e.value;
      });
      EXPECT_TRUE(known) << "event " << e.type << "/" << e.code << " = " << e.value;
    }
  }

  std::optional<std::string> skip_;
};

TEST_F(UinputPad, AnXbox360PadShowsUpAndPlaysItsState) {
  auto pad = open_virtual_pad(3, 1);
  ASSERT_EQ(dynamic_cast<RecordingPad*>(pad.get()), nullptr) << "the pad fell back to a recording pad";
  auto dev = device(kXbox360Vendor, kXbox360Product);
  if (skip_) GTEST_SKIP() << *skip_;
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->bus_type(), kBusUsb);
  EXPECT_FALSE(dev->has_rumble());
  const w::GamepadState states[] = {
      {w::kButtonSouth | w::kButtonDpadUp | w::kButtonLeftShoulder, 1000, 32767, -5, -32768, 200, 0},
      {w::kButtonNorth | w::kButtonGuide | w::kButtonDpadLeft, -32768, -1, 32767, 1, 0, 255},
  };
  for (const auto& s : states) {
    pad->update(s);
    expect_state(*dev, platform::pad_bus::xbox360_events(xbox360_report(s).bytes()));
  }
}

TEST_F(UinputPad, ADualShock4PadPlaysItsStateAndHearsRumble) {
  auto pad = open_virtual_pad(1, 0);
  ASSERT_EQ(dynamic_cast<RecordingPad*>(pad.get()), nullptr) << "the pad fell back to a recording pad";
  auto dev = device(kDs4Vendor, kDs4Product);
  if (skip_) GTEST_SKIP() << *skip_;
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->has_rumble());
  const w::GamepadState s{w::kButtonWest | w::kButtonGuide | w::kButtonDpadDown | w::kButtonDpadRight,
                          -32768, 32767, 1234, -1234, 9, 0};
  pad->update(s);
  expect_state(*dev, platform::pad_bus::ds4_events(ds4_report(s).bytes()));

  auto reader = pad->rumble_reader();
  ASSERT_TRUE(reader.has_value());
  std::optional<Rumble> got;
  std::thread waiter([&] { got = reader->await_notification(); });
  // The upload waits for the reader to answer it; the play completes the wait.
  auto effect = dev->upload_rumble(0xC000, 0x4000);
  const bool played = effect && dev->play(*effect, true);
  if (!played) pad.reset();  // ends the wait
  waiter.join();
  ASSERT_TRUE(effect) << effect.error();
  ASSERT_TRUE(played);
  EXPECT_EQ(got, (Rumble{0xC0, 0x40}));

  // A stop is a rumble of nothing; dropping the pad ends a waiting reader.
  std::thread stopper([&] { got = reader->await_notification(); });
  ASSERT_TRUE(dev->play(*effect, false));
  stopper.join();
  EXPECT_EQ(got, (Rumble{0, 0}));
  std::thread ended([&] { got = reader->await_notification(); });
  pad.reset();
  ended.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace kestrune::core::input
