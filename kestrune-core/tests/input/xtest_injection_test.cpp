// The injector played through XTest on a private Xvfb, watched by a plain X
// client: where the pointer lands, what the server holds down, and which
// events a focused window gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/input/injector.hpp"
#include "kestrune-core/input/key_tables.hpp"
#include "platform/input.hpp"
#include "platform/os_error.hpp"
#include "platform/signals.hpp"

namespace kestrune::core::input {
namespace {

namespace pi = platform::input;
using testing::InputEventSeen;
using Seen = InputEventSeen::Type;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr unsigned kEvdevOffset = 8;
constexpr std::uint32_t kReturn = 0xFF0D;
constexpr std::uint32_t kKpEnter = 0xFF8D;

// Two monitors side by side; the right one is primary.
const testing::TestMonitor kLeft{"LEFT", 0, 0, 640, 720, false};
const testing::TestMonitor kRight{"RIGHT", 640, 0, 640, 720, true};
const MonitorTarget kLeftTarget{0, 0, 640, 720, 0, 0, kWidth, kHeight};
const MonitorTarget kRightTarget{640, 0, 640, 720, 0, 0, kWidth, kHeight};

class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::Xvfb::start({.width = kWidth, .height = kHeight});
    if (!s) GTEST_SKIP() << s.error();
    server_ = std::move(s).value();
    client_ = testing::XClient::connect(server_->display_name());
    ASSERT_TRUE(client_);
    if (!client_->has_xtest()) GTEST_SKIP() << "the X server has no XTest extension";
    ASSERT_TRUE(client_->set_monitors({kLeft, kRight}));
    input_ = pi::x11_input(server_->display_name());
    injector_ = std::make_unique<InputInjector>(*input_);
  }

  // Returns once the server has handled everything the injector sent (a
  // round trip on its connection), so the client sees the result.
  void settle() { ASSERT_TRUE(input_->cursor_position().has_value()); }

  std::pair<int, int> pointer() {
    settle();
    const auto p = client_->query_pointer();
    return {p.x, p.y};
  }

  std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<testing::XClient> client_;
  std::unique_ptr<pi::InputSystem> input_;
  std::unique_ptr<InputInjector> injector_;
};

TEST_F(XTestInjection, AbsoluteMovesLandOnTheExpectedPixel) {
  struct Case {
    const char* what;
    std::optional<MonitorTarget> target;
    double x, y;
    int px, py;
  };
  const Case cases[] = {
      {"middle of the right monitor (whole screen)", kRightTarget, 0.5, 0.5, 960, 360},
      {"a point of the left monitor (whole screen)", kLeftTarget, 0.25, 0.75, 160, 540},
      // x = 1 is the monitor's right edge, which the normalised form puts on its neighbour's first pixel.
      {"far corner of the left monitor", kLeftTarget, 1, 1, 640, 719},
      {"middle of the primary monitor", std::nullopt, 0.5, 0.5, 960, 360},
      {"a point of the primary monitor", std::nullopt, 0.25, 0.75, 800, 540},
      {"origin of the primary monitor", std::nullopt, 0, 0, 640, 0},
      {"far corner of the primary monitor", std::nullopt, 1, 1, 1279, 719},
  };
  for (const auto& c : cases) {
    injector_->set_target(c.target);
    injector_->send_pointer_absolute(c.x, c.y);
    EXPECT_EQ(pointer(), std::make_pair(c.px, c.py)) << c.what;
  }
}

TEST_F(XTestInjection, RelativeMovesAreKeptOnTheTargetMonitor) {
  client_->warp_pointer(100, 100);
  injector_->send_pointer_relative(3, 2);
  EXPECT_EQ(pointer(), std::make_pair(103, 102));

  struct Case {
    const char* what;
    MonitorTarget target;
    int x0, y0;
    double dx, dy;
    int x, y;
  };
  const Case cases[] = {
      {"past the left monitor's right edge", kLeftTarget, 600, 300, 500, 0, 639, 300},
      {"past its top and left edges", kLeftTarget, 20, 20, -1000, -1000, 0, 0},
      {"past the right monitor's left edge", kRightTarget, 700, 300, -300, 0, 640, 300},
      {"past its bottom edge", kRightTarget, 700, 700, 0, 100, 700, 719},
  };
  for (const auto& c : cases) {
    injector_->set_target(c.target);
    client_->warp_pointer(c.x0, c.y0);
    injector_->send_pointer_relative(c.dx, c.dy);
    EXPECT_EQ(pointer(), std::make_pair(c.x, c.y)) << c.what;
  }
}

