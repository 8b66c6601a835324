#pragma once
// The machine's pseudo terminals with failures to order: each step of a
// console (opening, starting the program, cloning a reader, taking the
// writer) can be told to fail; everything else is the real thing.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/pty.hpp"

namespace kestrune::platform::sim {

enum class PtyStep : std::uint8_t { Open, Start, Reader, Writer };

class SimPty final : public pty::PtySystem {
 public:
  explicit SimPty(pty::PtySystem& real = pty::os_pty());

  // From now on the step fails with `error`; none: it works again.
  void fail(PtyStep step, std::optional<OsError> error);
  // Consoles opened and not dropped yet.
  std::size_t open_consoles() const;

  Result<std::unique_ptr<pty::Console>, OsError> open(std::uint16_t cols, std::uint16_t rows) override;

  struct State;

 private:
  pty::PtySystem& real_;
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::platform::sim
