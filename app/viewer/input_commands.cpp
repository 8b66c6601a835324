/*
 * Registers the page's input commands and sends each on to its session as a wire event. The
 * handlers build the event at once and hand it to the shared coroutine forward, which awaits the
 * send and answers null, so the page learns nothing of the outcome. Text input passes through
 * single_char first, because it has to be exactly one code point.
 */
#include "app/viewer/input_commands.hpp"

#include <cstdint>
#include <memory>

#include "app/commands/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/session_lookup.hpp"
#include "kestrune-core/text/utf8.hpp"

namespace kestrune::app::viewer {

namespace wire = core::service::wire;
namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;
using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

// The first sequence must span the whole input: "ab" has length 1 against size 2 and is refused,
// as is a letter followed by a combining mark. Empty input returns before any byte is read.
std::optional<wire::Char> single_char(std::string_view ch) {
  const auto* p = reinterpret_cast<const unsigned char*>(ch.data());
  const auto* end = p + ch.size();
  if (p == end) return std::nullopt;
  const std::size_t n = core::text::utf8_sequence_length(p, end);
  if (n == 0 || n != ch.size()) return std::nullopt;
  char32_t c = 0;
  switch (n) {
    case 1:
      c = p[0];
      break;
    case 2:
      // The lead byte gives its low five bits, the next byte six: C3 A9 becomes 3 << 6 | 0x29,
      // which is E9.
      c = (char32_t(p[0] & 0x1F) << 6) | char32_t(p[1] & 0x3F);
      break;
    case 3:
      c = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | char32_t(p[2] & 0x3F);
      break;
    default:
      // Reads four bytes, so it relies on the length helper returning nothing above 4.
      c = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
          char32_t(p[3] & 0x3F);
      break;
  }
  return wire::Char{c};
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// The body every member shares; a free coroutine, so that nothing it uses
// lives in a lambda that may go before the call ends.
template <class Row>
Task<Answer<Row>> forward(StatePtr st, std::uint64_t id, std::optional<InputEvent> event, InputLog* log) {
  // Only input_char can arrive without an event; the call then sends nothing and still answers
  // null.
  if (event) co_await send_input(*st, id, std::move(*event), *log);
  co_return Reply::null();
}

}  // namespace

void register_input_commands(commands::Registry& registry, InputLog* log_or_null) {
  // The handlers keep this raw pointer, so a log passed in must outlive the registry and any call
  // still running.
  InputLog* log = log_or_null ? log_or_null : &input_log();
  // The host clamps positions to the picture; one past its edge stays as the page sent it.
  registry.set<rows::input_pointer>([log](StatePtr st, std::uint64_t id, double x, double y) {
    return forward<rows::input_pointer>(std::move(st), id, wire::PointerMotion{x, y}, log);
  });
  registry.set<rows::input_button>([log](StatePtr st, std::uint64_t id, std::uint8_t button, bool down) {
    return forward<rows::input_button>(std::move(st), id, wire::PointerButton{button, down}, log);
  });
  registry.set<rows::input_scroll>([log](StatePtr st, std::uint64_t id, double dx, double dy) {
    return forward<rows::input_scroll>(std::move(st), id, wire::Scroll{dx, dy, 0, 0}, log);
  });
  registry.set<rows::input_key>([log](StatePtr st, std::uint64_t id, std::uint32_t code, bool down) {
    return forward<rows::input_key>(std::move(st), id, wire::Key{code, down}, log);
  });
  registry.set<rows::input_char>([log](StatePtr st, std::uint64_t id, std::string ch) {
    std::optional<InputEvent> event;
    if (auto c = single_char(ch)) event = *c;
    return forward<rows::input_char>(std::move(st), id, std::move(event), log);
  });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::viewer
