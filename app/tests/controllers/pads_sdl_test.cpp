// The process's pad hub on the real SDL2, with SDL virtual joysticks attached
// on the "sdl-pads" thread through the test hook.

#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/controllers/controllers.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/gamepads.hpp"

// Moves virtual pads inside closures handed to the pad thread, while the test thread polls
// snapshots, waits on a subscription or reads captured log lines until the effect shows. The
// fixture collects the instance ids of attached pads, so TearDown can remove whatever a test
// leaves behind. Rumble travels the other way: SDL calls back into a mutex-guarded list that the
// test thread reads. Because changes arrive from another thread, a test waits for its pad's row
// before moving it or reading its state. The signal test uses a separate process, since SIGTERM is
// meant to end it.
extern char** environ;

namespace kestrune::app::controllers {
namespace {

using namespace std::chrono_literals;
namespace log = core::log;

constexpr const char* kPadSdlSkip = "SDL virtual joysticks unavailable: ";

// Rumble commands in order of arrival. SDL's callback appends while the test thread reads, so
// calls is touched with mu held.
struct PadSdlRumbles {
  std::mutex mu;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> calls;
};

// SDL hands back the userdata pointer set at attach, so the PadSdlRumbles behind it has to outlive
// the rumble calls. Returning 0 tells SDL that the command succeeded.
int padsdl_on_rumble(void* userdata, Uint16 low, Uint16 high) {
  auto* r = static_cast<PadSdlRumbles*>(userdata);
  std::scoped_lock lock(r->mu);
  r->calls.emplace_back(low, high);
  return 0;
}

// Device indexes shift as pads come and go while instance ids do not, so the index is looked up
// afresh for each use. Gives -1 once the pad is gone.
int padsdl_device_index(SDL_JoystickID id) {
  for (int i = 0; i < SDL_NumJoysticks(); ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
  return -1;
}

// A virtual game controller on the pad thread: its instance id, or SDL's error.
struct PadSdlAttach {
  SDL_JoystickID instance = -1;
  std::string error;
};

PadSdlAttach padsdl_attach(const ControllerHub& hub, std::uint16_t vendor, std::uint16_t product, const char* name,
                           PadSdlRumbles* rumbles) {
  PadSdlAttach out;
  // The closure writes to the local out by reference, which relies on run_on_pad_thread not
  // returning before the closure is done.
  const bool ran = run_on_pad_thread(hub, [&] {
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 15;
    d.vendor_id = vendor;
    d.product_id = product;
    d.name = name;
    d.userdata = rumbles;
    d.Rumble = padsdl_on_rumble;
    // The returned index holds only until the device list changes, so it is turned into an
    // instance id within the same closure.
    const int index = SDL_JoystickAttachVirtualEx(&d);
    if (index < 0) out.error = SDL_GetError();
    else out.instance = SDL_JoystickGetDeviceInstanceID(index);
  });
  // instance is still -1 here, so callers see the same failure sign as when SDL refuses the pad.
  if (!ran) out.error = "the pad thread did not run the attach";
  return out;
}

void padsdl_detach(const ControllerHub& hub, SDL_JoystickID id) {
  run_on_pad_thread(hub, [&] {
    // Lookup and detach share one closure, so the index cannot go stale through other work on the
    // pad thread. A pad that has already gone is ignored.
    const int index = padsdl_device_index(id);
    if (index >= 0) SDL_JoystickDetachVirtual(index);
  });
}

// Sets axes and buttons of an attached pad that the hub has opened.
void padsdl_set(const ControllerHub& hub, SDL_JoystickID id, const std::vector<std::pair<int, int>>& axes,
                const std::vector<std::pair<int, bool>>& buttons) {
  run_on_pad_thread(hub, [&] {
    // SDL finds a joystick by instance id only while it is open, so a call made before the hub has
    // opened the pad changes nothing. Wait for the pad's row first.
    SDL_Joystick* j = SDL_JoystickFromInstanceID(id);
    if (j == nullptr) return;
    for (auto [a, v] : axes) SDL_JoystickSetVirtualAxis(j, a, static_cast<Sint16>(v));
    for (auto [b, down] : buttons) SDL_JoystickSetVirtualButton(j, b, down ? 1 : 0);
  });
}

// Polls every 2 ms until pred accepts a snapshot. The rows passed to pred are a temporary, so pred
// must not keep references to them.
template <class Pred>
bool padsdl_until(const ControllerHub& hub, Pred pred, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred(snapshot(hub))) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a change that landed during the final sleep still counts.
  return pred(snapshot(hub));
}

// Each test starts and ends with no virtual pads.
class PadsSdl : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = hub();
    if (hub_ == nullptr) GTEST_SKIP() << kPadSdlSkip << "the SDL game-controller subsystem did not start";
    ASSERT_TRUE(padsdl_until(*hub_, [](const auto& rows) { return rows.empty(); })) << "pads left by another test";
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped, and hub_ is null in that case.
    if (hub_ == nullptr) return;
    // Calls the free function rather than the member detach, which would erase from attached_
    // during this loop.
    for (auto id : attached_) padsdl_detach(*hub_, id);
    EXPECT_TRUE(padsdl_until(*hub_, [](const auto& rows) { return rows.empty(); }));
  }
  // Skips the test with SDL's error when SDL cannot attach.
  SDL_JoystickID attach(std::uint16_t vendor, std::uint16_t product, const char* name, PadSdlRumbles* r = nullptr) {
    auto a = padsdl_attach(*hub_, vendor, product, name, r);
    // Covers both a refusal by SDL and a closure that never ran. The reason goes to skip_ because
    // GTEST_SKIP returns without a value and so cannot be used in this function.
    if (a.instance < 0) {
      skip_ = kPadSdlSkip + a.error;
      return -1;
    }
    attached_.push_back(a.instance);
    return a.instance;
  }
  void detach(SDL_JoystickID id) {
    padsdl_detach(*hub_, id);
    // Forgets the id so that TearDown does not detach it a second time.
    std::erase(attached_, id);
  }
  const ControllerHub* hub_ = nullptr;
  std::vector<SDL_JoystickID> attached_;
  std::string skip_;
};

