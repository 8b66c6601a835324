// The host's input routine over recording backends (the right to control,
// pads, the window target's message logic), and over a real X server: the
// window target's synthetic events and XTest injection on Xvfb.

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <future>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "app/host/host_input.hpp"
#include "app/host/window_input.hpp"
#include "common/testing/evdev_client.hpp"
#include "common/testing/short_dir.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/input/vigem.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-desktop-helper/client/desktop_helper_client.hpp"
#include "platform/pipe.hpp"
#include "platform/process_identity.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/input.hpp"
#include "platform/sim/pad_bus.hpp"
#include "platform/sim/window_input.hpp"

// Last: its macros clash with names above.
#include <X11/Xlib.h>

namespace kestrune::app::host {
namespace {

namespace wi = platform::window_input;
namespace pi = platform::input;
using core::input::RecordingPad;
using core::input::VirtualPad;
using namespace std::chrono_literals;

constexpr std::uint64_t kSid = 7;
constexpr std::uint32_t kKeyA = 30;  // Linux KEY_A

wire::InputEvent key(std::uint32_t code, bool down) { return wire::InputEvent{wire::Key{code, down}}; }
wire::InputEvent slot_event(std::uint8_t slot, wire::GamepadFamily family, wire::GamepadTarget target,
                            std::uint32_t buttons = 0) {
  wire::GamepadState s;
  s.buttons = buttons;
  return wire::InputEvent{wire::GamepadSlot{slot, family, target, s}};
}

bool is_key_up(const pi::InputRecord& r) {
  const auto* k = std::get_if<pi::KeyboardInput>(&r);
  return k && (k->flags & pi::kKeyUp);
}
bool is_button_up(const pi::InputRecord& r) {
  const auto* m = std::get_if<pi::MouseInput>(&r);
  return m && (m->flags & (pi::kMouseLeftUp | pi::kMouseRightUp | pi::kMouseMiddleUp));
}

// A session over recording backends: the desktop in memory, recording pads
// whose kinds are noted as they open, windows in memory.
struct Session {
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  platform::sim::SimInput desktop;
  platform::sim::SimWindowInput windows;
  std::shared_ptr<WindowCell> window_cell = std::make_shared<WindowCell>();
  std::vector<std::pair<std::uint8_t, std::uint8_t>> pads_opened;  // kind, target
  std::vector<std::uint64_t> privacy_drops;
  int backend_opens = 0;
  std::optional<std::string> backend_error;
  std::vector<std::uint32_t> lookups;
  std::optional<core::runtime::Receiver<wire::DataMsg>> outgoing_rx;
  std::shared_ptr<HostInput> input;
  DisplayCells cells;

  // `admit`: the open starts here, as at the session's admission; `local`:
  // the local injector's input system (the in-memory desktop when null).
  explicit Session(bool view_only = false, bool admit = true, pi::InputSystem* local = nullptr) {
    registry->insert(kSid, new_registry_entry("peer", 0, view_only, false));
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(16);
    outgoing_rx.emplace(std::move(rx));
    HostInputState s;
    s.registry = registry;
    s.sid = kSid;
    s.outgoing = std::move(tx);
    s.window_cell = window_cell;
    s.display_cells = cells;
    s.deps.drop_privacy = [this](std::uint64_t sid) { privacy_drops.push_back(sid); };
    s.deps.open_pad = [this](std::uint8_t kind, std::uint8_t target) -> std::unique_ptr<VirtualPad> {
      pads_opened.emplace_back(kind, target);
      return std::make_unique<RecordingPad>(kind);
    };
    s.deps.open_backend = [this]() -> Result<desktop_helper::InputBackend, std::string> {
      ++backend_opens;
      if (backend_error) return err(*backend_error);
      return desktop_helper::InputBackend{desktop_helper::InputBackend::Local{core::input::InputInjector(desktop)}};
    };
    s.deps.display_target = [this](std::uint32_t index) -> std::optional<core::input::MonitorTarget> {
      lookups.push_back(index);
      if (index > 1) return std::nullopt;
      return core::input::MonitorTarget{static_cast<std::int32_t>(index) * 1000, 0, 1000, 500, 0, 0, 2000, 500};
    };
    s.deps.windows = &windows;
    s.deps.local_input = local ? local : &desktop;
    input = std::make_shared<HostInput>(std::move(s));
    if (admit) input->start();
  }