TEST_F(XTestInjection, HeldButtonsShowInThePointerMaskUntilFlushed) {
  struct Case {
    std::uint8_t button;
    unsigned mask;
  };
  const Case cases[] = {{0, testing::kButton1Mask}, {1, testing::kButton3Mask}, {2, testing::kButton2Mask}};
  const unsigned all = testing::kButton1Mask | testing::kButton2Mask | testing::kButton3Mask;
  for (const auto& c : cases) {
    injector_->send_button(c.button, true);
    settle();
    EXPECT_EQ(client_->query_pointer().mask & all, c.mask) << int(c.button);
    injector_->send_button(c.button, false);
    settle();
    EXPECT_EQ(client_->query_pointer().mask & all, 0u) << int(c.button);
  }
  for (const auto& c : cases) injector_->send_button(c.button, true);
  settle();
  EXPECT_EQ(client_->query_pointer().mask & all, all);
  injector_->flush_held();
  settle();
  EXPECT_EQ(client_->query_pointer().mask & all, 0u);
}

TEST_F(XTestInjection, EveryMappedKeyIsHeldAtItsKeycodeUntilFlushed) {
  std::size_t mapped = 0;
  for (std::uint32_t code = 0; code <= 255; ++code) {
    if (!key_to_scan_code(code)) continue;
    ++mapped;
    injector_->send_key(code, true);
    settle();
    EXPECT_EQ(client_->keys_down(), std::vector<unsigned>{code + kEvdevOffset}) << "code " << code;
    injector_->flush_held();
    settle();
    EXPECT_TRUE(client_->keys_down().empty()) << "code " << code;
  }
  EXPECT_EQ(mapped, 102u);
  // Several at once, all released by one flush.
  for (std::uint32_t code : {29u, 42u, 30u}) injector_->send_key(code, true);
  settle();
  EXPECT_EQ(client_->keys_down(), (std::vector<unsigned>{29 + kEvdevOffset, 30 + kEvdevOffset, 42 + kEvdevOffset}));
  injector_->flush_held();
  settle();
  EXPECT_TRUE(client_->keys_down().empty());
}

TEST_F(XTestInjection, EnterAndKeypadEnterReachAFocusedWindow) {
  ASSERT_TRUE(client_->open_input_window());
  struct Case {
    std::uint32_t code;
    std::uint32_t keysym;
  };
  for (const Case c : {Case{28, kReturn}, Case{96, kKpEnter}}) {
    injector_->send_key(c.code, true);
    injector_->send_key(c.code, false);
    const auto down = client_->next_input_event();
    const auto up = client_->next_input_event();
    ASSERT_TRUE(down && up) << c.code;
    EXPECT_EQ(down->type, Seen::KeyDown);
    EXPECT_EQ(up->type, Seen::KeyUp);
    EXPECT_EQ(down->keycode, c.code + kEvdevOffset);
    EXPECT_EQ(down->keysym, c.keysym) << testing::XClient::keysym_name(down->keysym);
  }
}

TEST_F(XTestInjection, CharactersArriveAsTheirKeysyms) {
  ASSERT_TRUE(client_->open_input_window());
  struct Case {
    char32_t c;
    std::uint32_t keysym;
  };
  const Case cases[] = {{U'é', 0xE9}, {0x1F600, 0x0101F600}, {U'€', 0x010020AC}, {U'A', 0x41}, {U'é', 0xE9}};
  for (const auto& c : cases) {
    injector_->send_char(c.c);
    const auto down = client_->next_input_event();
    const auto up = client_->next_input_event();
    ASSERT_TRUE(down && up) << std::hex << std::uint32_t(c.c);
    EXPECT_EQ(down->type, Seen::KeyDown);
    EXPECT_EQ(up->type, Seen::KeyUp);
    EXPECT_EQ(down->keycode, up->keycode);
    EXPECT_EQ(down->keysym, c.keysym) << testing::XClient::keysym_name(down->keysym);
  }
  settle();
  EXPECT_TRUE(client_->keys_down().empty());
}

// Typing sends its characters back to back, each on a spare keycode whose
// keymap was changed for it just before. A plain Xlib client learns the
// keymap when it first looks a key up and hears of later changes only as
// MappingNotify; if it looks the keymap up while changes sent before the key
// events are still on their way, their keys come as NoSymbol, unless every
// change was applied before the key event that needs it. So each line is
// read by a new client, once all of it is sent, in every kind of client:
// one that takes XKB's map changes, a plain Xlib one, and one of the core
// protocol alone. A line has fewer distinct characters than there are spare
// keycodes, so none is bound anew before the reader looks it up; each line
// binds its characters anew (the spare keycodes rotate).
class XTestBackToBack : public XTestInjection, public ::testing::WithParamInterface<testing::XClient::Keymap> {};