// A macro, because GTEST_SKIP has to return from the test body itself. It expands to two
// statements, so it cannot be the unbraced body of an if. Pads attached before the skip are still
// removed by TearDown.
#define PADSDL_ATTACH_OR_SKIP(var, ...)  \
  const SDL_JoystickID var = attach(__VA_ARGS__); \
  if (var < 0) GTEST_SKIP() << skip_

TEST_F(PadsSdl, NoPadsGiveAnEmptyList) {
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(list_json(list()).to_text(), "[]");
}

TEST_F(PadsSdl, AVirtualPadOpensWithItsGuidKindAndName) {
  struct Case {
    std::uint16_t vendor, product;
    PadKind kind;
  };
  const std::vector<Case> cases = {{0x054C, 0x0BA0, PadKind::Ds4}, {0x054C, 0x0CE6, PadKind::Ds5},
                                   {0x045E, 0x0B13, PadKind::Xbox}, {0x1234, 0x5678, PadKind::Standard}};
  for (const auto& c : cases) {
    // A new sink for each case, in place before the attach, so that it catches the opened line and
    // holds nothing from the case before.
    log::CaptureSink cap;
    PADSDL_ATTACH_OR_SKIP(id, c.vendor, c.product, "Kestrune Test Pad");
    ASSERT_TRUE(padsdl_until(*hub_, [](const auto& rows) { return rows.size() == 1; }));
    const auto row = snapshot(*hub_)[0];
    ASSERT_EQ(row.uuid.size(), 32u);
    // Reads byte i of the hex uuid, two digits per byte. Vendor and product are stored low byte
    // first: for 0x054C, byte 4 is 0x4C and byte 5 is 0x05, and 0x4C | 0x0500 gives 0x054C.
    auto byte = [&](int i) { return std::stoi(row.uuid.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16); };
    EXPECT_EQ(byte(4) | (byte(5) << 8), c.vendor);
    EXPECT_EQ(byte(8) | (byte(9) << 8), c.product);
    EXPECT_EQ(row.uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(row.kind, c.kind);
    EXPECT_EQ(row.name, "Kestrune Test Pad");
    EXPECT_EQ(row.battery, std::nullopt);
    EXPECT_EQ(row.state, GamepadState{});
    // Checked once without waiting, so the hub must log the opening before the row becomes
    // visible. The removed line below depends on the same order.
    EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kOpened,
                             {{"instance", id}, {"uuid", row.uuid}, {"kind", pad_kind_name(c.kind)}}))
        << cap.dump();
    detach(id);
    // Without this wait the next case could take the old pad's row for its own.
    ASSERT_TRUE(padsdl_until(*hub_, [](const auto& rows) { return rows.empty(); }));
    EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kRemoved, {{"instance", id}, {"name", "Kestrune Test Pad"}}));
  }
}