  const RecordingPad* pad(std::size_t slot) {
    return input->with([&](HostInputState& s) { return dynamic_cast<const RecordingPad*>(s.pads[slot].pad.get()); });
  }
  std::optional<PadKind> pad_kind(std::size_t slot) {
    return input->with([&](HostInputState& s) -> std::optional<PadKind> {
      if (!s.pads[slot].pad) return std::nullopt;
      return s.pads[slot].kind;
    });
  }
  void show_window(std::uint64_t handle) {
    window_cell->set(handle != 0 ? std::optional<std::int64_t>(static_cast<std::int64_t>(handle)) : std::nullopt);
  }
};

TEST(HostInputControl, LosingControlReleasesOnceAndDropsEvents) {
  Session t;
  t.input->handle(key(kKeyA, true));
  t.input->handle(wire::InputEvent{wire::PointerButton{0, true}});
  t.input->handle(slot_event(1, wire::GamepadFamily::Xbox, wire::GamepadTarget::Auto, wire::kButtonSouth));
  ASSERT_EQ(t.desktop.records().size(), 2u);
  ASSERT_EQ(t.pad(1)->update_count(), 1u);

  t.registry->set_view_only(kSid, true);
  t.desktop.clear();
  t.input->handle(key(48, true));  // dropped; the release happens instead
  auto released = t.desktop.records();
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(std::count_if(released.begin(), released.end(), is_key_up), 1);
  EXPECT_EQ(std::count_if(released.begin(), released.end(), is_button_up), 1);
  EXPECT_EQ(t.pad(1)->update_count(), 2u);
  EXPECT_EQ(t.pad(1)->last_state(), wire::GamepadState{});
  EXPECT_EQ(t.privacy_drops, std::vector<std::uint64_t>{kSid});

  // Nothing more until control returns: no injection, no second release.
  t.desktop.clear();
  t.input->handle(key(48, true));
  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 0.5}});
  t.input->check_control();
  EXPECT_TRUE(t.desktop.records().empty());
  EXPECT_EQ(t.pad(1)->update_count(), 2u);
  EXPECT_EQ(t.privacy_drops.size(), 1u);

  // Regained, then lost again: one more release, this time through the tick's check alone.
  t.registry->set_view_only(kSid, false);
  t.input->handle(key(kKeyA, true));
  EXPECT_EQ(t.desktop.records().size(), 1u);
  t.registry->set_view_only(kSid, true);
  t.desktop.clear();
  t.input->check_control();
  released = t.desktop.records();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_TRUE(is_key_up(released[0]));
  EXPECT_EQ(t.privacy_drops.size(), 2u);
  EXPECT_EQ(t.pad(1)->update_count(), 3u);
}

TEST(HostInputControl, AViewOnlySessionInjectsNothing) {
  Session t(/*view_only=*/true);
  t.input->handle(key(kKeyA, true));
  t.input->handle(slot_event(0, wire::GamepadFamily::Ds4, wire::GamepadTarget::Auto));
  EXPECT_TRUE(t.desktop.records().empty());
  EXPECT_EQ(t.backend_opens, 1);  // at admission, whatever the session's rights
  EXPECT_TRUE(t.pads_opened.empty());
  EXPECT_EQ(t.privacy_drops.size(), 1u);
}

TEST(HostInputControl, AnEndedSessionMayNotControl) {
  Session t;
  t.registry->remove_session(kSid, "peer");
  t.input->handle(key(kKeyA, true));
  EXPECT_TRUE(t.desktop.records().empty());
}

TEST(HostInputBackend, OpenedOnceAndAFailureIsLoggedOnce) {
  core::log::CaptureSink cap;
  Session t(false, /*admit=*/false);
  t.backend_error = "no input here";
  t.input->start();
  t.input->handle(key(kKeyA, true));
  t.input->handle(key(kKeyA, false));
  EXPECT_EQ(t.backend_opens, 1);
  EXPECT_EQ(cap.count(core::log::Level::Warn, kHostInputTarget, "desktop input unavailable: no input here"), 1u);
  EXPECT_EQ(t.desktop.records().size(), 2u);  // the local injector stayed
  // Pads keep their own road.
  t.input->handle(wire::InputEvent{wire::Gamepad{}});
  EXPECT_EQ(t.pad(0)->update_count(), 1u);
}

// An open that blocks until the test lets it go, on a thread of its own, as
// the serve loop's blocking runner would run it. Made before the session, so
// it outlives it.
struct HeldOpen {
  std::promise<void> may_open;
  std::shared_future<void> allowed = may_open.get_future().share();
  std::vector<std::thread> jobs;
  std::atomic<int> opens{0};
  // The desktop the helper's backend reaches.
  platform::sim::SimInput helper;

  void install(Session& t, bool to_helper) {
    t.input->with([&](HostInputState& s) {
      s.deps.open_backend = [this, to_helper]() -> Result<desktop_helper::InputBackend, std::string> {
        allowed.wait();
        ++opens;
        if (to_helper) {
          return desktop_helper::InputBackend{desktop_helper::InputBackend::Local{core::input::InputInjector(helper)}};
        }
        return err(std::string("no helper here"));
      };
      s.deps.run_blocking = [this](std::function<void()> job) { jobs.emplace_back(std::move(job)); };
    });
  }
  void release() {
    may_open.set_value();
    for (auto& j : jobs) j.join();
    jobs.clear();
  }
  ~HeldOpen() {
    if (!jobs.empty()) release();
  }
};

