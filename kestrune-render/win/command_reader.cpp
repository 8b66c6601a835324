/*
 * Turns lines of text from a stream into calls on a table of callbacks. The loop gathers bytes up
 * to a line feed and hands over each line, whose encoding is checked before its first word is
 * split off and sent to the bare or the with-argument handler. Unknown words are ignored, so a
 * mistyped command does not end the reading. The parsing changes no shared state itself: the
 * callbacks do, and one factory binds them to the process-wide setters.
 */
#include "kestrune-render/win/command_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kestrune-core/text/numbers.hpp"
#include "kestrune-core/text/text.hpp"
#include "kestrune-render/chrome/message_slot.hpp"
#include "kestrune-render/side_cursor/side_cursor_state.hpp"
#include "kestrune-render/stream/receiver.hpp"

namespace kestrune::render::win {
namespace {

namespace text = core::text;

// Accepted and ignored with any argument.
constexpr std::string_view kNoOps[] = {"hold", "pace", "mode", "reopen", "rtt", "hide", "show"};

constexpr std::string_view kEngagedOn[] = {"true", "on", "1"};

// One optional sign, then decimal digits that fit 32 bits ("+-5" is no number).
std::optional<std::int32_t> parse_i32(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed by hand; without the test
  // after it, "+-5" would go on as "-5" and parse.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end must be reached too: "12px" stops at the "p" and gives nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void apply_with_argument(std::string_view word, std::string_view arg, const CommandEffects& fx) {
  if (std::find(std::begin(kNoOps), std::end(kNoOps), word) != std::end(kNoOps)) return;
  if (word == kCmdBanner) {
    fx.set_banner(arg);
  } else if (word == kCmdToast) {
    fx.show_toast(arg);
  } else if (word == kCmdHint) {
    fx.show_hint(text::trim(arg));
  } else if (word == kCmdEngaged) {
    const std::string_view v = text::trim(arg);
    // Other words, such as "yes" or "True", switch the state off rather than leave it alone.
    fx.set_engaged(std::find(std::begin(kEngagedOn), std::end(kEngagedOn), v) != std::end(kEngagedOn));
  } else if (word == kCmdFit) {
    fx.set_scale_mode(scale_mode_for_word(text::trim(arg)));
  } else if (word == kCmdMaxDelay) {
    if (auto us = text::parse_decimal_u64(text::trim(arg))) fx.set_max_delay(*us);
  } else if (word == kCmdViewRect) {
    std::vector<std::int32_t> v;
    for (std::string_view piece : text::split_white_space(arg)) {
      // Pieces that are not numbers are skipped: "a 1 2 3 4 5" gives {1, 2, 3, 4}. With fewer than
      // four numbers the rectangle stays as it was.
      if (auto n = parse_i32(piece)) v.push_back(*n);
      if (v.size() == 4) break;
    }
    if (v.size() == 4) fx.set_view_rect({v[0], v[1], v[2], v[3]});
  } else if (word == kCmdCursor) {
    std::vector<float> v;
    for (std::string_view piece : text::split_white_space(arg)) {
      // A "nan" piece has no place to be clamped to, so it is no number here.
      auto f = text::parse_decimal_f32(piece);
      if (f && !std::isnan(*f)) v.push_back(std::clamp(*f, 0.0f, 1.0f));
      if (v.size() == 2) break;
    }
    if (v.size() == 2) fx.set_cursor_position(v[0], v[1]);
  } else if (word == kCmdCursorImage) {
    fx.set_cursor_image(arg);
  }
  // Every other word: nothing.
}

void apply_bare(std::string_view word, const CommandEffects& fx) {
  if (word == kCmdBanner) {
    fx.set_banner("");
  } else if (word == kCmdCursorHide) {
    fx.hide_cursor();
  }
}

}  // namespace

CommandEffects process_command_effects() {
  CommandEffects fx;
  fx.set_banner = [](std::string_view t) { chrome::set_banner(t); };
  fx.show_toast = [](std::string_view t) { chrome::show_toast(t); };
  fx.show_hint = [](std::string_view t) { chrome::show_hint(t); };
  fx.set_engaged = [](bool v) { set_engaged(v); };
  fx.set_scale_mode = [](ScaleMode m) { set_scale_mode(m); };
  // Relaxed order makes the store atomic but orders no other memory, so a reader of the delay
  // cannot conclude that earlier commands are visible to it.
  fx.set_max_delay = [](std::uint64_t us) { stream::max_delay_override().store(us, std::memory_order_relaxed); };
  fx.set_view_rect = [](const ViewRect& r) { set_view_rect(r); };
  fx.set_cursor_position = [](float x, float y) { side_cursor::set_position(x, y); };
  fx.set_cursor_image = [](std::string_view t) { side_cursor::set_image(t); };
  fx.hide_cursor = [] { side_cursor::hide(); };
  return fx;
}

bool apply_command_line(std::string_view line, const CommandEffects& effects) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Checked before anything is applied, so a bad line has no partial effect.
  if (!text::is_valid_utf8(line)) return false;
  const std::string_view trimmed = text::trim(line);
  const std::vector<std::string_view> pieces = text::split_white_space(trimmed);
  if (pieces.empty()) return true;
  // The argument keeps its inner spacing: "toast  hi" with two spaces leaves " hi", as one
  // separating space is dropped.
  const std::string_view word = trimmed.substr(0, pieces.front().size());
  const std::string_view rest = trimmed.substr(word.size());
  if (rest.empty()) {
    apply_bare(word, effects);
  } else if (rest.front() == ' ') {
    // With a tab after the word the line does nothing, yet still answers true.
    apply_with_argument(word, rest.substr(1), effects);
  }
  return true;
}

void run_command_reader(std::FILE* in, const CommandEffects& effects) {
  std::string line;
  for (;;) {
    // Kept as int so that EOF stays apart from the byte 0xFF.
    const int c = std::getc(in);
    if (c == EOF) {
      // A last line without its line feed still counts, unless reading failed.
      if (!std::ferror(in) && !line.empty()) (void)apply_command_line(line, effects);
      return;
    }
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (!apply_command_line(line, effects)) return;
    line.clear();
  }
}

}  // namespace kestrune::render::win
