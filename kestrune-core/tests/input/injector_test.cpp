// The injector's records, batch by batch, on the recording input stream.

#include "kestrune-core/input/injector.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <ostream>

#include "kestrune-core/log/capture.hpp"
#include "platform/sim/input.hpp"

namespace kestrune::platform::input {
void PrintTo(const MouseInput& m, std::ostream* os) {
  *os << "mouse{dx " << m.dx << ", dy " << m.dy << ", data " << m.mouse_data << ", flags 0x" << std::hex << m.flags
      << std::dec << ", time " << m.time << ", extra " << m.extra << "}";
}
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the record type. Hex mode sticks to the stream, hence the switch back to decimal before the
// time is written.
void PrintTo(const KeyboardInput& k, std::ostream* os) {
  *os << "key{vk 0x" << std::hex << k.virtual_key << ", scan 0x" << k.scan_code << ", flags 0x" << k.flags << std::dec
      << ", time " << k.time << ", extra " << k.extra << "}";
}
}  // namespace kestrune::platform::input

namespace kestrune::core::input {
namespace {

namespace pi = platform::input;
using Batch = std::vector<pi::InputRecord>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds an expected mouse record. The last two fields, time and extra, are fixed at zero, so the
// tables only vary movement, wheel data and flags.
pi::InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  return pi::MouseInput{dx, dy, data, flags, 0, 0};
}
pi::InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  return pi::KeyboardInput{vk, scan, flags, 0, 0};
}

// Two monitors side by side; the target is the right one.
const MonitorTarget kRightMonitor{1920, 0, 1920, 1080, 0, 0, 3840, 1080};

class InjectorTest : public ::testing::Test {
 protected:
  platform::sim::SimInput sim_;
  // Takes the recorder declared above it. Members are constructed in declaration order, so
  // swapping the two would hand over an object that does not exist yet.
  InputInjector inj_{sim_};
};

// A fraction of the monitor becomes a point on the desktop, scaled to 0..65535 and rounded. Middle
// of the right monitor: (1920 + 0.5 × 1920) / 3840 × 65535 = 49151.25, giving 49151; vertically
// 0.5 × 65535 = 32767.5, giving 32768. Flags carry the extra 0x4000 only when the position was
// mapped through a target's desktop.
TEST_F(InjectorTest, AbsolutePositionsOnTheTargetOrThePrimaryDisplay) {
  struct Case {
    const char* what;
    std::optional<MonitorTarget> target;
    double x, y;
    pi::InputRecord want;
  };
  const Case cases[] = {
      {"middle of the right monitor", kRightMonitor, 0.5, 0.5, mouse(49151, 32768, 0, 0xC001)},
      {"middle without a target", std::nullopt, 0.5, 0.5, mouse(32768, 32768, 0, 0x8001)},
      {"clamped into 0..1", std::nullopt, -3, 2, mouse(0, 65535, 0, 0x8001)},
      {"corners of the right monitor", kRightMonitor, 0, 1, mouse(32768, 65535, 0, 0xC001)},
      {"NaN converts to 0", std::nullopt, kNaN, kNaN, mouse(0, 0, 0, 0x8001)},
      {"infinities clamp", kRightMonitor, kInf, -kInf, mouse(65535, 0, 0, 0xC001)},
      // A desktop without size cannot be mapped onto: the primary display's form.
      {"empty desktop", MonitorTarget{0, 0, 100, 100, 0, 0, 0, 1080}, 0.5, 0.5, mouse(32768, 32768, 0, 0x8001)},
      // A target whose monitor lies outside the desktop leaves the range: saturated, not wrapped.
      {"monitor far outside", MonitorTarget{INT32_MAX, 0, INT32_MAX, 10, -5, 0, 1, 10}, 1, 0,
       mouse(INT32_MAX, 0, 0, 0xC001)},
  };
  for (const auto& c : cases) {
    sim_.clear();
    // Set for each case, also when empty, because the injector is shared and would otherwise keep
    // the previous row's target.
    inj_.set_target(c.target);
    inj_.send_pointer_absolute(c.x, c.y);
    EXPECT_EQ(sim_.batches(), (std::vector<Batch>{{c.want}})) << c.what;
  }
}