// The open may take seconds (no helper running): events reach the local
// injector at once and in order while it runs, and the helper after it.
TEST(HostInputBackend, EventsGoToTheLocalInjectorAtOnceWhileTheOpenRuns) {
  HeldOpen open;
  Session t(false, /*admit=*/false);
  open.install(t, /*to_helper=*/true);
  t.input->start();
  t.input->start();  // once per session
  ASSERT_EQ(open.jobs.size(), 1u);

  const auto began = std::chrono::steady_clock::now();
  t.input->handle(key(kKeyA, true));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(t.desktop.records().size(), 1u) << "the first key waits for nothing";
  EXPECT_LT(took, 2000ms);  // the open is held for good: a key that waited for it would not return
  t.input->handle(wire::InputEvent{wire::PointerMotion{0.25, 0.5}});
  t.input->handle(key(kKeyA, false));
  const auto records = t.desktop.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<pi::KeyboardInput>(records[0]) && !is_key_up(records[0]));
  EXPECT_TRUE(std::holds_alternative<pi::MouseInput>(records[1]));
  EXPECT_TRUE(is_key_up(records[2]));

  open.release();
  EXPECT_EQ(open.opens, 1);
  t.input->handle(key(kKeyA, true));
  EXPECT_EQ(t.desktop.records().size(), 3u);
  EXPECT_EQ(open.helper.records().size(), 1u);
}

// The switch to the helper waits until the local injector holds nothing
// down, so no press and its release land on two backends.
TEST(HostInputBackend, TheHelperTakesOverOnlyBetweenPresses) {
  const wire::InputEvent key_down = key(kKeyA, true), key_up = key(kKeyA, false);
  const wire::InputEvent b_down = key(48, true), b_up = key(48, false);
  const wire::InputEvent press{wire::PointerButton{0, true}}, unpress{wire::PointerButton{0, false}};
  const wire::InputEvent move{wire::PointerMotion{0.5, 0.5}};
  const struct Case {
    const char* name;
    std::vector<wire::InputEvent> before;  // then the helper answers
    std::vector<wire::InputEvent> after;
    std::size_t local;   // records on this desktop, all told
    std::size_t helper;  // records through the helper
  } cases[] = {
      {"nothing held: the next event goes to the helper", {key_down, key_up}, {key_down, key_up}, 2, 2},
      {"a held key: its release stays local, the next press goes to the helper", {key_down}, {key_up, key_down}, 2, 1},
      {"a held button: a move and the release stay local", {press}, {move, unpress, key_down}, 3, 1},
      {"two held keys: local until both are up", {key_down, b_down}, {key_up, b_up, b_down}, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldOpen open;
    Session t(false, /*admit=*/false);
    open.install(t, /*to_helper=*/true);
    t.input->start();
    for (const auto& e : c.before) t.input->handle(e);
    open.release();
    for (const auto& e : c.after) t.input->handle(e);
    EXPECT_EQ(t.desktop.records().size(), c.local);
    EXPECT_EQ(open.helper.records().size(), c.helper);
    // Whatever was pressed locally was released there.
    EXPECT_TRUE(t.input->with([](HostInputState& s) { return !s.arrived_backend.has_value(); }));
  }
}

TEST(HostInputBackend, AfterTheSwitchTheHelperIsToldTheMonitorAndLosingControlReleasesThere) {
  HeldOpen open;
  Session t(false, /*admit=*/false);
  open.install(t, /*to_helper=*/true);
  t.input->start();
  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 0.5}});
  t.input->handle(key(kKeyA, true));
  open.release();
  // Still held locally: control lost releases it there, and the helper takes over.
  t.registry->set_view_only(kSid, true);
  t.input->check_control();
  const auto local = t.desktop.records();
  ASSERT_EQ(local.size(), 3u);
  EXPECT_TRUE(is_key_up(local[2]));
  t.registry->set_view_only(kSid, false);
  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 0.5}});
  EXPECT_EQ(open.helper.records().size(), 1u);
  EXPECT_EQ(t.lookups, (std::vector<std::uint32_t>{0, 0}));  // asked again for the new backend
  const auto target = t.input->with([](HostInputState& s) {
    return std::get<desktop_helper::InputBackend::Local>(s.backend->value).injector.target();
  });
  ASSERT_TRUE(target);
  EXPECT_EQ(target->monitor_x, 0);
}

// No helper at all: the real client tries a missing socket for its whole
// deadline, then falls back; input never waited and stays on this desktop.
TEST(HostInputBackend, WithoutAHelperInputStaysLocalAndTheWarningComesOnce) {
  core::log::CaptureSink cap;
  testing::ShortTempDir dir;
  auto pipes = platform::unix_pipes(dir.path());
  const desktop_helper::client::Connections connections{*pipes,
                                                        desktop_helper::security::System{platform::os_processes(), std::nullopt}};
  Session t(false, /*admit=*/false);
  std::vector<std::thread> jobs;
  std::atomic<bool> answered{false};
  t.input->with([&](HostInputState& s) {
    s.deps.open_backend = [&]() -> Result<desktop_helper::InputBackend, std::string> {
      auto b = desktop_helper::DesktopHelperClient::connect_for_input(connections, t.desktop);
      answered = true;
      return b;
    };
    s.deps.run_blocking = [&jobs](std::function<void()> job) { jobs.emplace_back(std::move(job)); };
  });
  t.input->start();
  const auto began = std::chrono::steady_clock::now();
  t.input->handle(key(kKeyA, true));
  t.input->handle(key(kKeyA, false));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_EQ(t.desktop.records().size(), 2u);
  EXPECT_FALSE(answered);

  for (auto& j : jobs) j.join();
  ASSERT_TRUE(answered);
  t.input->handle(key(kKeyA, true));
  EXPECT_EQ(t.desktop.records().size(), 3u);
  EXPECT_EQ(cap.count(core::log::Level::Warn, desktop_helper::client::kClientTarget,
                      desktop_helper::client::kServiceUnavailable),
            1u);
  EXPECT_EQ(cap.count(core::log::Level::Warn, kHostInputTarget, kDesktopInputUnavailable), 0u);
}

