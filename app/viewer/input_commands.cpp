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
      c = (char32_t(p[0] & 0x1F) << 6) | char32_t(p[1] & 0x3F);
      break;
    case 3:
      c = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | char32_t(p[2] & 0x3F);
      break;
    default:
      c = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
          char32_t(p[3] & 0x3F);
      break;
  }
  return wire::Char{c};
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void register_input_commands(commands::Registry& registry) {
  registry.set<rows::input_pointer>([](StatePtr st, std::uint64_t id, double x, double y) -> Task<Answer<rows::input_pointer>> {
    // The host clamps to the picture; a position past its edge stays as the page sent it.
    co_await send_input(*st, id, wire::PointerMotion{x, y});
    co_return Reply::null();
  });
  registry.set<rows::input_button>(
      [](StatePtr st, std::uint64_t id, std::uint8_t button, bool down) -> Task<Answer<rows::input_button>> {
        co_await send_input(*st, id, wire::PointerButton{button, down});
        co_return Reply::null();
      });
  registry.set<rows::input_scroll>([](StatePtr st, std::uint64_t id, double dx, double dy) -> Task<Answer<rows::input_scroll>> {
    co_await send_input(*st, id, wire::Scroll{dx, dy, 0, 0});
    co_return Reply::null();
  });
  registry.set<rows::input_key>([](StatePtr st, std::uint64_t id, std::uint32_t code, bool down) -> Task<Answer<rows::input_key>> {
    co_await send_input(*st, id, wire::Key{code, down});
    co_return Reply::null();
  });
  registry.set<rows::input_char>([](StatePtr st, std::uint64_t id, std::string ch) -> Task<Answer<rows::input_char>> {
    if (auto c = single_char(ch)) co_await send_input(*st, id, *c);
    co_return Reply::null();
  });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::viewer