// The axes are converted independently: a NaN on one becomes 0 while the other still moves by 7. A
// move that rounds to 0, 0 is still sent as a record.
TEST_F(InjectorTest, RelativeMovesRoundHalvesAwayFromZeroAndSaturate) {
  struct Case {
    double dx, dy;
    std::int32_t x, y;
  };
  const Case cases[] = {
      {2.5, -2.5, 3, -3},   {0.49, -0.49, 0, 0}, {1.5, -1.5, 2, -2},
      {kNaN, 7, 0, 7},      {1e300, -1e300, INT32_MAX, INT32_MIN},
      {kInf, -kInf, INT32_MAX, INT32_MIN},
  };
  for (const auto& c : cases) {
    sim_.clear();
    inj_.send_pointer_relative(c.dx, c.dy);
    EXPECT_EQ(sim_.batches(), (std::vector<Batch>{{mouse(c.x, c.y, 0, 0x0001)}})) << c.dx << ", " << c.dy;
    // Without a target the cursor is not touched after the move.
    EXPECT_EQ(sim_.cursor_reads(), 0u);
    EXPECT_TRUE(sim_.cursor_sets().empty());
  }
}

// The last allowed pixel is left + width - 1, here 1920 + 1920 - 1 = 3839, so 3800 + 500 is pulled
// back to 3839. A cursor already inside is not set again. The last row moves by nothing and still
// gets corrected, as the cursor starts 10 pixels left of and above the monitor.
TEST_F(InjectorTest, RelativeMovesAreKeptOnTheTargetMonitor) {
  struct Case {
    const char* what;
    MonitorTarget target;
    pi::CursorPoint start;
    double dx, dy;
    std::optional<pi::CursorPoint> set;
  };
  const Case cases[] = {
      {"past the right edge", kRightMonitor, {3800, 500}, 500, 0, pi::CursorPoint{3839, 500}},
      {"past the left and top edges", kRightMonitor, {1925, 3}, -100, -10, pi::CursorPoint{1920, 0}},
      {"past the bottom edge", kRightMonitor, {2000, 1000}, 0, 200, pi::CursorPoint{2000, 1079}},
      {"inside: left alone", kRightMonitor, {2000, 500}, 10, 10, std::nullopt},
      {"onto the last pixel: left alone", kRightMonitor, {3830, 1070}, 9, 9, std::nullopt},
      // The right bound saturates instead of wrapping to a negative coordinate.
      {"near the 32-bit bounds", MonitorTarget{INT32_MAX - 10, INT32_MAX - 10, 100, 100, 0, 0, 1, 1},
       {INT32_MAX - 20, INT32_MAX - 20}, 1e12, 1e12, std::nullopt},
      {"near the 32-bit bounds, left of it", MonitorTarget{INT32_MAX - 10, INT32_MAX - 10, 100, 100, 0, 0, 1, 1},
       {INT32_MAX - 20, INT32_MAX - 20}, 0, 0, pi::CursorPoint{INT32_MAX - 10, INT32_MAX - 10}},
  };
  for (const auto& c : cases) {
    // A new recorder and injector per case, so the counts of cursor reads and sets below belong to
    // this move alone.
    platform::sim::SimInput sim;
    InputInjector inj(sim);
    inj.set_target(c.target);
    sim.set_cursor(c.start);
    inj.send_pointer_relative(c.dx, c.dy);
    EXPECT_EQ(sim.batches().size(), 1u) << c.what;
    EXPECT_EQ(sim.cursor_reads(), 1u) << c.what;
    if (c.set) {
      EXPECT_EQ(sim.cursor_sets(), (std::vector<pi::CursorPoint>{*c.set})) << c.what;
    } else {
      EXPECT_TRUE(sim.cursor_sets().empty()) << c.what;
    }
  }
}