TEST(HostInputBackend, AFailedOpenKeepsTheLocalInjector) {
  core::log::CaptureSink cap;
  HeldOpen open;
  Session t(false, /*admit=*/false);
  open.install(t, /*to_helper=*/false);
  t.input->start();
  t.input->handle(key(kKeyA, true));
  open.release();
  t.input->handle(key(kKeyA, false));
  t.input->handle(key(kKeyA, true));
  EXPECT_EQ(t.desktop.records().size(), 3u);
  EXPECT_EQ(cap.count(core::log::Level::Warn, kHostInputTarget, "desktop input unavailable: no helper here"), 1u);
}

// A session that ends before its first event: the open still runs to its
// end and keeps nothing of the session alive; what it opened is dropped (the
// sanitizer build watches for leaks).
TEST(HostInputBackend, ASessionEndedBeforeAnyEventLetsTheOpenEnd) {
  HeldOpen open;
  std::weak_ptr<HostInput> gone;
  {
    Session t(false, /*admit=*/false);
    open.install(t, /*to_helper=*/true);
    t.input->start();  // the job runs now and blocks in the open
    gone = t.input;
  }
  EXPECT_TRUE(gone.expired()) << "the pending open holds no reference to the session";
  open.release();
  EXPECT_EQ(open.opens, 1);
  EXPECT_TRUE(open.helper.records().empty());
}

TEST(HostInputBackend, GestureIsNeverInjected) {
  Session t;
  t.input->handle(wire::InputEvent{wire::Gesture{1, 0, 0, 2.0, 0, 0, 0}});
  EXPECT_EQ(t.backend_opens, 1);
  EXPECT_TRUE(t.desktop.records().empty());
}

TEST(HostInputBackend, MonitorFollowsTheStreamedDisplay) {
  Session t;
  const auto target = [&] {
    return t.input->with([](HostInputState& s) {
      return std::get<desktop_helper::InputBackend::Local>(s.backend->value).injector.target();
    });
  };
  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 0.5}});
  t.input->handle(wire::InputEvent{wire::PointerRelative{1, 1}});
  EXPECT_EQ(t.lookups, std::vector<std::uint32_t>{0});  // looked up only when the key changed
  ASSERT_TRUE(target());
  EXPECT_EQ(target()->monitor_x, 0);

  t.cells.display_index->store(1);
  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 0.5}});
  EXPECT_EQ(target()->monitor_x, 1000);

  // The capture record overrides the index; an unknown display keeps the old monitor and is asked again.
  t.cells.capture_a->set(CellReader([] { return 5u; }));
  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 0.5}});
  t.input->handle(wire::InputEvent{wire::PointerRelative{1, 0}});
  EXPECT_EQ(target()->monitor_x, 1000);
  EXPECT_EQ(t.lookups, (std::vector<std::uint32_t>{0, 1, 5, 5}));

  // A change of the second record alone looks the display up again.
  t.cells.capture_a->set(CellReader([] { return 0u; }));
  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 0.5}});
  t.cells.capture_b->set(CellReader([] { return 3u; }));
  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 0.5}});
  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 0.5}});
  EXPECT_EQ(t.lookups, (std::vector<std::uint32_t>{0, 1, 5, 5, 0, 0}));
  EXPECT_EQ(target()->monitor_x, 0);
}

