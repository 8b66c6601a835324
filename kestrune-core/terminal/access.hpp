#pragma once
// A change of a session's terminals as the terminal host reports it to the
// application: an open, a close or a refusal.

#include <cstdint>
#include <string>
#include <variant>

namespace kestrune::core::terminal {

struct AccessOpened {
  std::uint32_t id = 0;
  friend bool operator==(const AccessOpened&, const AccessOpened&) = default;
};
struct AccessClosed {
  std::uint32_t id = 0;
  std::string reason;
  friend bool operator==(const AccessClosed&, const AccessClosed&) = default;
};
struct AccessRefused {
  std::uint32_t id = 0;
  std::string reason;
  friend bool operator==(const AccessRefused&, const AccessRefused&) = default;
};
using TerminalAccess = std::variant<AccessOpened, AccessClosed, AccessRefused>;

}  // namespace kestrune::core::terminal
