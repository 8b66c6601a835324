/*
 * Keeps one optional text with its start time and duration under a mutex. Banner, toast and hint
 * pass their text through set, which overwrites the whole record. No timer runs: take_into works
 * out the age at each read and clears a record that is too old.
 */
#include "kestrune-render/chrome/message_slot.hpp"

#include <algorithm>

#include "kestrune-core/text/text.hpp"

namespace kestrune::render::chrome {

void MessageSlot::set(std::string_view text, float seconds) {
  const platform::MonoTime now = clock_.now();
  std::scoped_lock lock(mu_);
  text_.emplace(text);
  shown_at_ = now;
  duration_ = seconds;
}

void MessageSlot::set_banner(std::string_view text) {
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) {
    // The lock ends with this branch because set locks mu_ itself, and a std::mutex cannot be
    // locked twice by one thread.
    std::scoped_lock lock(mu_);
    text_.reset();
    return;
  }
  set(trimmed, kBannerSeconds);
}

void MessageSlot::show_toast(std::string_view text) {
  const std::string_view trimmed = core::text::trim(text);
  if (!trimmed.empty()) set(trimmed, kToastSeconds);
}

void MessageSlot::show_hint(std::string_view word) {
  set(word == kHintEngageWord ? kHintEngageText : kHintClickText, kHintSeconds);
}

bool MessageSlot::showing() const {
  std::scoped_lock lock(mu_);
  return text_.has_value();
}

bool MessageSlot::take_into(TakenMessage& out) {
  const platform::MonoTime now = clock_.now();
  std::scoped_lock lock(mu_);
  if (!text_) return false;
  // Slightly negative if another thread's set stores a later time between the clock read and the
  // lock. The message then simply counts as fresh.
  const float elapsed = std::chrono::duration<float>(now - shown_at_).count();
  if (duration_ <= elapsed) {
    text_.reset();
    return false;
  }
  out.text.assign(*text_);
  // A six-second toast read at 5.75 seconds gives 0.25 * 2 = 0.5.
  out.opacity = std::min((duration_ - elapsed) * 2.0f, 1.0f);
  return true;
}

std::optional<TakenMessage> MessageSlot::take() {
  TakenMessage out;
  if (!take_into(out)) return std::nullopt;
  return out;
}

MessageSlot& message_slot() {
  static MessageSlot slot(platform::system_clock());
  return slot;
}

void set_banner(std::string_view text) { message_slot().set_banner(text); }
void show_toast(std::string_view text) { message_slot().show_toast(text); }
void show_hint(std::string_view word) { message_slot().show_hint(word); }
bool message_showing() { return message_slot().showing(); }
std::optional<TakenMessage> take_message() { return message_slot().take(); }

}  // namespace kestrune::render::chrome