TEST(HostInputPads, KindsReplacementDisconnectAndSlotBounds) {
  core::log::CaptureSink cap;
  Session t;
  const auto ds5 = static_cast<std::uint8_t>(wire::GamepadFamily::Ds5);
  t.input->handle(slot_event(2, wire::GamepadFamily::Ds5, wire::GamepadTarget::Auto));
  EXPECT_EQ(t.pad_kind(2), PadKind::Ds4);
  // The same kind is reused.
  t.input->handle(slot_event(2, wire::GamepadFamily::Ds5, wire::GamepadTarget::Ds4, 1));
  EXPECT_EQ(t.pads_opened.size(), 1u);
  EXPECT_EQ(t.pad(2)->update_count(), 2u);
  // Another kind replaces it and gets its own rumble forwarding.
  t.input->handle(slot_event(2, wire::GamepadFamily::Ds5, wire::GamepadTarget::Xbox360, 2));
  EXPECT_EQ(t.pad_kind(2), PadKind::Xbox360);
  EXPECT_EQ(t.pads_opened, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{ds5, 0}, {ds5, 1}}));
  EXPECT_EQ(t.pad(2)->update_count(), 1u);
  EXPECT_EQ(cap.count(core::log::Level::Info, kHostInputTarget, kRumbleNoReader), 2u);

  // Disconnect: neutral, and the pad stays to be reused.
  const RecordingPad* before = t.pad(2);
  t.input->handle(wire::InputEvent{wire::GamepadDisconnect{2}});
  EXPECT_EQ(t.pad(2), before);
  EXPECT_EQ(before->last_state(), wire::GamepadState{});
  t.input->handle(slot_event(2, wire::GamepadFamily::Xbox, wire::GamepadTarget::Auto, 4));
  EXPECT_EQ(t.pad(2), before);
  EXPECT_EQ(before->last_state()->buttons, 4u);

  // Gamepad without a slot: slot 0 as an Xbox 360 pad, family Xbox, preference auto, no forwarding.
  cap.clear();
  t.input->handle(wire::InputEvent{wire::Gamepad{}});
  t.input->handle(wire::InputEvent{wire::Gamepad{}});
  EXPECT_EQ(t.pad_kind(0), PadKind::Xbox360);
  EXPECT_EQ(t.pads_opened.back(), (std::pair<std::uint8_t, std::uint8_t>{3, 0}));
  EXPECT_EQ(t.pad(0)->update_count(), 2u);
  EXPECT_EQ(cap.count(core::log::Level::Info, kHostInputTarget, kRumbleNoReader), 0u);

  // Slot 4 and above: dropped.
  const auto opened = t.pads_opened.size();
  t.input->handle(slot_event(4, wire::GamepadFamily::Xbox, wire::GamepadTarget::Auto));
  t.input->handle(wire::InputEvent{wire::GamepadDisconnect{4}});
  EXPECT_EQ(t.pads_opened.size(), opened);
}

TEST(HostInputPads, WantedKindByFamilyAndPreference) {
  using F = wire::GamepadFamily;
  using P = wire::GamepadTarget;
  struct Case {
    F family;
    P target;
    PadKind kind;
  };
  const Case cases[] = {
      {F::Ds3, P::Auto, PadKind::Ds4},         {F::Ds4, P::Auto, PadKind::Ds4},
      {F::Ds5, P::Auto, PadKind::Ds4},         {F::Xbox, P::Auto, PadKind::Xbox360},
      {F::Standard, P::Auto, PadKind::Xbox360}, {F::Unknown, P::Auto, PadKind::Xbox360},
      {F::Ds5, P::Xbox360, PadKind::Xbox360},  {F::Xbox, P::Ds4, PadKind::Ds4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wanted_pad_kind(c.family, c.target), c.kind)
        << static_cast<int>(c.family) << "/" << static_cast<int>(c.target);
  }
}

// --- the window target's messages, on windows in memory ---

constexpr std::uint64_t kWindow = 0x400001;

struct WindowFixture : ::testing::Test {
  platform::sim::SimWindowInput windows;
  std::unique_ptr<WindowTarget> target;
  void SetUp() override {
    windows.add_window(kWindow, {800, 600}, {100, 50});
    target = WindowTarget::open(windows, kWindow);
    ASSERT_TRUE(target);
  }
  std::vector<wi::Message> take() {
    std::vector<wi::Message> out;
    for (auto& p : windows.take_posted()) out.push_back(p.message);
    return out;
  }
  static std::int64_t at(std::int32_t x, std::int32_t y) {
    return static_cast<std::int64_t>((static_cast<std::uint32_t>(y) & 0xFFFF) << 16 |
                                     (static_cast<std::uint32_t>(x) & 0xFFFF));
  }
};

TEST(WindowTargetConversion, RoundsHalfAwayAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    std::int32_t out;
  } cases[] = {{0.5, 1},  {-0.5, -1}, {2.4, 2}, {-2.5, -3}, {std::nan(""), 0}, {inf, INT32_MAX}, {-inf, INT32_MIN},
               {3e9, INT32_MAX}, {-3e9, INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(to_i32(c.in), c.out) << c.in;
}

TEST_F(WindowFixture, OpensOnlyForALiveWindow) {
  EXPECT_FALSE(WindowTarget::open(windows, 0));
  EXPECT_FALSE(WindowTarget::open(windows, 0x999));
  windows.close_window(kWindow);
  EXPECT_FALSE(target->is_alive());
}

TEST_F(WindowFixture, MovesAreClampedToTheClientArea) {
  const struct {
    double x, y;
    std::int32_t px, py;
  } cases[] = {{1, 1, 799, 599}, {-0.5, 2, 0, 599}, {0.5, 0.5, 400, 300}, {std::nan(""), 0.25, 0, 150}};
  for (const auto& c : cases) {
    target->move_to(c.x, c.y);
    const auto m = take();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], (wi::Message{wi::kMouseMove, 0, at(c.px, c.py)})) << c.x << "," << c.y;
  }
  // Past an edge stops at it, and the next move starts there.
  target->move_to(0, 0);
  target->move_by(-50, 10000);
  target->move_by(5, -1);
  auto m = take();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].lparam, at(0, 599));
  EXPECT_EQ(m[2].lparam, at(5, 598));
  // Without a client area the pointer goes to the corner.
  windows.fail_client_area(kWindow, true);
  target->move_by(3, 3);
  EXPECT_EQ(take().at(0).lparam, at(0, 0));
}

