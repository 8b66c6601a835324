// The filter driver mechanism over the scripted driver: how it is opened,
// its filters, and what the stroke loop consumes, forwards and sends back.
#include <gtest/gtest.h>

#include "app/tests/kbdhook/kbd_fixture.hpp"

namespace kestrune::app::kbdhook::kbd_test {
namespace {

using CaptureDriver = KbdCapture;
using SimDriver = platform::sim::SimFilterDriver;

constexpr std::uint64_t kDriverOtherWindow = 0xD0001;

// One instance serves the whole process, so its mode and records last until the next reset. The
// fixture's SetUp sets it to Absent, and each test here then picks its own mode.
SimDriver& drv_sim() { return SimDriver::instance(); }

// Checks which library paths are tried, in what order, and that a library which loads but gives no
// context is unloaded again before the hooks take over.
TEST_F(CaptureDriver, OpeningFallsBackToTheHooksAndFreesWhatItLoaded) {
  struct Case {
    const char* name;
    SimDriver::Mode mode;
    // Expected load attempts in order. The path beside the program is tried only if the plain name
    // did not load; a library that loads without its driver ends the search.
    std::vector<std::string> loads;
    int unloads;
  };
  const std::string beside = std::string(SimDriver::kExeDir) + "/resources/interception/interception.dll";
  const Case cases[] = {
      {"no library", SimDriver::Mode::Absent, {"interception.dll", beside}, 0},
      {"library without its driver", SimDriver::Mode::NoContext, {"interception.dll"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the mechanism chosen in the previous case. Without this the second case would keep
    // that choice, and would neither load nor warn.
    ASSERT_TRUE(reset_for_tests());
    logs.clear();
    drv_sim().reset(c.mode);
    start();
    EXPECT_EQ(capture_mechanism(), CaptureMechanism::LowLevelHooks);
    EXPECT_EQ(drv_sim().loads(), c.loads);
    EXPECT_EQ(drv_sim().unloads(), c.unloads);
    EXPECT_EQ(logs.count(core::log::Level::Warn, kTarget,
                         "kbd capture mechanism: WH_KEYBOARD_LL fallback (interception.dll not loaded)"),
              1u);
    engage(app.handle());
    EXPECT_TRUE(consumed(kVkA, true));  // the hooks serve
    // Later starts neither load again nor warn again.
    stop_capture();
    start(false, 2);
    // The count is unchanged, so a restart relies on the first decision instead of searching for
    // the library again.
    EXPECT_EQ(drv_sim().loads().size(), c.loads.size());
    EXPECT_EQ(logs.count(core::log::Level::Warn, kTarget,
                         "kbd capture mechanism: WH_KEYBOARD_LL fallback (interception.dll not loaded)"),
              1u);
  }
}

TEST_F(CaptureDriver, DriverBesideTheProgramIsUsedAndItsFiltersFollowTheMouseChoice) {
  drv_sim().reset(SimDriver::Mode::PresentBesideExe);
  // Not start(), which waits for a hook thread to pump: with the driver in use no hook thread is
  // opened, as the count below shows.
  start_capture(app.handle(), sink, false, 1);
  EXPECT_EQ(capture_mechanism(), CaptureMechanism::Interception);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kTarget, "kbd capture mechanism: Interception driver"));
  EXPECT_EQ(hooks_sim.threads_opened(), 0);
  using F = std::vector<std::pair<bool, platform::kbd_driver::Filter>>;
  // The first member of a pair is true for the keyboard and false for the mouse. Without mouse
  // capture no mouse filter is set, neither here nor at the stop.
  EXPECT_EQ(drv_sim().filters(), (F{{true, 3}}));
  stop_capture();
  // A filter of 0 at the stop means the driver no longer hands keyboard strokes to the capture.
  EXPECT_EQ(drv_sim().filters(), (F{{true, 3}, {true, 0}}));
  drv_sim().clear_records();
  start_capture(app.handle(), sink, true, 1);
  stop_capture();
  // With the mouse included, both filters are set at the start and both cleared at the stop, the
  // keyboard first each time.
  EXPECT_EQ(drv_sim().filters(), (F{{true, 3}, {false, 0xFFFF}, {true, 0}, {false, 0}}));
}

// Feeds strokes in four phases: released, engaged, a click outside, and stopped. A stroke can be
// forwarded to the host, sent back to the system, or dropped, and the two expectations per row
// tell these apart.
TEST_F(CaptureDriver, StrokeLoop) {
  drv_sim().reset(SimDriver::Mode::Present);
  desk.add_window(kDriverOtherWindow, {.process = 777, .client = {2000, 0, 2500, 500}, .monitor = {1920, 0, 3840, 1080}});
  start_capture(app.handle(), sink, true, 1);
  ASSERT_EQ(capture_mechanism(), CaptureMechanism::Interception);
  using platform::kbd_driver::kKeyE0;
  using platform::kbd_driver::kKeyE1;
  using platform::kbd_driver::kKeyUp;

  // Released: keys and the mouse go back to the system.
  ASSERT_TRUE(drv_sim().feed(SimDriver::kKeyboard, SimDriver::key_stroke(0x1E, 0)));
  ASSERT_TRUE(drv_sim().feed(SimDriver::kMouse, SimDriver::mouse_stroke(0x001, 0, 0, 0, 0)));
  // Released, the loop must hand back both strokes, since the driver has already taken them from
  // the system.
  EXPECT_EQ(drv_sim().sent_back().size(), 2u);
  EXPECT_TRUE(drain().empty());

  engage(app.handle());
  drv_sim().clear_records();
  desk.set_cursor({{300, 300}});  // over our window (the embedded video included)
  struct Row {
    const char* name;
    platform::kbd_driver::Device device;
    SimDriver::Stroke stroke;
    // Events the host must receive, in order. One stroke may yield several or none.
    std::vector<wire::InputEvent> sent;
    bool back;  // sent back to the system
  };
  // The rows build up state: A and the left button are released again, while Enter, keypad Enter,
  // the right and the middle button stay down for the outside click further below. The two Enter
  // rows share scan code 0x1C, and the E0 flag alone turns 28 into 96.
  const Row rows[] = {
      {"A down", SimDriver::kKeyboard, SimDriver::key_stroke(0x1E, 0), {wire::Key{30, true}}, false},
      {"A up", SimDriver::kKeyboard, SimDriver::key_stroke(0x1E, kKeyUp), {wire::Key{30, false}}, false},
      {"Enter", SimDriver::kKeyboard, SimDriver::key_stroke(0x1C, 0), {wire::Key{28, true}}, false},
      {"keypad Enter", SimDriver::kKeyboard, SimDriver::key_stroke(0x1C, kKeyE0), {wire::Key{96, true}}, false},
      {"an E1 stroke passes", SimDriver::kKeyboard, SimDriver::key_stroke(0x1D, kKeyE1), {}, true},
      {"a scan code without a key passes", SimDriver::kKeyboard, SimDriver::key_stroke(89, 0), {}, true},
      {"relative move", SimDriver::kMouse, SimDriver::mouse_stroke(0, 0, 0, 5, -3), {wire::PointerRelative{5, -3}}, false},
      {"absolute move: not forwarded", SimDriver::kMouse, SimDriver::mouse_stroke(0, 1, 0, 30000, 30000), {}, false},
      {"click over ours", SimDriver::kMouse, SimDriver::mouse_stroke(0x001, 0, 0, 0, 0), {wire::PointerButton{0, true}},
       false},
      {"right and middle in one stroke", SimDriver::kMouse, SimDriver::mouse_stroke(0x002 | 0x004 | 0x010, 0, 0, 0, 0),
       {wire::PointerButton{0, false}, wire::PointerButton{1, true}, wire::PointerButton{2, true}}, false},
      {"wheel notch away", SimDriver::kMouse, SimDriver::mouse_stroke(0x400, 0, 120, 0, 0),
       {wire::Scroll{0, -120, 0, 0}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears the strokes returned by earlier rows, so the count below belongs to this row alone.
    drv_sim().clear_records();
    ASSERT_TRUE(drv_sim().feed(r.device, r.stroke));
    EXPECT_TRUE(drain() == r.sent);
    // An empty list of sent events does not imply a returned stroke: the absolute move is neither
    // forwarded nor sent back, while the E1 stroke is sent back.
    EXPECT_EQ(drv_sim().sent_back().size(), r.back ? 1u : 0u);
  }
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kTarget, "physical click suppressed (engaged) → forwarded to host",
                            {{"button", "1"}}));
  EXPECT_TRUE(engaged.load());

  // A click over another program's window: engagement ends and the click reaches that window.
  drv_sim().clear_records();
  // Inside the other program's client area, 2000..2500 x 0..500. The window under the cursor
  // decides whether a click is ours.
  desk.set_cursor({{2100, 100}});
  ASSERT_TRUE(drv_sim().feed(SimDriver::kMouse, SimDriver::mouse_stroke(0x001, 0, 0, 0, 0)));
  EXPECT_FALSE(engaged.load());
  EXPECT_EQ(drv_sim().sent_back().size(), 1u);
  EXPECT_EQ(events().back(), "kbd-released");
  EXPECT_FALSE(desk.clipped());
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kTarget,
                            "click outside Kestrune while engaged → implicit release, click passes through"));
  // The releases of what was held: Enter, keypad Enter, the right and middle buttons.
  auto got = drain();
  // A and the left button are not among them, as the rows had already released both. The outside
  // click is missing as well, because it went to the system and not to the host.
  EXPECT_EQ(got.size(), 4u);
  for (const auto& e : got) {
    if (const auto* k = std::get_if<wire::Key>(&e)) {
      EXPECT_FALSE(k->down);
    }
    if (const auto* b = std::get_if<wire::PointerButton>(&e)) {
      EXPECT_FALSE(b->down);
    }
  }

  // Stopped: everything goes back.
  stop_capture();
  // Discards the returned outside click, so the single stroke counted below is the one fed after
  // the stop.
  drv_sim().clear_records();
  ASSERT_TRUE(drv_sim().feed(SimDriver::kKeyboard, SimDriver::key_stroke(0x1E, 0)));
  EXPECT_EQ(drv_sim().sent_back().size(), 1u);
}

}  // namespace
}  // namespace kestrune::app::kbdhook::kbd_test
