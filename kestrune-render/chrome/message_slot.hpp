#pragma once
// The overlay's one timed message: a banner that stays, a six-second toast
// or a three-second input hint. A new message of any kind replaces the one
// shown. The command reader sets it; the main thread reads it each overlay
// pass, and the first read after its time has run out empties it. The lock
// is held only to copy or replace the record.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace kestrune::render::chrome {

inline constexpr float kBannerSeconds = 1e9f;
inline constexpr float kToastSeconds = 6.0f;
inline constexpr float kHintSeconds = 3.0f;

inline constexpr std::string_view kHintEngageWord = "engage";
inline constexpr std::string_view kHintEngageText = "Release: Ctrl+Alt+Z \xC2\xB7 Quit: Ctrl+Shift+Q";
inline constexpr std::string_view kHintClickText = "Click the screen to take control";

struct TakenMessage {
  std::string text;
  float opacity = 1.0f;  // 1 until the last half second, then down to 0
};

class MessageSlot {
 public:
  explicit MessageSlot(platform::Clock& clock) : clock_(clock) {}

  // The text trimmed of surrounding white space, until replaced; an empty
  // one empties the slot.
  void set_banner(std::string_view text);
  // The text trimmed, for six seconds; an empty one changes nothing.
  void show_toast(std::string_view text);
  // "engage" exactly: how to release and quit; any other word: how to take
  // control. Three seconds.
  void show_hint(std::string_view word);
  // A message is set, whether its time has run out or not.
  bool showing() const;
  // The message and its opacity; nothing when none is set, and nothing (the
  // slot emptied) when its time has run out.
  std::optional<TakenMessage> take();
  // The same into `out`, reusing its storage; false for nothing.
  bool take_into(TakenMessage& out);

 private:
  void set(std::string_view text, float seconds);

  platform::Clock& clock_;
  // Guards the three fields below; held only to copy or replace them.
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  platform::MonoTime shown_at_{};
  float duration_ = 0.0f;
};

// The process-wide slot, on the machine's clock.
MessageSlot& message_slot();

void set_banner(std::string_view text);
void show_toast(std::string_view text);
void show_hint(std::string_view word);
bool message_showing();
std::optional<TakenMessage> take_message();

}  // namespace kestrune::render::chrome