TEST_F(WindowFixture, WheelNotchesAccumulate) {
  target->move_to(0.5, 0.5);
  take();
  target->scroll(0, 50);
  EXPECT_TRUE(take().empty());
  target->scroll(0, 50);
  auto m = take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].message, wi::kMouseWheel);
  EXPECT_EQ(static_cast<std::int16_t>(m[0].wparam >> 16), -120);
  EXPECT_EQ(m[0].lparam, at(500, 350));  // on the screen

  target->scroll(0, -250);
  m = take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(static_cast<std::int16_t>(m[0].wparam >> 16), 240);
  EXPECT_DOUBLE_EQ(target->scroll_v(), 0.5);

  // Vertical before horizontal; a huge amount saturates the 16-bit delta; NaN leaves the accumulator.
  target->button(0, true);
  take();
  target->scroll(1e6, 1e6);
  m = take();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].message, wi::kMouseWheel);
  EXPECT_EQ(m[1].message, wi::kMouseHWheel);
  EXPECT_EQ(static_cast<std::int16_t>(m[0].wparam >> 16), -32768);
  EXPECT_EQ(static_cast<std::int16_t>(m[1].wparam >> 16), 32767);
  EXPECT_EQ(m[1].wparam & 0xFFFF, wi::kFlagLeft);
  target->scroll(std::nan(""), 25);
  EXPECT_DOUBLE_EQ(target->scroll_h(), 0);
  EXPECT_DOUBLE_EQ(target->scroll_v(), -0.75);
  EXPECT_TRUE(take().empty());
  // Without screen coordinates the client position is used.
  windows.fail_client_to_screen(kWindow, true);
  target->scroll(0, 100);
  EXPECT_EQ(take().at(0).lparam, at(400, 300));
}

TEST_F(WindowFixture, ButtonsAndKeysAreHeldAndReleasedOnce) {
  target->move_to(0, 0);
  target->button(2, true);
  target->button(1, true);
  target->button(7, true);  // any other value is the left button
  target->key(kKeyA, true);
  target->key(kKeyA, true);
  target->key(48, true);
  target->key(48, false);
  auto m = take();
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[1], (wi::Message{wi::kMiddleDown, wi::kFlagMiddle, at(0, 0)}));
  EXPECT_EQ(m[3].message, wi::kLeftDown);
  EXPECT_EQ(m[3].wparam, wi::kFlagLeft | wi::kFlagRight | wi::kFlagMiddle);
  EXPECT_EQ(m[4].message, wi::kKeyDown);
  EXPECT_EQ(m[4].wparam, 0x41u);                  // VK 'A'
  EXPECT_EQ(m[4].lparam, 1 | (0x1E << 16));       // scan code of A
  EXPECT_EQ(m[4].code, kKeyA);
  EXPECT_EQ(m[7].lparam, static_cast<std::int64_t>(0xC0000001u | (0x30u << 16)));  // B up
  EXPECT_EQ(target->held_keys(), std::set<std::uint32_t>{kKeyA});

  target->release_all();
  m = take();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], (wi::Message{wi::kLeftUp, wi::kFlagRight | wi::kFlagMiddle, at(0, 0)}));
  EXPECT_EQ(m[1], (wi::Message{wi::kRightUp, wi::kFlagMiddle, at(0, 0)}));
  EXPECT_EQ(m[2], (wi::Message{wi::kMiddleUp, 0, at(0, 0)}));
  EXPECT_EQ(m[3].message, wi::kKeyUp);
  target->release_all();
  EXPECT_TRUE(take().empty());

  // A code without a mapping posts nothing and is not held.
  target->key(0xFFFF, true);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(target->held_keys().empty());
}

TEST_F(WindowFixture, CharactersAreUtf16Units) {
  target->character(U'é');
  target->character(U'\U0001F600');
  const auto m = take();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], (wi::Message{wi::kChar, 0xE9, 1, 0xE9}));
  EXPECT_EQ(m[1], (wi::Message{wi::kChar, 0xD83D, 1, 0x1F600}));
  EXPECT_EQ(m[2], (wi::Message{wi::kChar, 0xDE00, 1, 0x1F600}));
}

