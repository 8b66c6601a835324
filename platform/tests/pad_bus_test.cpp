// The pad bus: reports as uinput events, the uinput bus where there is no
// device, and the simulated bus's own answers.

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <filesystem>
#include <fstream>

#include "common/byte_order.hpp"
#include "platform/linux/pad_bus_uinput.hpp"
#include "platform/os_error.hpp"
#include "platform/sim/pad_bus.hpp"

namespace kestrune::platform::pad_bus {
namespace {

// Only the events of these codes, in order, without the SYN_REPORT.
std::vector<PadEvent> pick(const std::vector<PadEvent>& events, std::initializer_list<std::uint16_t> abs_codes,
                           std::initializer_list<std::uint16_t> key_codes) {
  std::vector<PadEvent> out;
  for (const auto& e : events) {
    // A code number means something only together with its type, so each event is looked up in the
    // list for its own type. A caller that passes no key codes gets no key events at all.
    const auto& codes = e.type == EV_ABS ? abs_codes : key_codes;
    // EV_SYN is tested for separately because it would otherwise be searched for among the key
    // codes.
    if (e.type != EV_SYN && std::find(codes.begin(), codes.end(), e.code) != codes.end()) out.push_back(e);
  }
  return out;
}

TEST(UinputReports, Xbox360ReportEvents) {
  struct Case {
    const char* what;
    std::array<std::uint8_t, 12> report;
    std::vector<PadEvent> abs;   // X, Y, RX, RY, Z, RZ, HAT0X, HAT0Y in report order
    std::vector<PadEvent> keys;  // the keys pressed
  };
  auto abs = [](std::uint16_t code, std::int32_t v) { return PadEvent{EV_ABS, code, v}; };
  auto key = [](std::uint16_t code) { return PadEvent{EV_KEY, code, 1}; };
  // Worked row, sticks and triggers: bytes 2 and 3 are the triggers, then come four little-endian
  // 16-bit axes. 0x00 0x80 is -32768, which X keeps and Y turns into 32767, since 32768 would not
  // fit. 0xFF 0x7F is 32767, kept for RX and negated to -32767 for RY. In the last row 0xFF holds
  // all four d-pad directions, which cancel to 0 on both axes, and bit 0x08 of 0x6B gives no key.
  const Case cases[] = {
      {"at rest", {}, {abs(ABS_HAT0X, 0), abs(ABS_HAT0Y, 0), abs(ABS_Z, 0), abs(ABS_RZ, 0), abs(ABS_X, 0),
                       abs(ABS_Y, 0), abs(ABS_RX, 0), abs(ABS_RY, 0)}, {}},
      // Up is positive in the report, negative on evdev; -32768 turns into 32767.
      {"sticks and triggers",
       {0x00, 0x00, 0x10, 0xFF, 0x00, 0x80, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0x7F},
       {abs(ABS_HAT0X, 0), abs(ABS_HAT0Y, 0), abs(ABS_Z, 0x10), abs(ABS_RZ, 0xFF), abs(ABS_X, -32768),
        abs(ABS_Y, 32767), abs(ABS_RX, 32767), abs(ABS_RY, -32767)},
       {}},
      {"d-pad up and left, A, Y, guide",
       {0x05, 0x94, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {abs(ABS_HAT0X, -1), abs(ABS_HAT0Y, -1), abs(ABS_Z, 0), abs(ABS_RZ, 0), abs(ABS_X, 0), abs(ABS_Y, 0),
        abs(ABS_RX, 0), abs(ABS_RY, 0)},
       {key(BTN_SOUTH), key(BTN_NORTH), key(BTN_MODE)}},
      {"opposite d-pad directions, every other button",
       {0xFF, 0x6B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {abs(ABS_HAT0X, 0), abs(ABS_HAT0Y, 0), abs(ABS_Z, 0), abs(ABS_RZ, 0), abs(ABS_X, 0), abs(ABS_Y, 0),
        abs(ABS_RX, 0), abs(ABS_RY, 0)},
       {key(BTN_EAST), key(BTN_WEST), key(BTN_TL), key(BTN_TR), key(BTN_SELECT), key(BTN_START), key(BTN_THUMBL),
        key(BTN_THUMBR)}},
  };
  for (const auto& c : cases) {
    const auto events = xbox360_events(c.report);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty());
    // The sync event has to be last: evdev readers take the events before it as one frame.
    EXPECT_EQ(events.back(), (PadEvent{EV_SYN, SYN_REPORT, 0})) << c.what;
    // The comparison is ordered. The hat comes first, then the triggers, then the sticks, whatever
    // the order of the codes asked for here; axes at 0 are expected too.
    EXPECT_EQ(pick(events, {ABS_X, ABS_Y, ABS_RX, ABS_RY, ABS_Z, ABS_RZ, ABS_HAT0X, ABS_HAT0Y}, {}), c.abs) << c.what;
    std::vector<PadEvent> pressed;
    for (const auto& e : events) {
      // Releases carry the value 0 and are passed over, so only held buttons are compared, in the
      // order they were emitted.
      if (e.type == EV_KEY && e.value == 1) pressed.push_back(e);
    }
    EXPECT_EQ(pressed, c.keys) << c.what;
  }
}

TEST(UinputReports, Ds4ReportEvents) {
  // Sticks as the report has them (0 up); the hat from the d-pad nibble.
  const std::pair<std::uint8_t, std::pair<int, int>> hats[] = {
      {0, {0, -1}}, {1, {1, -1}}, {2, {1, 0}},  {3, {1, 1}},   {4, {0, 1}},
      {5, {-1, 1}}, {6, {-1, 0}}, {7, {-1, -1}}, {8, {0, 0}}, {15, {0, 0}},
  };
  // The nibble counts eighths of a turn clockwise from up: 1 is up and right, (1, -1), and 5 is
  // down and left, (-1, 1). Both 8 and 15 stand for a centred hat.
  for (const auto& [nibble, hat] : hats) {
    // Four different stick values, so that two swapped axes cannot pass unnoticed.
    const std::array<std::uint8_t, 9> report{0, 255, 12, 200, nibble, 0, 0, 0, 0};
    const auto events = ds4_events(report);
    EXPECT_EQ(pick(events, {ABS_HAT0X, ABS_HAT0Y, ABS_X, ABS_Y, ABS_RX, ABS_RY}, {}),
              (std::vector<PadEvent>{{EV_ABS, ABS_HAT0X, hat.first},
                                     {EV_ABS, ABS_HAT0Y, hat.second},
                                     {EV_ABS, ABS_X, 0},
                                     {EV_ABS, ABS_Y, 255},
                                     {EV_ABS, ABS_RX, 12},
                                     {EV_ABS, ABS_RY, 200}}))
        << int(nibble);
  }
  // Square, cross, L2, share, R3; PS; the triggers' own axes.
  const std::array<std::uint8_t, 9> report{128, 128, 128, 128, 0x38, 0x94, 0x01, 40, 0};
  // In byte 4 the low nibble 8 centres the hat and 0x30 is square and cross. Byte 5 is 0x94: 0x04
  // for L2, 0x10 for share, 0x80 for R3. Bit 0x01 of byte 6 is PS, and byte 7 is how far L2 is
  // pulled, 40.
  const auto events = ds4_events(report);
  std::vector<std::uint16_t> pressed;
  for (const auto& e : events) {
    if (e.type == EV_KEY && e.value == 1) pressed.push_back(e.code);
  }
  EXPECT_EQ(pressed, (std::vector<std::uint16_t>{BTN_WEST, BTN_SOUTH, BTN_TL2, BTN_SELECT, BTN_THUMBR, BTN_MODE}));
  EXPECT_EQ(pick(events, {ABS_Z, ABS_RZ}, {}), (std::vector<PadEvent>{{EV_ABS, ABS_Z, 40}, {EV_ABS, ABS_RZ, 0}}));
  EXPECT_EQ(events.back(), (PadEvent{EV_SYN, SYN_REPORT, 0}));
}

TEST(UinputBus, NoDeviceIsNoInterface) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrune-uinput-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "regular") << "x";
  }
  // Three ways to have no device: nothing there, a plain file, and a path that runs through a
  // plain file. Listing succeeds with an empty list for each; only open() reports an error.
  for (const auto& path : {dir / "missing", dir / "regular", dir / "regular" / "below"}) {
    auto bus = uinput_pad_bus(path.string());
    auto listed = bus->interfaces();
    ASSERT_TRUE(listed) << path;
    EXPECT_TRUE(listed->empty()) << path;
  }
  auto opened = uinput_pad_bus((dir / "missing").string())->open((dir / "missing").string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), static_cast<std::uint32_t>(os_code::kNotFound));
  std::filesystem::remove_all(dir);
}

