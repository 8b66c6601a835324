/*
 * Turns the first SIGTERM or SIGINT into a normal exit of the shell's loop. The signal and the
 * call that supplies the shell can come in either order, on different threads. Each side records
 * its own part under the mutex and reads the other's, so the later one sees both and calls `exit`.
 */
#include "app/shell/termination.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>
#include <mutex>

#include "app/startup_target.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::shell {

namespace net = boost::asio;
namespace log = core::log;

struct TerminationWatch::State {
  explicit State(const core::runtime::Executor& ex) : strand(net::make_strand(ex)), signals(strand, SIGTERM, SIGINT) {}
  net::strand<core::runtime::Executor> strand;
  net::signal_set signals;
  std::mutex mu;  // guards shell and asked
  platform::webview::Shell* shell = nullptr;
  bool asked = false;
};

TerminationWatch::TerminationWatch() : state_(std::make_shared<State>(core::runtime::executor())) {
  // The weak pointer keeps the pending wait from holding the state alive; a cancelled wait arrives
  // with an error and does nothing.
  state_->signals.async_wait([weak = std::weak_ptr<State>(state_)](const boost::system::error_code& ec, int signal) {
    auto state = weak.lock();
    if (ec || !state) return;
    log::info(kStartupTarget, kTerminationAsked, {{"signal", signal}});
    platform::webview::Shell* shell = nullptr;
    {
      std::scoped_lock lock(state->mu);
      state->asked = true;
      shell = state->shell;
    }
    // Called after the lock is released, so the shell's exit code never runs under this mutex.
    if (shell) shell->exit(0);
  });
}

void TerminationWatch::end(platform::webview::Shell& shell) {
  bool asked = false;
  {
    std::scoped_lock lock(state_->mu);
    state_->shell = &shell;
    asked = state_->asked;
  }
  if (asked) shell.exit(0);
}

// The posted task holds its own reference, so the state outlives this object until the cancel has
// run.
TerminationWatch::~TerminationWatch() {
  // On the set's strand, where its wait completes; the default disposition
  // comes back when the set goes.
  net::post(state_->strand, [state = state_] {
    boost::system::error_code ec;
    state->signals.cancel(ec);
  });
}

}  // namespace kestrune::app::shell