TEST(HostInputWindow, FollowsTheCapturedWindow) {
  Session t;
  t.windows.add_window(kWindow, {800, 600});
  t.input->handle(key(kKeyA, true));  // to the desktop: held there
  t.show_window(kWindow);
  t.desktop.clear();
  t.input->handle(wire::InputEvent{wire::PointerMotion{1, 1}});
  t.input->handle(key(48, true));
  // The switch to the window flushed the desktop first; the events went to the window only.
  const auto flushed = t.desktop.records();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_TRUE(is_key_up(flushed[0]));
  auto posted = t.windows.take_posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].message.lparam, (599 << 16) | 799);

  // Back to a display: the backend is flushed first and the window's held key released.
  t.desktop.clear();
  t.input->handle(key(kKeyA, true));
  t.show_window(0);
  t.input->handle(wire::InputEvent{wire::PointerButton{0, true}});
  posted = t.windows.take_posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[1].message.message, wi::kKeyUp);
  EXPECT_EQ(posted[2].message.message, wi::kKeyUp);
  EXPECT_EQ(t.desktop.records().size(), 1u);

  // A window that closes: the next event goes to the desktop.
  t.show_window(kWindow);
  t.input->handle(key(kKeyA, true));
  t.windows.close_window(kWindow);
  t.desktop.clear();
  t.input->handle(key(48, true));
  EXPECT_EQ(t.desktop.records().size(), 1u);
  EXPECT_TRUE(t.input->with([](HostInputState& s) { return s.window_target == nullptr; }));
}

TEST(HostInputWindow, WhileAWindowIsCapturedTheDesktopGetsNothing) {
  Session t;
  t.windows.add_window(kWindow, {800, 600});
  t.show_window(kWindow);
  t.input->handle(key(kKeyA, true));
  t.input->handle(wire::InputEvent{wire::Scroll{0, 100, 0, 0}});
  t.input->handle(wire::InputEvent{wire::Gesture{}});
  EXPECT_EQ(t.windows.take_posted().size(), 2u);
  EXPECT_TRUE(t.desktop.records().empty());
  EXPECT_EQ(t.backend_opens, 1);
}

// --- rumble forwarding ---

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(HostInputRumble, EveryRequestArrivesInOrderUntilTheSessionEnds) {
  core::log::CaptureSink cap;
  platform::sim::SimPadBus bus;
  platform::sim::ManualClock clock;
  Session t;
  t.input->with([&](HostInputState& s) {
    s.deps.open_pad = [&](std::uint8_t kind, std::uint8_t target) {
      return core::input::open_virtual_pad(kind, target, bus, clock);
    };
    return 0;
  });
  t.input->handle(slot_event(3, wire::GamepadFamily::Ds5, wire::GamepadTarget::Auto));
  EXPECT_TRUE(cap.contains(core::log::Level::Info, kHostInputTarget, kRumbleStarted, {{"slot", "3"}}));

  const std::vector<std::pair<std::uint8_t, std::uint8_t>> sent{{10, 20}, {255, 0}, {0, 0}};
  for (const auto& [large, small] : sent) {
    ASSERT_TRUE(bus.wait_for_waiting_notifications(1, 10s));
    bus.deliver_output(platform::sim::SimPadOutput{small, large, {}});
    std::optional<wire::DataMsg> got;
    ASSERT_TRUE(wait_until([&] { return (got = t.outgoing_rx->try_receive()).has_value(); }));
    const auto* r = std::get_if<wire::Rumble>(&*got);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*r, (wire::Rumble{3, large, small}));
  }
  EXPECT_EQ(cap.count(core::log::Level::Info, kHostInputTarget, kRumbleForwarding), sent.size());

  // The session ends: the queue closes, and the next request ends the notifier.
  t.outgoing_rx.reset();
  EXPECT_EQ(cap.count(core::log::Level::Info, kHostInputTarget, kRumbleEnded), 0u);
  ASSERT_TRUE(bus.wait_for_waiting_notifications(1, 10s));
  bus.deliver_output(platform::sim::SimPadOutput{1, 1, {}});
  EXPECT_TRUE(wait_until(
      [&] { return cap.contains(core::log::Level::Info, kHostInputTarget, kRumbleEnded, {{"slot", "3"}}); }))
      << cap.dump();
}

TEST(HostInputRumble, APadWithoutAReaderStartsNothing) {
  core::log::CaptureSink cap;
  RecordingPad pad(2);
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(4);
  start_rumble_forwarding(pad, 1, tx);
  EXPECT_EQ(cap.count(core::log::Level::Info, kHostInputTarget, kRumbleNoReader), 1u);
  EXPECT_EQ(cap.count(core::log::Level::Info, kHostInputTarget, kRumbleStarted), 0u);
}

// --- on a real X server ---

