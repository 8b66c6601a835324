// Virtual pads on the simulated bus: the requests byte for byte, the reports,
// the fallbacks to a recording pad, and rumble.

#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "kestrune-core/input/pad_reports.hpp"
#include "kestrune-core/input/types.hpp"
#include "kestrune-core/input/vigem.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/pad_bus.hpp"

namespace kestrune::core::input {
namespace {

namespace pb = platform::pad_bus;
namespace w = service::wire;
using platform::sim::SimBusRequest;
using platform::sim::SimPadBus;

// Little-endian helpers for the expected buffers.
void le32(Bytes& b, std::uint32_t v) {
  // Lowest byte first: 16 becomes 10 00 00 00 in hex, whatever the byte order of the host.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The eight bytes that open each expected request. The size counts these eight as well, so a
// request without a payload says 8 and one with a 12-byte report says 20.
Bytes header(std::uint32_t size, std::uint32_t serial) {
  Bytes b;
  le32(b, size);
  le32(b, serial);
  return b;
}
// Takes its first argument by value, so a temporary from header() can be extended and returned
// without touching a caller's buffer.
Bytes cat(Bytes a, std::initializer_list<std::uint8_t> more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Reduces requests to their codes, for tests that care about which requests were made and in what
// order but not about their contents.
std::vector<std::uint32_t> codes(const std::vector<SimBusRequest>& rs) {
  std::vector<std::uint32_t> out;
  for (const auto& r : rs) out.push_back(r.code);
  return out;
}

// Pads opened in a test body are locals, so they are destroyed before the fixture's bus and clock,
// which they still use while unplugging. The sink is handed to nobody; tests read from it what was
// logged during the calls.
class PadTest : public ::testing::Test {
 protected:
  std::unique_ptr<VirtualPad> open(std::uint8_t kind, std::uint8_t target) {
    return open_virtual_pad(kind, target, bus_, clock_);
  }
  SimPadBus bus_;
  platform::sim::ManualClock clock_;
  log::CaptureSink cap_;
};

TEST_F(PadTest, OpeningChecksTheVersionPlugsInAndWaitsUntilReady) {
  struct Case {
    std::uint8_t kind, target;
    std::uint32_t type;
    std::uint16_t vendor, product;
  };
  const Case cases[] = {
      {1, 0, pb::kTargetDs4, 0x054C, 0x05C4},
      {3, 1, pb::kTargetXbox360, 0x045E, 0x028E},
  };
  for (const auto& c : cases) {
    // A bus of its own for each case, so that serials start again at 1 and the request list and
    // handle count hold this pad alone.
    SimPadBus bus;
    auto pad = open_virtual_pad(c.kind, c.target, bus, clock_);
    ASSERT_EQ(dynamic_cast<RecordingPad*>(pad.get()), nullptr);
    // The plug-in request is 16 bytes: 8 of header, 4 of target type, then 2 each for vendor and
    // product. For the first case the vendor 0x054C goes out as 4C 05.
    Bytes plug = header(16, 1);
    le32(plug, c.type);
    le16(plug, c.vendor);
    le16(plug, c.product);
    // Comparing the whole list pins the order and also shows that nothing else was asked of the
    // bus during opening.
    EXPECT_EQ(bus.requests(), (std::vector<SimBusRequest>{{1, 0x2AA00C, header(8, 1)},
                                                         {1, 0x2AA004, plug},
                                                         {1, 0x2AA010, header(8, 1)}}));
    EXPECT_EQ(pad->kind(), c.kind);
    // Destroying the pad is what unplugs it; there is no separate close call. The bus has to
    // outlive the pad for this.
    pad.reset();
    // Dropped: unplugged, then the handle closed.
    EXPECT_EQ(bus.requests().back(), (SimBusRequest{1, 0x2AA008, header(8, 1)}));
    EXPECT_TRUE(bus.plugged().empty());
    EXPECT_EQ(bus.handles_closed(), 1u);
  }
  EXPECT_TRUE(cap_.records().empty()) << cap_.dump();
}

TEST_F(PadTest, KindAndTargetChooseThePad) {
  struct Case {
    std::uint8_t kind, target;
    bool ds4;
  };
  // With target 0 the kind decides: 0 to 2 give a DualShock 4, 3 and above, 255 included, an Xbox
  // 360 pad. Target 1 means Xbox 360 even for kinds 0 and 2, and targets 2 and 9 mean DualShock 4
  // even for kind 3.
  const Case cases[] = {
      {0, 0, true},  {1, 0, true},  {2, 0, true},   {3, 0, false}, {4, 0, false}, {5, 0, false},
      {255, 0, false}, {0, 1, false}, {2, 1, false}, {3, 2, true},  {5, 2, true},  {3, 9, true}, {0, 255, true},
  };
  for (const auto& c : cases) {
    SimPadBus bus;
    auto pad = open_virtual_pad(c.kind, c.target, bus, clock_);
    ASSERT_EQ(bus.plugged().size(), 1u);
    const auto p = bus.plugged()[0];
    EXPECT_EQ(p.target_type, c.ds4 ? pb::kTargetDs4 : pb::kTargetXbox360) << int(c.kind) << "/" << int(c.target);
    EXPECT_EQ(p.vendor, c.ds4 ? 0x054C : 0x045E);
    EXPECT_EQ(p.product, c.ds4 ? 0x05C4 : 0x028E);
    // Only the DualShock 4 pads offer a rumble reader, so callers must be ready for an empty
    // optional.
    EXPECT_EQ(pad->rumble_reader().has_value(), c.ds4);
  }
}

TEST_F(PadTest, Xbox360ReportsRemapTheButtons) {
  auto pad = open(3, 0);
  struct Case {
    w::GamepadState state;
    Bytes report;
  };
  // A report is two bytes of buttons, two triggers, then four stick axes of two bytes, all low
  // byte first. South, d-pad up and start become 0x1000, 0x0001 and 0x0010, hence 11 10. With
  // every button held the mask is 0xF7FF: bit 0x0800 stays clear. Axes pass unchanged, -32768 as
  // 00 80.
  const Case cases[] = {
      {{}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Every button, and higher bits that mean nothing.
      {{0xFFFF8000u | 0x7FFF, -32768, 32767, 1, -2, 0x80, 0xFF},
       {0xFF, 0xF7, 0x80, 0xFF, 0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFE, 0xFF}},
      {{w::kButtonSouth | w::kButtonDpadUp | w::kButtonStart, 0, 0, 0, 0, 0, 0}, {0x11, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{w::kButtonNorth | w::kButtonGuide | w::kButtonRightShoulder, 0, 0, 0, 0, 0, 0},
       {0x00, 0x86, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{w::kButtonBack | w::kButtonLeftStick | w::kButtonDpadRight, 0, 0, 0, 0, 0, 0},
       {0x68, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const std::size_t before = bus_.requests().size();
    pad->update(c.state);
    const auto rs = bus_.requests();
    // One update makes exactly one request, even for the neutral state; nothing is held back or
    // repeated.
    ASSERT_EQ(rs.size(), before + 1);
    // 20 is the 8-byte header plus the 12-byte report.
    Bytes want = header(20, 1);
    want.insert(want.end(), c.report.begin(), c.report.end());
    EXPECT_EQ(rs.back(), (SimBusRequest{1, 0x2AA808, want}));
  }
}

TEST_F(PadTest, Ds4ExtendedReportByteForByte) {
  auto pad = open(1, 0);
  const w::GamepadState s{w::kButtonWest | w::kButtonSouth | w::kButtonGuide | w::kButtonBack | w::kButtonDpadUp |
                              w::kButtonDpadRight,
                          -32768, -32768, 32767, 32767, 10, 0};
  pad->update(s);
  // 71 is the 8-byte header plus the 63 bytes of the extended report.
  Bytes want = header(71, 1);
  // The vertical axes are flipped, so -32768 on the left stick gives 0xFF and 32767 on the right
  // gives 0x00. No button of the state stands for L2: its bit, 0x04 in the sixth byte, is set
  // because the left trigger is 10, while the right trigger at 0 leaves R2 clear.
  const std::uint8_t report[63] = {
      0x00, 0xFF, 0xFF, 0x00,  // sticks: left full left and down, right full right and up
      0x31, 0x14,              // north-east, square, cross, L2, share
      0x01,                    // PS
      10, 0,                   // triggers
      0x00, 0x00,              // timestamp of the first report
      0xFF,                    // battery
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 12 … 28
      0x1A, 0, 0,                                         // 29 … 31
      1, 0,                                               // one touch packet, counter 0
      0x80, 0, 0, 0, 0x80, 0, 0, 0, 0,                    // 34 … 42
      0x80, 0, 0, 0, 0x80, 0, 0, 0, 0,                    // 43 … 51
      0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0,              // 52 … 62
  };
  want.insert(want.end(), std::begin(report), std::end(report));
  // Guards the table above: a miscounted row of zeros stops here with a clear message rather than
  // as a long buffer mismatch.
  ASSERT_EQ(want.size(), 71u);
  EXPECT_EQ(bus_.requests().back(), (SimBusRequest{1, 0x2AA80C, want}));
  // The extended report went through: no short one.
  EXPECT_EQ(codes(bus_.requests()), (std::vector<std::uint32_t>{0x2AA00C, 0x2AA004, 0x2AA010, 0x2AA80C}));
}

TEST(Ds4Report, AllSixteenDpadCombinations) {
  // Bits: up 1, down 2, left 4, right 8. 0 north … 7 north-west, 8 none.
  const std::uint8_t want[16] = {8, 0, 4, 8, 6, 7, 5, 8, 2, 1, 3, 8, 8, 8, 8, 8};
  // The loop counter doubles as the index into the table. Bits 9, up and right, give 1 for
  // north-east; bits 3, up and down, give 8, and so does any set holding two opposite directions,
  // such as 7.
  for (unsigned bits = 0; bits < 16; ++bits) {
    std::uint32_t buttons = 0;
    if (bits & 1) buttons |= w::kButtonDpadUp;
    if (bits & 2) buttons |= w::kButtonDpadDown;
    if (bits & 4) buttons |= w::kButtonDpadLeft;
    if (bits & 8) buttons |= w::kButtonDpadRight;
    EXPECT_EQ(ds4_dpad(buttons), want[bits]) << bits;
    // With no other button held the d-pad value is the whole button word, so this also shows that
    // no stray bits are set.
    EXPECT_EQ(ds4_report({buttons, 0, 0, 0, 0, 0, 0}).buttons, want[bits]) << bits;
  }
}

TEST(Ds4Report, StickExtremesAndButtons) {
  struct Case {
    std::int16_t x, y;
    std::uint8_t bx, by;
  };
  // Horizontal values fit (x + 32768) >> 8: -1 gives 32767 >> 8 = 127. Vertical ones fit the same
  // sum on the negated value, capped at 32767: -256 gives 33024 >> 8 = 129. Without the cap,
  // -32768 would reach 256 and not fit a byte. Flipping the finished byte instead would rest the
  // stick at 127, not 128.
  const Case cases[] = {
      {0, 0, 128, 128},       {-32768, -32768, 0, 255}, {32767, 32767, 255, 0},
      {-1, -1, 127, 128},     {255, -256, 128, 129},    {-32767, 1, 0, 127},
  };
  for (const auto& c : cases) {
    const Ds4Report r = ds4_report({0, c.x, c.y, c.x, c.y, 0, 0});
    EXPECT_EQ(r.left_x, c.bx) << c.x;
    EXPECT_EQ(r.left_y, c.by) << c.y;
    EXPECT_EQ(r.right_x, c.bx) << c.x;
    EXPECT_EQ(r.right_y, c.by) << c.y;
  }
  // Triggers of 1 are enough to set the L2 and R2 bits, which the full button word needs. The last
  // byte of buttons, special, still comes out as 1 with every input bit set.
  const Ds4Report all = ds4_report({0xFFFFFFFFu, 0, 0, 0, 0, 1, 1});
  EXPECT_EQ(all.buttons, 0xFFF8);  // every button, opposite d-pad directions: none
  EXPECT_EQ(all.special, 1);
  EXPECT_EQ(all.bytes(), (std::array<std::uint8_t, 9>{128, 128, 128, 128, 0xF8, 0xFF, 1, 1, 1}));
}

TEST_F(PadTest, Ds4TimestampFollowsTheClock) {
  auto pad = open(1, 2);
  auto* vp = dynamic_cast<VigemPad*>(pad.get());
  ASSERT_NE(vp, nullptr);
  auto timestamp_sent = [&] {
    const auto in = bus_.requests().back().input;
    // Skips the 8 header bytes; the timestamp is at offsets 9 and 10 of the report, low byte
    // first.
    return static_cast<std::uint16_t>(in[8 + 9] | in[8 + 10] << 8);
  };
  pad->update({});
  EXPECT_EQ(timestamp_sent(), 0);
  clock_.advance(std::chrono::milliseconds(16));
  pad->update({});
  // One step is 5333 ns, so 16 ms is 16,000,000 / 5333, rounded down to 3000.
  EXPECT_EQ(timestamp_sent(), 3000);
  // Wraps at 16 bits.
  clock_.advance(std::chrono::nanoseconds(5333LL * 65536 + 5333 * 2));
  pad->update({});
  // The advance was 65536 steps, a full turn that cancels out, plus two more: 3000 + 2.
  EXPECT_EQ(timestamp_sent(), 3002);
  EXPECT_EQ(vp->ds4_timestamp(), 3002);
  // One step from 65535 wraps to 0, and 5332 ns, just short of a step, leaves the value as it was.
  EXPECT_EQ(ds4_advance_timestamp(65535, std::chrono::nanoseconds(5333)), 0);
  EXPECT_EQ(ds4_advance_timestamp(7, std::chrono::nanoseconds(5332)), 7);
}

// Once per process: the DualShock 4 record is checked in a child.
class PadOnceChild : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for the child, so once-per-process state starts
  // fresh there. A plain fork would inherit whatever earlier tests had already logged.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Three updates on a bus that refuses extended reports.
bool refused_extended_reports_fall_back() {
  log::CaptureSink cap;
  SimPadBus bus;
  platform::sim::ManualClock clock;
  // Has to come before the updates; the refusal carries error 31, which the warning must then
  // quote.
  bus.refuse_extended_reports(31);
  auto pad = open_virtual_pad(1, 0, bus, clock);
  for (int i = 0; i < 3; ++i) pad->update({w::kButtonGuide, 0, 0, 0, 0, 0, 0});
  std::vector<std::size_t> sizes;
  for (const auto& r : bus.requests()) {
    // Both forms use the same request code, so the size is what tells the extended report, 71
    // bytes, from the short one, 20.
    if (r.code == 0x2AA80C) sizes.push_back(r.input.size());
  }
  // A refusal is not remembered: each update tries the extended form first and then sends the
  // short one.
  const bool fallback = sizes == std::vector<std::size_t>{71, 20, 71, 20, 71, 20};
  // The short form: 9 bytes and 3 of padding.
  const Bytes short_form = bus.requests().back().input;
  // Offset 6 of the report is the byte holding the guide button. The 9 report bytes end at index
  // 16, so 17 to 19 are padding and must be zero.
  const bool padded = short_form.size() == 20 && short_form[8 + 6] == 1 && short_form[17] == 0 &&
                      short_form[18] == 0 && short_form[19] == 0;
  // Three refusals, one warning. The success message must not appear, since a short report going
  // through does not count as an accepted extended one.
  const bool once = cap.count(log::Level::Warn, kVigemTarget, kDs4ExtendedFailed) == 1 &&
                    cap.contains(log::Level::Warn, kVigemTarget, kDs4ExtendedFailed, {{"err", "win error: 31"}}) &&
                    cap.count(log::Level::Info, kVigemTarget, kDs4ExtendedOk) == 0;
  return fallback && padded && once;
}

// Two pads, three accepted extended reports.
bool accepted_extended_report_logged_once() {
  log::CaptureSink cap;
  SimPadBus bus;
  platform::sim::ManualClock clock;
  auto pad = open_virtual_pad(1, 0, bus, clock);
  auto second = open_virtual_pad(2, 0, bus, clock);
  pad->update({});
  second->update({});
  pad->update({});
  // The limit holds across pads, not for each: two pads and three accepted reports still leave a
  // single message.
  return cap.count(log::Level::Info, kVigemTarget, kDs4ExtendedOk) == 1 &&
         cap.count(log::Level::Warn, kVigemTarget, kDs4ExtendedFailed) == 0;
}

TEST_F(PadOnceChild, RefusedExtendedReportsFallBackEveryTimeAndWarnOnce) {
  // A failed expectation inside the child would not reach the parent, so the checks come back as a
  // bool and cross over as the exit code.
  EXPECT_EXIT(std::exit(refused_extended_reports_fall_back() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(PadOnceChild, AnAcceptedExtendedReportIsLoggedOnce) {
  EXPECT_EXIT(std::exit(accepted_extended_report_logged_once() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Builds the expected warning by putting the error in the first {} of the message. Were the
// placeholder gone, replace would throw and the test would fail at once.
std::string unavailable(std::string_view error) {
  std::string s(kPadUnavailable);
  s.replace(s.find("{}"), 2, error);
  return s;
}

TEST_F(PadTest, WithoutABusARecordingPadCountsUpdates) {
  bus_.set_interfaces({});
  auto pad = open(255, 0);
  auto* rec = dynamic_cast<RecordingPad*>(pad.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(cap_.records().size(), 1u) << cap_.dump();
  EXPECT_TRUE(cap_.contains(log::Level::Warn, kPadTypesTarget, unavailable("bus not found"))) << cap_.dump();
  EXPECT_EQ(pad->kind(), 4);  // an unset kind reads back as Standard
  EXPECT_FALSE(pad->rumble_reader().has_value());
  const w::GamepadState s{w::kButtonEast, 1, 2, 3, 4, 5, 6};
  pad->update({});
  pad->update(s);
  // The recording pad counts the neutral update too and keeps the last state whole.
  EXPECT_EQ(rec->update_count(), 2u);
  EXPECT_EQ(rec->last_state(), s);
  // Still the one warning from opening; updates add none.
  EXPECT_EQ(cap_.records().size(), 1u);
  EXPECT_EQ(RecordingPad(3).kind(), 3);
}

TEST_F(PadTest, RefusedSerialsAreSkippedUpTo0xFFFE) {
  // Serials are tried upwards from 1, so with 1 and 2 refused the pad ends up at 3.
  bus_.refuse_serials_through(2);
  auto pad = open(3, 1);
  EXPECT_EQ(bus_.plugged().at(0).serial, 3u);

  SimPadBus full;
  full.refuse_serials_through(0xFFFF);
  auto none = open_virtual_pad(3, 1, full, clock_);
  ASSERT_NE(dynamic_cast<RecordingPad*>(none.get()), nullptr);
  std::uint32_t tried = 0;
  std::uint32_t last = 0;
  for (const auto& r : full.requests()) {
    if (r.code != 0x2AA004) continue;
    ++tried;
    // Bytes 0 to 3 are the size, so the serial starts at byte 4, low byte first.
    last = r.input[4] | r.input[5] << 8 | r.input[6] << 16 | r.input[7] << 24;
    // Comparing with the running count shows that the serials go up by one from 1, with no gap or
    // repeat.
    EXPECT_EQ(last, tried);
  }
  EXPECT_EQ(tried, 0xFFFEu);
  EXPECT_EQ(last, 0xFFFEu);
  // Never plugged in: nothing to unplug; the handle is closed.
  EXPECT_EQ(full.requests().back().code, 0x2AA004u);
  EXPECT_EQ(full.handles_closed(), 1u);
  EXPECT_TRUE(cap_.contains(log::Level::Warn, kPadTypesTarget, unavailable("no free slot"))) << cap_.dump();
}

TEST_F(PadTest, BusOpeningFailures) {
  // An empty error marks a case that must still give a bus pad. The handle count is 0 where
  // opening itself fails and 1 where the failure comes after it, or where there is none.
  struct Case {
    const char* what;
    std::function<void(SimPadBus&)> setup;
    std::string error;  // empty: a bus pad
    std::size_t handles;
  };
  // The lambdas below capture this string by reference, so it must stay alive as long as the cases
  // do.
  const std::string path = SimPadBus::kSimBusPath;
  const Case cases[] = {
      {"listing fails", [](SimPadBus& b) { b.fail_listing(13); }, "win error: 13", 0},
      {"path unreadable", [](SimPadBus& b) { b.set_interfaces({err(std::uint32_t{122})}); }, "win error: 122", 0},
      {"access refused", [&](SimPadBus& b) { b.fail_open(path, 5); }, "bus access failed: 5", 0},
      {"version refused", [](SimPadBus& b) { b.refuse_version(true); }, "bus version mismatch", 1},
      {"first interface unreadable, second fine",
       [&](SimPadBus& b) { b.set_interfaces({err(std::uint32_t{122}), path}); }, "", 1},
      {"an error of a later interface is the one told",
       [&](SimPadBus& b) {
         b.set_interfaces({err(std::uint32_t{122}), path});
         b.fail_open(path, 32);
       },
       "bus access failed: 32", 0},
      {"an old bus answers readiness with invalid parameter", [](SimPadBus& b) { b.refuse_readiness(87); }, "", 1},
      {"readiness refused", [](SimPadBus& b) { b.refuse_readiness(1167); }, "win error: 1167", 1},
  };
  for (const auto& c : cases) {
    // A sink for each case, so the count of one warning is not mixed with those of earlier cases.
    log::CaptureSink cap;
    SimPadBus bus;
    c.setup(bus);
    auto pad = open_virtual_pad(1, 0, bus, clock_);
    EXPECT_EQ(bus.handles_opened(), c.handles) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(dynamic_cast<RecordingPad*>(pad.get()), nullptr) << c.what;
      EXPECT_TRUE(cap.records().empty()) << c.what << cap.dump();
      // The pad is still alive here and holds its handle, so the checks below, which want it
      // closed, apply to failed openings alone.
      continue;
    }
    EXPECT_NE(dynamic_cast<RecordingPad*>(pad.get()), nullptr) << c.what;
    EXPECT_EQ(cap.records().size(), 1u) << c.what << cap.dump();
    EXPECT_TRUE(cap.contains(log::Level::Warn, kPadTypesTarget, unavailable(c.error))) << c.what << cap.dump();
    // The recording pad still lives at this point, so the handle was given back during the
    // fallback and not by the pad's destruction.
    EXPECT_EQ(bus.handles_closed(), c.handles) << c.what;
    EXPECT_TRUE(bus.plugged().empty()) << c.what;
  }
}

TEST_F(PadTest, AFailedReadinessUnplugsWhatWasPluggedIn) {
  bus_.refuse_readiness(1167);
  auto pad = open(3, 0);
  // The last code is the unplug, sent although opening failed; without it the target would stay on
  // the bus with no pad owning it.
  EXPECT_EQ(codes(bus_.requests()), (std::vector<std::uint32_t>{0x2AA00C, 0x2AA004, 0x2AA010, 0x2AA008}));
  EXPECT_EQ(bus_.requests().back().input, header(8, 1));
}

TEST_F(PadTest, TargetRequestsAndTheirErrors) {
  auto bus = bus_.open(SimPadBus::kSimBusPath);
  ASSERT_TRUE(bus);
  // Drives the request functions directly, without a pad around them, so that their errors can be
  // seen; a pad's update drops them.
  VigemClient t = make_target(*bus, PadType::Xbox360);
  // Not plugged in: refused without asking the bus.
  const VigemError not_plugged{VigemErrorKind::NotPluggedIn, 0};
  EXPECT_EQ(wait_ready(t).error(), not_plugged);
  EXPECT_EQ(unplug(t).error(), not_plugged);
  EXPECT_EQ(send_xbox360_report(t, {}).error(), not_plugged);
  EXPECT_EQ(send_ds4_report(t, {}).error(), not_plugged);
  EXPECT_EQ(send_ds4_report_ex(t, {}).error(), not_plugged);
  EXPECT_EQ(await_ds4_notification(**bus, 0).error(), not_plugged);
  // Opening the bus made no request either, so the list is empty as a whole.
  EXPECT_TRUE(bus_.requests().empty());

  ASSERT_TRUE(plug_in(t));
  EXPECT_EQ(plug_in(t).error(), (VigemError{VigemErrorKind::AlreadyConnected, 0}));
  bus_.refuse_xbox360_reports(55);
  // Error 55 gets a kind of its own, with the code reset to 0, while 31 below is passed on as a
  // plain Win error with its number.
  EXPECT_EQ(send_xbox360_report(t, {}).error(), (VigemError{VigemErrorKind::TargetNotReady, 0}));
  bus_.refuse_xbox360_reports(31);
  EXPECT_EQ(send_xbox360_report(t, {}).error(), (VigemError{VigemErrorKind::Win, 31}));
  // A DualShock 4 report to an Xbox 360 target: the bus's own refusal.
  EXPECT_EQ(send_ds4_report(t, {}).error(), (VigemError{VigemErrorKind::Win, pb::kErrorDeviceNotReady}));
  ASSERT_TRUE(unplug(t));
  // Serial 0 marks a target that is not plugged in; the wait for notifications above was refused
  // for that same value.
  EXPECT_EQ(t.serial, 0u);
}

TEST(VigemErrorText, EveryKind) {
  // Only the Win and BusAccessFailed texts carry the code; the other kinds are fixed phrases.
  const std::pair<VigemError, std::string> cases[] = {
      {{VigemErrorKind::Win, 1167}, "win error: 1167"},
      {{VigemErrorKind::BusNotFound}, "bus not found"},
      {{VigemErrorKind::BusAccessFailed, 5}, "bus access failed: 5"},
      {{VigemErrorKind::BusVersionMismatch}, "bus version mismatch"},
      {{VigemErrorKind::NoFreeSlot}, "no free slot"},
      {{VigemErrorKind::AlreadyConnected}, "already connected"},
      {{VigemErrorKind::NotPluggedIn}, "not plugged in"},
      {{VigemErrorKind::TargetNotReady}, "target not ready"},
      {{VigemErrorKind::UserIndexOutOfRange}, "user index out of range"},
      {{VigemErrorKind::OperationAborted}, "operation aborted"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

TEST_F(PadTest, RumbleComesFromTheGamesOutput) {
  auto pad = open(1, 0);
  auto reader = pad->rumble_reader();
  ASSERT_TRUE(reader.has_value());
  bus_.deliver_output({0x22, 0x99, {1, 2, 3}});
  // Output delivered before anyone waits is kept for the next wait. The two motor values swap
  // places: 0x22, 0x99 from the game is read as 0x99, 0x22.
  EXPECT_EQ(reader->await_notification(), (Rumble{0x99, 0x22}));
  EXPECT_EQ(bus_.requests().back(), (SimBusRequest{1, 0x2AA810, cat(header(16, 1), {0, 0, 0, 0, 0, 0, 0, 0})}));

  // A reader waiting on another thread gets the next output.
  std::optional<Rumble> got;
  std::thread waiter([&] { got = reader->await_notification(); });
  // Makes sure the reader is already waiting when the output comes; otherwise this could turn into
  // the case above, where output was there first.
  ASSERT_TRUE(bus_.wait_for_waiting_notifications(1, std::chrono::seconds(10)));
  bus_.deliver_output({0, 0xFF, {}});
  waiter.join();
  // Read only after the join, as the other thread writes it.
  EXPECT_EQ(got, (Rumble{0xFF, 0}));
  EXPECT_TRUE(cap_.records().empty()) << cap_.dump();

  bus_.fail_notifications(31);
  EXPECT_FALSE(reader->await_notification().has_value());
  EXPECT_TRUE(cap_.contains(log::Level::Warn, kVigemTarget, kRumbleFailed, {{"err", "win error: 31"}})) << cap_.dump();
}

TEST_F(PadTest, DroppingThePadEndsAWaitingReader) {
  auto pad = open(1, 0);
  auto reader = pad->rumble_reader();
  ASSERT_TRUE(reader.has_value());
  // Starts with a value, so that finding it empty later proves the reader returned and wrote its
  // result.
  std::optional<Rumble> got{Rumble{1, 1}};
  std::thread waiter([&] { got = reader->await_notification(); });
  // Without this the pad might be dropped before the wait began, and the test would not show that
  // a blocked reader is woken.
  ASSERT_TRUE(bus_.wait_for_waiting_notifications(1, std::chrono::seconds(10)));
  pad.reset();
  waiter.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(cap_.contains(log::Level::Warn, kVigemTarget, kRumbleFailed,
                            {{"err", "win error: " + std::to_string(pb::kErrorOperationAborted)}}))
      << cap_.dump();
  // The reader outlives the pad safely: later waits fail at once.
  EXPECT_FALSE(reader->await_notification().has_value());
}

TEST_F(PadTest, UpdatesLogNothingAndBusErrorsAreDropped) {
  auto x = open(3, 1);
  bus_.refuse_xbox360_reports(55);
  // Every report here is refused with error 55, the not-ready answer. update reports nothing to
  // its caller, so the empty log shows the error ends there.
  for (int i = 0; i < 5; ++i) x->update({0xFFFFFFFFu, INT16_MIN, INT16_MIN, INT16_MAX, INT16_MAX, 255, 255});
  EXPECT_TRUE(cap_.records().empty()) << cap_.dump();
}

}  // namespace
}  // namespace kestrune::core::input