TEST_P(XTestBackToBack, EveryCharacterArrivesAsItsKeysym) {
  const std::u32string lines[] = {U"Grüße, €5 😀 Größe", U"Ωμέγα ΔΘλ", U"Привет мир", U"日本語のテキスト",
                                  U"ĀĒĪŌŪ ąęį", U"שלום עולם"};
  for (const auto& text : lines) {
    SCOPED_TRACE(::testing::Message() << "line " << (&text - lines));
    auto reader = testing::XClient::connect(server_->display_name(), GetParam());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->open_input_window());
    for (const char32_t c : text) injector_->send_char(c);
    std::size_t i = 0;
    for (const char32_t c : text) {
      const auto down = reader->next_input_event();
      const auto up = reader->next_input_event();
      ASSERT_TRUE(down && up) << "character " << i;
      EXPECT_EQ(down->type, Seen::KeyDown);
      EXPECT_EQ(up->type, Seen::KeyUp);
      // Latin-1 as itself, everything else as 0x01000000 + the code point.
      const std::uint32_t keysym = c < 0x100 ? static_cast<std::uint32_t>(c) : 0x01000000u + static_cast<std::uint32_t>(c);
      EXPECT_EQ(down->keysym, keysym) << "character " << i << ": " << testing::XClient::keysym_name(down->keysym);
      ++i;
    }
  }
  settle();
  EXPECT_TRUE(client_->keys_down().empty());
}

INSTANTIATE_TEST_SUITE_P(Clients, XTestBackToBack,
                         ::testing::Values(testing::XClient::Keymap::xkb, testing::XClient::Keymap::core_events,
                                           testing::XClient::Keymap::core_only),
                         [](const auto& info) {
                           switch (info.param) {
                             case testing::XClient::Keymap::xkb: return std::string("XkbMapNotify");
                             case testing::XClient::Keymap::core_events: return std::string("MappingNotify");
                             case testing::XClient::Keymap::core_only: return std::string("CoreProtocolOnly");
                           }
                           return std::string("unknown");
                         });

TEST_F(XTestInjection, WheelRecordsAreClicksOfButtons4To7) {
  ASSERT_TRUE(client_->open_input_window());
  struct Case {
    double dx, dy;
    unsigned button;
    int clicks;
  };
  const Case cases[] = {{0, -100, 4, 1}, {0, 100, 5, 1}, {-100, 0, 6, 1}, {100, 0, 7, 1}, {0, -300, 4, 3}};
  for (const auto& c : cases) {
    injector_->send_scroll(c.dx, c.dy);
    for (int i = 0; i < c.clicks; ++i) {
      const auto down = client_->next_input_event();
      const auto up = client_->next_input_event();
      ASSERT_TRUE(down && up) << c.dx << ", " << c.dy;
      EXPECT_EQ(down->type, Seen::ButtonDown);
      EXPECT_EQ(up->type, Seen::ButtonUp);
      EXPECT_EQ(down->button, c.button) << c.dx << ", " << c.dy;
      EXPECT_EQ(up->button, c.button);
    }
  }
}

TEST_F(XTestInjection, RecordsThatCannotBePlayedAreNotCounted) {
  auto key = [](std::uint16_t scan, std::uint32_t flags) { return pi::InputRecord{pi::KeyboardInput{0, scan, flags}}; };
  struct Case {
    const char* what;
    std::vector<pi::InputRecord> records;
    std::uint32_t sent;
  };
  const Case cases[] = {
      {"a pair makes one character", {key(0xD83D, 4), key(0xD83D, 6), key(0xDE00, 4), key(0xDE00, 6)}, 4},
      {"a lone high surrogate", {key(0xD83D, 4), key(0xD83D, 6)}, 0},
      {"a lone low surrogate beside a letter", {key(0xDE00, 4), key(0x61, 4), key(0x61, 6), key(0xDE00, 6)}, 2},
      {"a scan code no key sends", {key(0x00, 0), key(0x70, 1), key(0x1E, 0), key(0x1E, 2)}, 2},
      {"pointer records always play", {pi::MouseInput{5, 5, 0, pi::kMouseMove}, pi::MouseInput{0, 0, 0, 0}}, 2},
  };
  for (const auto& c : cases) {
    const pi::Delivery d = input_->send(c.records);
    EXPECT_EQ(d.sent, c.sent) << c.what;
    EXPECT_EQ(d.error != 0, d.sent != c.records.size()) << c.what;
  }
  settle();
  EXPECT_TRUE(client_->keys_down().empty());
}

TEST_F(XTestInjection, WithoutTheServerNothingIsDelivered) {
  // As every program of ours does: a write to the dead server is an error, not a signal.
  platform::ignore_sigpipe();
  injector_->send_pointer_absolute(0.5, 0.5);
  settle();
  // The test's own client would end the process when its server goes.
  client_.reset();
  server_->stop();
  const pi::InputRecord r = pi::MouseInput{1, 1, 0, pi::kMouseMove};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(input_->send({&r, 1}), (pi::Delivery{0, platform::os_code::kNotConnected}));
    EXPECT_FALSE(input_->cursor_position().has_value());
    EXPECT_FALSE(input_->set_cursor_position({1, 1}));
  }
  // The injector carries on as if it had been delivered.
  injector_->send_key(30, true);
  EXPECT_TRUE(injector_->held_keys().contains(30));
}

}  // namespace
}  // namespace kestrune::core::input
