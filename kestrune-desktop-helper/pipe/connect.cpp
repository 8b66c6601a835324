/*
 * Opens a pipe by name, repeating the attempt on passing failures until a deadline, and hands it
 * out once its peer has passed the process id and security checks. A peer that fails a check ends
 * the call at once, without another attempt.
 */
#include "kestrune-desktop-helper/pipe/connect.hpp"

#include <algorithm>

namespace kestrune::desktop_helper::pipe {
namespace {

bool worth_retrying(const platform::OsError& e) {
  return e.kind == platform::OsErrorKind::NotFound || e.kind == platform::OsErrorKind::ConnectionRefused ||
         e.kind == platform::OsErrorKind::Busy;
}

}  // namespace

Result<Pipe> connect_server(platform::PipeSystem& pipes, const security::System& system, std::string_view name,
                            bool check_pid, std::uint32_t expected_pid, const platform::Clock& clock,
                            platform::Sleeper& sleeper) {
  const platform::MonoTime deadline = clock.now() + kConnectDeadline;
  for (;;) {
    auto opened = pipes.connect(name);
    if (opened) {
      Pipe pipe = std::move(opened).value();
      auto pid = pipe->peer_pid();
      // An unreadable peer id is refused even without check_pid, because verify_server needs the
      // id.
      if (!pid || (check_pid && pid.value() != expected_pid)) {
        return fail(ErrorKind::PermissionDenied, kUnexpectedServer);
      }
      KR_TRY_VOID(security::verify_server(system, pid.value()));
      return pipe;
    }
    const platform::MonoTime now = clock.now();
    if (!worth_retrying(opened.error()) || now >= deadline) return fail_os(opened.error());
    // Capped at the deadline so that one last attempt falls on it: 4.99 s in, the sleep is 10 ms
    // rather than 25.
    sleeper.sleep_until(std::min(now + kConnectRetry, deadline));
  }
}

}  // namespace kestrune::desktop_helper::pipe