// A client window of the test's own that records what it is sent.
class RecordingWindow {
 public:
  static std::unique_ptr<RecordingWindow> open(const std::string& display, int width, int height) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return nullptr;
    auto w = std::unique_ptr<RecordingWindow>(new RecordingWindow(d));
    w->window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, 0, 0);
    XSelectInput(d, w->window_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask);
    XMapWindow(d, w->window_);
    XSync(d, False);
    return w;
  }
  ~RecordingWindow() { XCloseDisplay(display_); }
  std::uint64_t id() const { return window_; }
  void destroy() {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }
  // The next event of one of these types, at most `limit` away.
  std::optional<XEvent> next(std::initializer_list<int> types, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        for (int t : types) {
          if (e.type == t) return e;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  explicit RecordingWindow(::Display* d) : display_(d) {}
  ::Display* display_ = nullptr;
  ::Window window_ = 0;
};

TEST(HostInputX11, TheWindowTargetSendsSyntheticEvents) {
  auto server = testing::Xvfb::start({.width = 1024, .height = 768});
  if (!server) GTEST_SKIP() << server.error();
  auto window = RecordingWindow::open((*server)->display_name(), 400, 300);
  ASSERT_TRUE(window);
  auto system = wi::x11_window_system((*server)->display_name());

  Session t;
  t.input->with([&](HostInputState& s) {
    s.deps.windows = system.get();
    return 0;
  });
  t.show_window(window->id());
  t.input->handle(key(kKeyA, true));
  auto e = window->next({KeyPress});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->xkey.keycode, 38u);
  EXPECT_TRUE(e->xkey.send_event);

  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 1}});
  e = window->next({MotionNotify});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->xmotion.x, 200);  // 0.5 × 399, half away from zero
  EXPECT_EQ(e->xmotion.y, 299);

  t.input->handle(wire::InputEvent{wire::PointerButton{1, true}});
  e = window->next({ButtonPress});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->xbutton.button, 3u);
  t.input->handle(wire::InputEvent{wire::Scroll{0, -100, 0, 0}});
  e = window->next({ButtonPress});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->xbutton.button, 4u);
  EXPECT_TRUE(t.desktop.records().empty());

  // The window goes: the next event reaches the desktop.
  window->destroy();
  t.input->handle(key(48, true));
  EXPECT_EQ(t.backend_opens, 1);
  EXPECT_EQ(t.desktop.records().size(), 1u);
}

TEST(HostInputX11, XTestInjectionReachesTheDesktop) {
  auto server = testing::Xvfb::start({.width = 1280, .height = 720});
  if (!server) GTEST_SKIP() << server.error();
  auto client = testing::XClient::connect((*server)->display_name());
  ASSERT_TRUE(client);
  if (!client->has_xtest()) GTEST_SKIP() << "the X server has no XTest extension";
  ASSERT_TRUE(client->open_input_window());
  auto xinput = pi::x11_input((*server)->display_name());

  // The helper's open has not answered: the local injector on the X server serves.
  HeldOpen open;
  Session t(false, /*admit=*/false, xinput.get());
  open.install(t, /*to_helper=*/true);
  t.input->start();
  t.input->with([&](HostInputState& s) {
    s.deps.display_target = [](std::uint32_t) {
      return std::optional(core::input::MonitorTarget{0, 0, 1280, 720, 0, 0, 1280, 720});
    };
    return 0;
  });
  const auto sent = std::chrono::steady_clock::now();
  t.input->handle(key(kKeyA, true));
  t.input->handle(key(kKeyA, false));
  const auto down = client->next_input_event();
  const auto seen = std::chrono::steady_clock::now();
  const auto up = client->next_input_event();
  ASSERT_TRUE(down && up);
  EXPECT_EQ(down->type, testing::InputEventSeen::Type::KeyDown);
  EXPECT_EQ(down->keycode, 38u);
  EXPECT_LT(seen - sent, 1000ms) << "the first key reached the X server late";
  EXPECT_EQ(up->type, testing::InputEventSeen::Type::KeyUp);
  EXPECT_EQ(up->keycode, 38u);

  t.input->handle(wire::InputEvent{wire::PointerMotion{0.5, 0.5}});
  client->sync();
  const auto p = client->query_pointer();
  EXPECT_NEAR(p.x, 640, 1);
  EXPECT_NEAR(p.y, 360, 1);
}

}  // namespace
}  // namespace kestrune::app::host

namespace kestrune::app::host {
namespace {

// --- the machine's pad bus ---

TEST(HostInputUinput, PadsOfASessionAppearAsInputDevices) {
  if (testing::uinput_unavailable()) GTEST_SKIP() << "skipped: /dev/uinput is not available";
  core::log::CaptureSink cap;
  Session t;
  t.input->with([](HostInputState& s) {
    s.deps.open_pad = nullptr;  // the machine's bus
    return 0;
  });
  t.input->handle(slot_event(0, wire::GamepadFamily::Ds5, wire::GamepadTarget::Auto));
  t.input->handle(slot_event(1, wire::GamepadFamily::Xbox, wire::GamepadTarget::Auto));
  for (const auto& r : cap.of_target(core::input::kPadTypesTarget)) {
    EXPECT_NE(r.level, core::log::Level::Warn) << r.message;  // no recording stand-in
  }
  EXPECT_TRUE(cap.contains(core::log::Level::Info, kHostInputTarget, kRumbleStarted, {{"slot", "0"}}));
  auto ds4 = testing::EvdevDevice::find(core::input::kDs4Vendor, core::input::kDs4Product);
  if (!ds4 && ds4.error().skip) GTEST_SKIP() << ds4.error().why;
  ASSERT_TRUE(ds4) << ds4.error().why;
  auto xbox = testing::EvdevDevice::find(core::input::kXbox360Vendor, core::input::kXbox360Product);
  if (!xbox && xbox.error().skip) GTEST_SKIP() << xbox.error().why;
  ASSERT_TRUE(xbox) << xbox.error().why;
}

}  // namespace
}  // namespace kestrune::app::host