// Confinement is an extra step after the move and never holds the move back: both calls deliver
// their batch. With a monitor of zero width the cursor is not even read; with a failing read it is
// read once and left where it is, though 5000, 5000 lies outside the monitor.
TEST_F(InjectorTest, ConfinementNeedsAMonitorWithSizeAndAReadableCursor) {
  sim_.set_cursor({5000, 5000});
  inj_.set_target(MonitorTarget{0, 0, 0, 1080, 0, 0, 1920, 1080});
  inj_.send_pointer_relative(10, 10);
  EXPECT_EQ(sim_.cursor_reads(), 0u);

  inj_.set_target(kRightMonitor);
  sim_.fail_cursor_reads(true);
  inj_.send_pointer_relative(10, 10);
  EXPECT_EQ(sim_.cursor_reads(), 1u);
  EXPECT_TRUE(sim_.cursor_sets().empty());
  // Nothing was cleared in between, so this counts the moves of both halves.
  EXPECT_EQ(sim_.batches().size(), 2u);
}

// Button numbers past 2 act as the left button, both in the flags sent and in the held bit. Press
// and release go out as separate batches, and the release clears the bit again.
TEST_F(InjectorTest, ButtonsAndTheirHeldBits) {
  struct Case {
    std::uint8_t button;
    std::uint32_t down, up;
    std::uint8_t held;
  };
  const Case cases[] = {
      {0, 0x0002, 0x0004, kHeldLeft},  {1, 0x0008, 0x0010, kHeldRight}, {2, 0x0020, 0x0040, kHeldMiddle},
      {3, 0x0002, 0x0004, kHeldLeft},  {7, 0x0002, 0x0004, kHeldLeft},  {255, 0x0002, 0x0004, kHeldLeft},
  };
  for (const auto& c : cases) {
    sim_.clear();
    inj_.send_button(c.button, true);
    EXPECT_EQ(inj_.held_buttons(), c.held) << int(c.button);
    inj_.send_button(c.button, false);
    EXPECT_EQ(inj_.held_buttons(), 0) << int(c.button);
    EXPECT_EQ(sim_.batches(), (std::vector<Batch>{{mouse(0, 0, 0, c.down)}, {mouse(0, 0, 0, c.up)}})) << int(c.button);
  }
}

TEST_F(InjectorTest, ScrollCarriesFractionsOfANotch) {
  // dy 150 then 50: a notch down each time; half a notch kept in between.
  inj_.send_scroll(0, 150);
  // 100 units make one notch, and the vertical sign is turned round: 150 gives -1.5, of which -1
  // is sent as -120 and -0.5 stays. Halves are exact in binary, so plain equality works here.
  EXPECT_EQ(inj_.vertical_remainder(), -0.5);
  inj_.send_scroll(0, 50);
  EXPECT_EQ(inj_.vertical_remainder(), 0);
  EXPECT_EQ(sim_.batches(), (std::vector<Batch>{{mouse(0, 0, -120, 0x0800)}, {mouse(0, 0, -120, 0x0800)}}));

  // dx 30 three times sends nothing; the fourth a notch right, 0.2 kept.
  sim_.clear();
  for (int i = 0; i < 3; ++i) inj_.send_scroll(30, 0);
  EXPECT_TRUE(sim_.batches().empty());
  inj_.send_scroll(30, 0);
  EXPECT_EQ(sim_.batches(), (std::vector<Batch>{{mouse(0, 0, 120, 0x1000)}}));
  // Four times 0.3 is 1.2, less the notch sent. These tenths are not exact in binary, hence the
  // tolerance.
  EXPECT_NEAR(inj_.horizontal_remainder(), 0.2, 1e-9);

  // Both axes in one batch, the vertical record first.
  sim_.clear();
  // The 0.2 kept from above still counts: -2.8 + 0.2 = -2.6, truncated to -2 notches, or -240.
  // Vertically 300 units against the sign give 3 notches, or 360.
  inj_.send_scroll(-280, -300);
  EXPECT_EQ(sim_.batches(), (std::vector<Batch>{{mouse(0, 0, 360, 0x0800), mouse(0, 0, -240, 0x1000)}}));
}

