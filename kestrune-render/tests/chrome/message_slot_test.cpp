// The message slot on a manual clock: durations, replacement, expiry and
// the fade of the last half second.

#include <gtest/gtest.h>

#include <chrono>

#include "kestrune-render/chrome/message_slot.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::render::chrome {
namespace {

using namespace std::chrono_literals;

// The slot is built on a reference to the clock, so the clock must be declared first.
struct Slot {
  platform::sim::ManualClock clock;
  MessageSlot slot{clock};
};

TEST(MessageSlot, AToastFadesInItsLastHalfSecondAndIsGoneAtSixSeconds) {
  Slot s;
  s.slot.show_toast("  Saved  ");
  s.clock.advance(5s);
  auto full = s.slot.take();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->text, "Saved");
  EXPECT_EQ(full->opacity, 1.0f);

  // At 5.6 s, 0.4 s of the 0.5 s fade are left: 0.4 / 0.5 = 0.8.
  s.clock.advance(600ms);
  auto fading = s.slot.take();
  ASSERT_TRUE(fading.has_value());
  EXPECT_NEAR(fading->opacity, 0.8f, 1e-5f);
  EXPECT_TRUE(s.slot.showing());

  s.clock.advance(400ms);  // 6.0 s: the first read empties the slot
  EXPECT_TRUE(s.slot.showing()) << "set until a read finds it expired";
  EXPECT_FALSE(s.slot.take().has_value());
  EXPECT_FALSE(s.slot.showing());
}

TEST(MessageSlot, ANewMessageOfAnyKindReplacesTheOneShown) {
  Slot s;
  s.slot.set_banner("Host is on battery");
  // Ten seconds is well past a toast's six, so a banner with a toast's lifetime would fail here.
  s.clock.advance(10s);
  ASSERT_TRUE(s.slot.take().has_value()) << "a banner stays";
  s.slot.show_toast("Copied");
  EXPECT_EQ(s.slot.take()->text, "Copied");
  s.clock.advance(6s);
  EXPECT_FALSE(s.slot.take().has_value()) << "the banner does not come back";
  EXPECT_FALSE(s.slot.showing());

  s.slot.show_toast("Copied");
  // The hint replaces the toast while that still has its full time to run, so an empty slot at
  // three seconds shows that the hint's own duration counts.
  s.slot.show_hint("engage");
  s.clock.advance(2900ms);
  auto hint = s.slot.take();
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(hint->text, kHintEngageText);
  s.clock.advance(100ms);
  EXPECT_FALSE(s.slot.take().has_value()) << "a hint lasts three seconds, not the toast's six";
}

TEST(MessageSlot, EmptyTextsAndHintWords) {
  // Every case starts from the banner "before". An absent `shown` therefore means the call emptied
  // the slot, and "before" means the call left it alone.
  struct Case {
    const char* what;
    void (*act)(MessageSlot&);
    std::optional<std::string_view> shown;
  };
  const Case cases[] = {
      {"a banner of spaces empties the slot", [](MessageSlot& m) { m.set_banner("   \t "); }, std::nullopt},
      {"an empty banner too", [](MessageSlot& m) { m.set_banner(""); }, std::nullopt},
      {"a blank toast changes nothing", [](MessageSlot& m) { m.show_toast(" \xE3\x80\x80 "); }, "before"},
      {"engage", [](MessageSlot& m) { m.show_hint("engage"); }, kHintEngageText},
      {"Engage is another word", [](MessageSlot& m) { m.show_hint("Engage"); }, kHintClickText},
      {"click", [](MessageSlot& m) { m.show_hint("click"); }, kHintClickText},
      {"no word", [](MessageSlot& m) { m.show_hint(""); }, kHintClickText},
      {"a banner is trimmed of Unicode white space",
       [](MessageSlot& m) { m.set_banner("\xC2\xA0 Reconnecting\xE2\x80\xA8"); }, "Reconnecting"},
  };
  for (const Case& c : cases) {
    Slot s;
    s.slot.set_banner("before");
    c.act(s.slot);
    auto taken = s.slot.take();
    EXPECT_EQ(taken.has_value(), c.shown.has_value()) << c.what;
    EXPECT_EQ(s.slot.showing(), c.shown.has_value()) << c.what;
    // The checks above do not stop the test on a mismatch, so both values are tested before they
    // are read.
    if (taken && c.shown) {
      EXPECT_EQ(taken->text, *c.shown) << c.what;
    }
  }
}

// The output starts with stale text and a stale opacity, so the last two checks show that a
// successful take overwrites both. With an empty slot only the false result is checked, not what
// the storage then holds.
TEST(MessageSlot, TakingIntoReusedStorage) {
  Slot s;
  TakenMessage out{"left over", 0.1f};
  EXPECT_FALSE(s.slot.take_into(out));
  s.slot.show_toast("Saved");
  ASSERT_TRUE(s.slot.take_into(out));
  EXPECT_EQ(out.text, "Saved");
  EXPECT_EQ(out.opacity, 1.0f);
}

}  // namespace
}  // namespace kestrune::render::chrome
