/*
 * Wraps a real pseudo terminal system and lets a test make chosen steps fail. SimPty::open wraps
 * each real console in a SimConsole, which asks the shared State for an ordered failure before it
 * passes a step on. The same State counts the open consoles, and shared ownership keeps it alive
 * for consoles that outlive the SimPty.
 */
#include "platform/sim/pty.hpp"

#include <array>
#include <utility>

namespace kestrune::platform::sim {

struct SimPty::State {
  mutable std::mutex mu;
  // Indexed by the value of PtyStep, Open at 0 to Writer at 3, so a new step needs a larger array.
  std::array<std::optional<OsError>, 4> failures;  // guarded by mu
  std::size_t open = 0;                            // guarded by mu

  // Returns a copy, so the lock is already free when the real call runs.
  std::optional<OsError> failure(PtyStep step) const {
    std::scoped_lock hold(mu);
    return failures[static_cast<std::size_t>(step)];
  }
};

namespace {

class SimConsole final : public pty::Console {
 public:
  SimConsole(std::unique_ptr<pty::Console> real, std::shared_ptr<SimPty::State> state)
      : real_(std::move(real)), state_(std::move(state)) {}
  ~SimConsole() override {
    std::scoped_lock hold(state_->mu);
    // Balances the increment in SimPty::open. The real console is destroyed just after this, with
    // the members.
    --state_->open;
  }

  Result<void, OsError> resize(std::uint16_t cols, std::uint16_t rows) override { return real_->resize(cols, rows); }

  Result<std::unique_ptr<pty::Child>, OsError> start(const SpawnSpec& spec, const pty::ChildStarter& starter) override {
    // An ordered failure returns before the real console is touched, so the step can be tried
    // again once the failure is cleared.
    if (auto f = state_->failure(PtyStep::Start)) return err(*f);
    return real_->start(spec, starter);
  }

  Result<std::unique_ptr<pty::Reader>, OsError> clone_reader() override {
    if (auto f = state_->failure(PtyStep::Reader)) return err(*f);
    return real_->clone_reader();
  }

  Result<std::unique_ptr<pty::Writer>, OsError> take_writer() override {
    if (auto f = state_->failure(PtyStep::Writer)) return err(*f);
    return real_->take_writer();
  }

 private:
  std::unique_ptr<pty::Console> real_;
  std::shared_ptr<SimPty::State> state_;
};

}  // namespace

SimPty::SimPty(pty::PtySystem& real) : real_(real), state_(std::make_shared<State>()) {}

void SimPty::fail(PtyStep step, std::optional<OsError> error) {
  std::scoped_lock hold(state_->mu);
  state_->failures[static_cast<std::size_t>(step)] = std::move(error);
}

std::size_t SimPty::open_consoles() const {
  std::scoped_lock hold(state_->mu);
  return state_->open;
}

Result<std::unique_ptr<pty::Console>, OsError> SimPty::open(std::uint16_t cols, std::uint16_t rows) {
  if (auto f = state_->failure(PtyStep::Open)) return err(*f);
  // A failure of the real system returns here, before the count goes up.
  KR_TRY(auto real, real_.open(cols, rows));
  {
    std::scoped_lock hold(state_->mu);
    ++state_->open;
  }
  return std::unique_ptr<pty::Console>(std::make_unique<SimConsole>(std::move(real), state_));
}

}  // namespace kestrune::platform::sim