TEST_F(PadsSdl, AxesAndButtonsReadBack) {
  PADSDL_ATTACH_OR_SKIP(id, 0x054C, 0x0BA0, "Reading Pad");
  ASSERT_TRUE(padsdl_until(*hub_, [](const auto& rows) { return rows.size() == 1; }));
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> axes;
    std::vector<std::pair<int, bool>> buttons;
    std::function<bool(const GamepadState&)> ok;
  };
  // The cases run in order on one pad and inputs carry over, which is why the third resets axis 1
  // and the last releases four buttons. SDL's y axis points down and the hub's points up: -32768
  // becomes 32767, as 32768 does not fit in 16 bits, and 32767 becomes -32767. Triggers map
  // -32768..32767 to 0..255. The four buttons of the sixth case set one bit each, 0x10 + 0x20 +
  // 0x40 + 0x80 = 240.
  const std::vector<Case> cases = {
      {"left stick up", {{1, -32768}}, {}, [](const auto& s) { return s.left_y == 32767; }},
      {"left stick down", {{1, 32767}}, {}, [](const auto& s) { return s.left_y == -32767; }},
      {"right stick x and up", {{1, 0}, {2, 1234}, {3, -32768}}, {},
       [](const auto& s) { return s.left_y == 0 && s.right_x == 1234 && s.right_y == 32767; }},
      {"trigger full", {{4, 32767}}, {}, [](const auto& s) { return s.left_trigger == 255; }},
      {"triggers at rest", {{4, -32768}, {5, -32768}}, {}, [](const auto& s) { return s.left_trigger == 0 && s.right_trigger == 0; }},
      {"shoulders, back and start", {}, {{9, true}, {10, true}, {4, true}, {6, true}},
       [](const auto& s) { return s.buttons == 240; }},
      {"south and d-pad right", {}, {{9, false}, {10, false}, {4, false}, {6, false}, {0, true}, {14, true}},
       [](const auto& s) { return s.buttons == 0x4001; }},
  };
  for (const auto& c : cases) {
    padsdl_set(*hub_, id, c.axes, c.buttons);
    EXPECT_TRUE(padsdl_until(*hub_, [&](const auto& rows) { return rows.size() == 1 && c.ok(rows[0].state); }))
        << c.what;
  }
}

TEST_F(PadsSdl, TwoIdenticalPadsAreTwoRowsWithOneUuidNumberedInOrder) {
  PADSDL_ATTACH_OR_SKIP(a, 0x045E, 0x02EA, "Twin");
  PADSDL_ATTACH_OR_SKIP(b, 0x045E, 0x02EA, "Twin");
  PADSDL_ATTACH_OR_SKIP(c, 0x0000, 0x0005, "Another");
  ASSERT_TRUE(padsdl_until(*hub_, [](const auto& rows) { return rows.size() == 3; }));
  const auto rows = list();
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> twins;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].index, i);
    EXPECT_NE(rows[i].to_json().to_text().find(R"("connected":true)"), std::string::npos);
    if (i > 0) {
      // Less-or-equal, because the twins share a uuid and sit next to each other in the sorted
      // list.
      EXPECT_LE(rows[i - 1].uuid, rows[i].uuid);
    }
    if (rows[i].name == "Twin") twins.push_back(rows[i].uuid);
  }
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0], twins[1]);
}

TEST_F(PadsSdl, ARestingPadWakesNobody) {
  PADSDL_ATTACH_OR_SKIP(id, 0x054C, 0x0BA0, "Resting");
  ASSERT_TRUE(padsdl_until(*hub_, [](const auto& rows) { return rows.size() == 1; }));
  auto sub = subscribe(*hub_);
  // A new subscription starts with a notice pending. It is consumed here so that the next wait
  // sees only later changes.
  EXPECT_EQ(sub.wait_for(0ms), Wake::Notice);
  EXPECT_EQ(sub.wait_for(200ms), Wake::TimedOut);
  padsdl_set(*hub_, id, {{0, 100}}, {});
  EXPECT_EQ(sub.wait_for(1s), Wake::Notice);
  // Read straight after the wake, so the new state must be published before the notice. The value
  // 100 comes through unscaled, with no dead zone applied.
  EXPECT_EQ(snapshot(*hub_)[0].state.left_x, 100);
}

TEST_F(PadsSdl, AttachedAndDetachedBetweenTwoNoticesLeavesTheSetAsItWas) {
  auto sub = subscribe(*hub_);
  ASSERT_EQ(sub.wait_for(0ms), Wake::Notice);
  std::string error;
  // Attach and detach share one closure, so the pad thread cannot scan devices in between. The pad
  // never enters attached_, as nothing is left for TearDown to detach.
  run_on_pad_thread(*hub_, [&] {
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 15;
    d.name = "Blink";
    const int index = SDL_JoystickAttachVirtualEx(&d);
    if (index < 0) error = SDL_GetError();
    else SDL_JoystickDetachVirtual(index);
  });
  if (!error.empty()) GTEST_SKIP() << kPadSdlSkip << error;
  // The device events still cause a rescan and a notice; the set it shows is unchanged.
  EXPECT_EQ(sub.wait_for(1s), Wake::Notice);
  EXPECT_TRUE(snapshot(*hub_).empty());
}