TEST_F(InjectorTest, ScrollTruncatesSaturatesAndIgnoresNonFiniteAmounts) {
  inj_.send_scroll(0, 50);  // half a notch up kept
  sim_.clear();
  // A non-finite amount must not reach the remainder: once NaN or infinite, it would spoil every
  // later sum. The -0.5 kept before the loop is therefore expected unchanged after it.
  for (double bad : {kNaN, kInf, -kInf}) inj_.send_scroll(bad, bad);
  EXPECT_TRUE(sim_.batches().empty());
  EXPECT_EQ(inj_.vertical_remainder(), -0.5);
  EXPECT_EQ(inj_.horizontal_remainder(), 0);

  // Beyond the 32-bit range: saturated notches, wheel units saturated too, nothing kept.
  inj_.send_scroll(1e300, -1e300);
  EXPECT_EQ(sim_.batches(), (std::vector<Batch>{{mouse(0, 0, INT32_MAX, 0x0800), mouse(0, 0, INT32_MAX, 0x1000)}}));
  EXPECT_EQ(inj_.vertical_remainder(), 0);
  EXPECT_EQ(inj_.horizontal_remainder(), 0);

  // Within the range, n × 120 alone leaves it.
  sim_.clear();
  // This is -20,000,000 notches, which fits in 32 bits, but times 120 it is -2,400,000,000, below
  // INT32_MIN, so the product has to saturate on its own.
  inj_.send_scroll(-100.0 * 20'000'000, 0);
  EXPECT_EQ(sim_.batches(), (std::vector<Batch>{{mouse(0, 0, INT32_MIN, 0x1000)}}));
}

// Releasing adds 0x0002 to the flags of the press. Codes 28 and 96 share virtual key and scan code
// and differ only in 0x0001, so the held set goes by the incoming code. An unmapped code sends
// nothing and is not held, as there would be nothing to release.
TEST_F(InjectorTest, KeysAndTheHeldSet) {
  struct Case {
    std::uint32_t code;
    std::vector<Batch> want;  // down, then up
  };
  const Case cases[] = {
      {28, {{key(0x0D, 0x1C, 0x0000)}, {key(0x0D, 0x1C, 0x0002)}}},  // Enter
      {96, {{key(0x0D, 0x1C, 0x0001)}, {key(0x0D, 0x1C, 0x0003)}}},  // keypad Enter
      {30, {{key(0x41, 0x1E, 0x0000)}, {key(0x41, 0x1E, 0x0002)}}},  // A
      {125, {{key(0x5B, 0x5B, 0x0001)}, {key(0x5B, 0x5B, 0x0003)}}}, // left Windows
      {86, {}},                                                      // unmapped
      {99, {}},
      {0, {}},
      {0xFFFFFFFF, {}},
  };
  for (const auto& c : cases) {
    sim_.clear();
    inj_.send_key(c.code, true);
    EXPECT_EQ(inj_.held_keys().contains(c.code), !c.want.empty()) << c.code;
    inj_.send_key(c.code, false);
    EXPECT_TRUE(inj_.held_keys().empty()) << c.code;
    EXPECT_EQ(sim_.batches(), c.want) << c.code;
  }
}

// The UTF-16 unit travels in the scan field with virtual key 0. Above 0xFFFF it takes a surrogate
// pair: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D give 0xD83D and lower ten bits 0x200
// give 0xDE00. Each unit is pressed and released before the next one starts.
TEST_F(InjectorTest, CharactersAreUtf16UnitsInOneBatch) {
  struct Case {
    char32_t c;
    Batch want;
  };
  const Case cases[] = {
      {U'a', {key(0, 0x61, 0x0004), key(0, 0x61, 0x0006)}},
      {U'é', {key(0, 0xE9, 0x0004), key(0, 0xE9, 0x0006)}},
      {0xFFFF, {key(0, 0xFFFF, 0x0004), key(0, 0xFFFF, 0x0006)}},
      {0x1F600,
       {key(0, 0xD83D, 0x0004), key(0, 0xD83D, 0x0006), key(0, 0xDE00, 0x0004), key(0, 0xDE00, 0x0006)}},
      {0x10FFFF,
       {key(0, 0xDBFF, 0x0004), key(0, 0xDBFF, 0x0006), key(0, 0xDFFF, 0x0004), key(0, 0xDFFF, 0x0006)}},
  };
  for (const auto& c : cases) {
    sim_.clear();
    inj_.send_char(c.c);
    EXPECT_EQ(sim_.batches(), (std::vector<Batch>{c.want})) << std::hex << std::uint32_t(c.c);
  }
  // Past the last code point there are no units to send.
  sim_.clear();
  inj_.send_char(0x110000);
  inj_.send_char(0xFFFFFFFF);
  EXPECT_TRUE(sim_.batches().empty());
}

