#pragma once
// The input blocker of privacy mode: two hook procedures that keep the host
// machine's own keyboard and mouse from the desktop while the viewer's
// injected input passes. They sit in the path of every input event of the
// machine, so they take no lock, allocate nothing and never wait; all their
// state is in the three cells below, so any number of installed copies act
// on the same state. The privacy backend feeds them records shaped like the
// system's and acts on their verdict.
//
// Ctrl+Alt+Windows+P on the host's own keyboard starts the turn-off by local
// keys on a thread of its own, at most once per privacy-mode run.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/input_hooks.hpp"

namespace kestrune::app::host::privacy {

// The only hook code on which an event is judged; any other passes.
inline constexpr int kHcAction = 0;
// The X button release; its mouse data's high word is the button number.
inline constexpr std::uint32_t kWmXButtonUp = 0x020C;
inline constexpr std::uint32_t kMaxXButtonData = 0xFBFFFF;

// Virtual-key codes the procedures know by name.
inline constexpr std::uint32_t kVkLButton = 1;
inline constexpr std::uint32_t kVkRButton = 2;
inline constexpr std::uint32_t kVkMButton = 4;
inline constexpr std::uint32_t kVkXButton1 = 5;
inline constexpr std::uint32_t kVkXButton2 = 6;
inline constexpr std::uint32_t kVkControl = 17;
inline constexpr std::uint32_t kVkMenu = 18;
inline constexpr std::uint32_t kVkP = 80;
inline constexpr std::uint32_t kVkLWin = 91;
inline constexpr std::uint32_t kVkRWin = 92;
inline constexpr std::uint32_t kVkLControl = 162;
inline constexpr std::uint32_t kVkRControl = 163;
inline constexpr std::uint32_t kVkLMenu = 164;
inline constexpr std::uint32_t kVkRMenu = 165;

// Bits of combo_modifiers; left and right keys share one.
inline constexpr std::uint8_t kComboCtrl = 1;
inline constexpr std::uint8_t kComboAlt = 2;
inline constexpr std::uint8_t kComboWin = 4;
inline constexpr std::uint8_t kComboAll = kComboCtrl | kComboAlt | kComboWin;

// Keys and buttons down when the run began whose one release is still owed,
// by virtual key: bit k is bit k % 64 of word k / 64. Only ever loses bits
// within a run.
extern std::array<std::atomic<std::uint64_t>, 4> held_at_start;
// The modifiers seen going down and not yet up.
extern std::atomic<std::uint8_t> combo_modifiers;
// True once the key combination has started the turn-off in this run.
extern std::atomic<bool> local_off_started;

// Whether a virtual key (1 to 254) is down now; the backend's answer.
using KeyDownQuery = std::function<bool(std::uint32_t vk)>;

// The start of a run, before the procedures are installed: the other two
// cells reset, then every code 1 to 254 that is down is recorded (0 and 255
// never are) and the four words stored at once each.
void fill_held_at_start(const KeyDownQuery& is_down);

// What the key combination runs on its own thread; the backend sets its
// turn-off here. Unset, the thread started does nothing.
using LocalOff = void (*)();
void set_off_by_local_keys(LocalOff off);

// The procedures: Consume keeps the event from every window; Pass hands it on.
platform::hooks::Verdict keyboard_hook_proc(int code, std::uint32_t message,
                                            const platform::hooks::KeyboardRecord* event);
platform::hooks::Verdict mouse_hook_proc(int code, std::uint32_t message,
                                         const platform::hooks::MouseRecord* event);

}  // namespace kestrune::app::host::privacy
