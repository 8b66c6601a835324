// Local pads to the host's pads: the viewer's session input worker over a
// pad thread of scripted pads, its events carried as Input messages, and
// the host's input routine over recording pads (no /dev/uinput here).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/host/host_input.hpp"
#include "app/host/window_input.hpp"
#include "app/play/session_input.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "platform/sim/gamepads.hpp"
#include "platform/sim/input.hpp"
#include "platform/sim/window_input.hpp"

namespace kestrune::app::host {
namespace {

using namespace std::chrono_literals;
namespace wire = core::service::wire;
using core::input::RecordingPad;

// The registry entry and HostInputState::sid both take this id, so the host input looks at the
// session that was registered.
constexpr std::uint64_t kP2hSid = 3;

// The hooks capture this and the state holds pointers to desktop and windows, so an instance must
// stay where it was built. input is declared last and therefore released first, while the members
// it points to still exist.
struct P2hHost {
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
  platform::sim::SimInput desktop;
  platform::sim::SimWindowInput windows;
  // Optional because the channel is only made in the constructor body. Holding the receiver keeps
  // that end of the channel alive, though the test reads nothing from it.
  std::optional<core::runtime::Receiver<wire::DataMsg>> outgoing_rx;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> pads_opened;  // kind, target
  std::shared_ptr<HostInput> input;

  P2hHost() {
    registry->insert(kP2hSid, new_registry_entry("viewer", 0, false, false));
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(16);
    outgoing_rx.emplace(std::move(rx));
    HostInputState s;
    s.registry = registry;
    s.sid = kP2hSid;
    s.outgoing = std::move(tx);
    s.window_cell = std::make_shared<WindowCell>();
    s.deps.drop_privacy = [](std::uint64_t) {};
    // Each call is recorded before the pad is returned, so opening a second pad would show up as a
    // second entry in pads_opened.
    s.deps.open_pad = [this](std::uint8_t kind, std::uint8_t target) -> std::unique_ptr<core::input::VirtualPad> {
      pads_opened.emplace_back(kind, target);
      return std::make_unique<RecordingPad>(kind);
    };
    s.deps.open_backend = [this]() -> Result<desktop_helper::InputBackend, std::string> {
      return desktop_helper::InputBackend{desktop_helper::InputBackend::Local{core::input::InputInjector(desktop)}};
    };
    s.deps.display_target = [](std::uint32_t) -> std::optional<core::input::MonitorTarget> { return std::nullopt; };
    s.deps.windows = &windows;
    s.deps.local_input = &desktop;
    input = std::make_shared<HostInput>(std::move(s));
    input->start();
  }
  // Gives nullopt when the slot is empty, since dynamic_cast of a null pointer is null, and also
  // when the pad is not a RecordingPad. The state is returned by value, so nothing points into
  // HostInputState once with() returns. The slot index is not range checked here.
  std::optional<wire::GamepadState> pad_state(std::size_t slot) {
    return input->with([&](HostInputState& s) -> std::optional<wire::GamepadState> {
      const auto* pad = dynamic_cast<const RecordingPad*>(s.pads[slot].pad.get());
      if (pad == nullptr) return std::nullopt;
      return pad->last_state();
    });
  }
};

TEST(PadsToHost, AMovingPadDrivesTheHostsPadOnItsSlot) {
  auto pads = std::make_shared<platform::sim::SimGamepads>();
  auto hub = controllers::create_hub(pads);
  ASSERT_TRUE(hub);
  platform::sim::SimPad pad;
  pad.guid[0] = 0x03;
  // Each pair is stored low byte first: 0x4C, 0x05 reads as 0x054C and 0xA0, 0x0B as 0x0BA0.
  pad.guid[4] = 0x4C;  // a DualShock 4 by vendor and product
  pad.guid[5] = 0x05;
  pad.guid[8] = 0xA0;
  pad.guid[9] = 0x0B;
  pad.name = "viewer pad";
  const auto id = pads->plug(pad);

  auto [in_tx, in_rx] = core::runtime::make_channel<wire::InputEvent>(256);
  auto [rumble_tx, rumble_rx] = core::runtime::make_channel<play::hold::RumbleEntry>(64);
  play::SessionInputContext ctx;
  ctx.running = std::make_shared<std::atomic<bool>>(true);
  ctx.controller_order = std::make_shared<state::Locked<std::vector<std::string>>>();
  ctx.emulation = std::make_shared<state::Locked<std::map<std::string, std::string>>>();
  ctx.pane_count = std::make_shared<state::PaneCount>();
  ctx.active_session = std::make_shared<std::atomic<std::uint64_t>>(0);
  ctx.input_queue = in_tx;
  ctx.rumble_queue = std::move(rumble_rx);
  // A raw pointer, so the hub has to outlive the worker thread.
  ctx.hub = &*hub;
  // Copied before ctx is moved into the thread, because this flag is how the test stops the worker
  // later.
  auto running = ctx.running;
  std::thread worker([ctx = std::move(ctx)]() mutable { play::session_input_task(std::move(ctx)); });

  P2hHost host;
  std::vector<wire::InputEvent> carried;
  // Every queued event crosses as the Input message the hold task sends.
  auto carry_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      while (auto e = in_rx.try_receive()) {
        const auto bytes = wire::Message::encode(wire::Message{wire::Message::Input{*e}});
        auto decoded = wire::Message::decode(bytes);
        ASSERT_TRUE(decoded.ok());
        ASSERT_TRUE(decoded.value().is<wire::Message::Input>());
        const auto event = std::get<wire::Message::Input>(decoded.value().value).event;
        carried.push_back(event);
        host.input->handle(event);
      }
      if (done()) return;
      std::this_thread::sleep_for(2ms);
    }
  };
  carry_until([&] { return host.pad_state(0).has_value(); });
  ASSERT_TRUE(host.pad_state(0)) << "no pad on the host's slot 0";
  // Changed only after the host has its pad, so 1234 has to arrive as an update to an open slot.
  pads->update(id, [](platform::sim::SimPad& p) {
    p.axes[0] = 1234;
    p.buttons[0] = true;
  });
  // The wait watches left_x alone; the button set in the same update is checked afterwards.
  carry_until([&] {
    const auto s = host.pad_state(0);
    return s && s->left_x == 1234;
  });
  const auto state = host.pad_state(0);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->left_x, 1234);
  EXPECT_NE(state->buttons, 0u);
  ASSERT_FALSE(carried.empty());
  // The slot announcement must come before any pad state, as it carries the family the host opens
  // the pad with.
  const auto* first = std::get_if<wire::GamepadSlot>(&carried.front());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->kind, wire::GamepadFamily::Ds4);
  // One pad opened on the host, for the viewer's family and target.
  ASSERT_EQ(host.pads_opened.size(), 1u);
  EXPECT_EQ(host.pads_opened[0].first, static_cast<std::uint8_t>(wire::GamepadFamily::Ds4));
  EXPECT_EQ(host.pads_opened[0].second, static_cast<std::uint8_t>(wire::GamepadTarget::Auto));

  // The worker is joined before the hub is reset because it uses the hub through a raw pointer.
  running->store(false);
  worker.join();
  // The pad thread reads process-wide tables while it rumbles: gone before they are.
  auto shared = hub->shared;
  // The copy in shared keeps the state readable after the hub is gone.
  hub.reset();
  const auto until = std::chrono::steady_clock::now() + 5s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    {
      // The lock is held only for the read and released before the sleep, so the polling does not
      // keep others from taking it.
      std::scoped_lock hold(shared->subscribers_mu);
      ended = shared->ended;
    }
    if (!ended) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kestrune::app::host