// The right button was pressed first, yet the left is released first: button releases follow a
// fixed order, not the order of pressing. Each release is a batch of its own, and a second flush
// finds nothing held.
TEST_F(InjectorTest, FlushReleasesButtonsThenKeysOnceEach) {
  inj_.send_button(1, true);
  inj_.send_key(30, true);
  inj_.send_button(0, true);
  inj_.send_key(96, true);
  inj_.send_key(30, true);  // pressed again: still one key
  sim_.clear();
  inj_.flush_held();
  EXPECT_EQ(sim_.batches(), (std::vector<Batch>{{mouse(0, 0, 0, 0x0004)},
                                                {mouse(0, 0, 0, 0x0010)},
                                                {key(0x41, 0x1E, 0x0002)},
                                                {key(0x0D, 0x1C, 0x0003)}}));
  EXPECT_EQ(inj_.held_buttons(), 0);
  EXPECT_TRUE(inj_.held_keys().empty());
  sim_.clear();
  inj_.flush_held();
  EXPECT_TRUE(sim_.batches().empty());
}

// State follows what was asked for, not what was delivered. A press reported as undelivered still
// counts as held, so a later flush releases it, and the notch that did not arrive is not put back
// into the scroll remainder.
TEST_F(InjectorTest, AShortDeliveryChangesNothingOfTheState) {
  sim_.script_delivery(0, 5);
  inj_.send_key(42, true);
  sim_.script_delivery(0, 5);
  inj_.send_button(2, true);
  sim_.script_delivery(0, 5);
  inj_.send_scroll(0, 150);
  EXPECT_TRUE(inj_.held_keys().contains(42));
  EXPECT_EQ(inj_.held_buttons(), kHeldMiddle);
  EXPECT_EQ(inj_.vertical_remainder(), -0.5);
  EXPECT_EQ(sim_.batches().size(), 3u);  // nothing retried
}

// Once per process: each case runs in a child.
class InjectorShortfallChild : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child. A plain fork would inherit
  // the once-only state, which an earlier short delivery in the same process may already have used
  // up.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The sink exists before the first shortfall, so that one is captured: one of the four records for
// 0x1F600 accepted, with error 87. The second shortfall, on the key press, must add no record,
// hence the exact count of one.
bool first_short_delivery_logged() {
  log::CaptureSink cap;
  platform::sim::SimInput sim;
  InputInjector inj(sim);
  sim.script_delivery(1, 87);
  inj.send_char(0x1F600);
  sim.script_delivery(0, 5);
  inj.send_key(30, true);
  const auto recs = cap.of_target(kInjectorTarget);
  return recs.size() == 1 && recs[0].level == log::Level::Debug && recs[0].message == kShortDelivery &&
         recs[0].field("sent") == "1" && recs[0].field("expected") == "4" && recs[0].field("error") == "87";
}

// The first shortfall happens before a sink exists and still uses up the single report, so the
// sink created afterwards stays empty.
bool later_short_deliveries_silent() {
  platform::sim::SimInput sim;
  InputInjector inj(sim);
  // Nothing records or shows debug output yet.
  sim.script_delivery(0, 5);
  inj.send_key(30, true);
  log::CaptureSink cap;
  sim.script_delivery(0, 5);
  inj.send_key(30, false);
  return cap.of_target(kInjectorTarget).empty();
}

TEST_F(InjectorShortfallChild, TheFirstShortDeliveryIsLoggedWithItsFields) {
  // The result comes back as the child's exit code, since expectations recorded in the child would
  // not reach the parent. The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(std::exit(first_short_delivery_logged() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(InjectorShortfallChild, LaterShortDeliveriesAreSilentEvenWhenTheFirstWasNotShown) {
  EXPECT_EXIT(std::exit(later_short_deliveries_silent() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune::core::input