TEST_F(PadsSdl, RumbleReachesTheVirtualPadScaledByLevel) {
  PadSdlRumbles r;
  PADSDL_ATTACH_OR_SKIP(id, 0x054C, 0x0BA0, "Rumble Pad", &r);
  ASSERT_TRUE(padsdl_until(*hub_, [](const auto& rows) { return rows.size() == 1; }));
  const std::string uuid = snapshot(*hub_)[0].uuid;
  // Waits up to 2 s for the n-th call, counted from 1, and returns it, or nullopt if it never
  // comes.
  auto last_call = [&](std::size_t n) -> std::optional<std::pair<std::uint16_t, std::uint16_t>> {
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::scoped_lock lock(r.mu);
        if (r.calls.size() >= n) return r.calls[n - 1];
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  };
  // Each command differs from the one before: SDL passes on only changes.
  struct Case {
    const char* what;
    std::map<std::string, std::uint8_t> levels;
    std::optional<std::string> guid;
    std::uint8_t slot, large, small;
    std::pair<std::uint16_t, std::uint16_t> want;
  };
  // A motor byte is scaled by level / 3 and then multiplied by 256. Level 3 gives 255 * 256 =
  // 65280, and higher levels count as 3. A pad without an entry gets two thirds: 255 becomes 170,
  // and 170 * 256 = 43520; 3 becomes 2, which gives 512.
  const std::vector<Case> cases = {
      {"no level entry", {}, uuid, 0, 255, 0, {43520, 0}},
      {"level 3", {{uuid, 3}}, uuid, 0, 255, 255, {65280, 65280}},
      {"level 7 as 3, by slot", {{uuid, 7}}, std::nullopt, 0, 128, 255, {32768, 65280}},
      {"unknown uuid falls back to slot 0", {}, "ffffffffffffffffffffffffffffffff", 0, 3, 3, {512, 512}},
      {"level 0", {{uuid, 0}}, uuid, 0, 255, 255, {0, 0}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    // Replaces the whole map, so a level from an earlier case does not linger.
    set_rumble_map(c.levels);
    send_rumble(*hub_, c.guid, c.slot, c.large, c.small);
    const auto got = last_call(++n);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // Disabled: no call at all.
  set_rumble_map({});
  set_disabled({uuid});
  test_rumble(uuid);
  // Leaves time for a stray call to show. The last command SDL passed on was {0, 0}, so a rumble
  // sent here would count as a change and be recorded.
  std::this_thread::sleep_for(100ms);
  {
    std::scoped_lock lock(r.mu);
    EXPECT_EQ(r.calls.size(), n);
  }
  set_disabled({});
  test_rumble(uuid);
  const auto got = last_call(n + 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::pair<std::uint16_t, std::uint16_t>{43520, 43520}));
  // The pad stays attached until TearDown, but r ends with this body, so the motors are stopped
  // and the call awaited while r still exists.
  send_rumble(*hub_, uuid, 0, 0, 0);
  (void)last_call(n + 2);
}

TEST_F(PadsSdl, RumbleWithoutPadsIsOnlyLogged) {
  log::CaptureSink cap;
  send_rumble(*hub_, std::nullopt, 3, 255, 255);
  const auto end = std::chrono::steady_clock::now() + 2s;
  // Matches the message without its fields, so a line with wrong fields ends the wait at once and
  // the check below prints the dump.
  while (!cap.contains(log::Level::Debug, kTarget, kNoPadForSlot) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, kNoPadForSlot, {{"slot", "3"}, {"pads", "0"}})) << cap.dump();
}

// SDL must leave SIGTERM to the process: a child that started the hub still ends on it.
TEST(PadsSdlSignals, AChildWithTheHubEndsOnSigterm) {
  const std::string program = std::string(KESTRUNE_PADS_CHILD_PROGRAM);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe, over which it reports whether its hub started.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or the read loop would never see end of file if the
  // child died without printing a newline.
  close(out[1]);
  std::string line;
  char ch = 0;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  close(out[0]);
  // Any other text, or an empty line after an early exit, becomes the skip reason. The child is
  // killed and reaped first so that it does not linger.
  if (line != "hub up") {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << kPadSdlSkip << line;
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t done = 0;
  const auto end = std::chrono::steady_clock::now() + 2s;
  // With WNOHANG, waitpid returns 0 while the child is still running, so the loop can give up at
  // the deadline instead of blocking.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not end within 2 s of SIGTERM";
  }
  // Death by the signal itself is required. Had SDL installed its usual handler, SIGTERM would
  // have become a quit event, and even a clean exit would fail here.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace kestrune::app::controllers