TEST(SimPadBus, AnswersAsTheBusDoes) {
  sim::SimPadBus bus;
  auto handle = bus.open(sim::SimPadBus::kSimBusPath);
  ASSERT_TRUE(handle);
  auto& h = **handle;
  // A request starts with its own size and then a serial, both little-endian. The stated size and
  // the real length are separate arguments so that they can disagree: req(9, 1, 8) claims 9 bytes
  // in a buffer of 8.
  auto req = [](std::uint32_t size, std::uint32_t serial, std::size_t length) {
    Bytes b(length, 0);
    store_le(b, 0, size);
    store_le(b, 4, serial);
    return b;
  };
  EXPECT_EQ(h.control(kCheckVersion, req(8, 1, 8), {}).ok(), true);
  EXPECT_EQ(h.control(kCheckVersion, req(8, 2, 8), {}).error(), kErrorInvalidParameter);
  EXPECT_EQ(h.control(kCheckVersion, req(9, 1, 8), {}).error(), kErrorInvalidParameter);
  EXPECT_EQ(h.control(0x2AA0FF, req(8, 1, 8), {}).error(), kErrorInvalidFunction);
  // Nothing is plugged in yet, so serial 1 has no target to wait for.
  EXPECT_EQ(h.control(kWaitReady, req(8, 1, 8), {}).error(), kErrorDeviceNotReady);
  Bytes plug = req(16, 1, 16);
  store_le(plug, 8, kTargetDs4);
  EXPECT_TRUE(h.control(kPlugIn, plug, {}).ok());
  // Serial numbers are unique on the bus, whichever handle asks.
  auto other = bus.open(sim::SimPadBus::kSimBusPath);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->control(kPlugIn, plug, {}).error(), sim::kSimSerialTaken);
  // Serial 1 is on the bus, but it was plugged in through the first handle, and a report through
  // another one does not reach it.
  EXPECT_EQ((*other)->control(kDs4Report, req(20, 1, 20), {}).error(), kErrorDeviceNotReady);
  EXPECT_TRUE(h.control(kDs4Report, req(20, 1, 20), {}).ok());
  // Here size and length agree, and 21 is still refused: this report is accepted at 20.
  EXPECT_EQ(h.control(kDs4Report, req(21, 1, 21), {}).error(), kErrorInvalidParameter);
  // Serial 1 was plugged in as a DS4, so the other kind of report finds no target under it.
  EXPECT_EQ(h.control(kXbox360Report, req(20, 1, 20), {}).error(), kErrorDeviceNotReady);
  std::array<std::uint8_t, 8> small{};
  EXPECT_EQ(h.control(kDs4Notification, req(16, 1, 16), small).error(), kErrorInvalidParameter);
  // Closing unplugs what the handle plugged in; later requests fail.
  h.close();
  EXPECT_TRUE(bus.plugged().empty());
  EXPECT_EQ(h.control(kCheckVersion, req(8, 1, 8), {}).error(), kErrorInvalidHandle);
  // The same serial was refused to this handle above; the close has freed it.
  EXPECT_TRUE((*other)->control(kPlugIn, plug, {}).ok());
  // Every control() call above counts, on both handles: the refused ones and the one made after
  // the close as well.
  EXPECT_EQ(bus.requests().size(), 14u);
}

}  // namespace
}  // namespace kestrune::platform::pad_bus
