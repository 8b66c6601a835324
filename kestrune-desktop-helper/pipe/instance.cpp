// The serving side of a pipe: instances and the client's identity.

#include "kestrune-desktop-helper/pipe/pipe.hpp"

namespace kestrune::desktop_helper::pipe {

Result<Pipe> create_instance(platform::PipeSystem& pipes, std::string_view name, bool first) {
  auto p = pipes.create_instance(name, first);
  if (!p) return fail_os(p.error());
  return std::move(p).value();
}

Result<bool> poll_connect(platform::PipeHandle& pipe) {
  auto c = pipe.poll_connect();
  if (!c) return fail_os(c.error());
  return c.value();
}

Result<std::uint32_t> client_pid(platform::PipeHandle& pipe) {
  auto pid = pipe.peer_pid();
  if (!pid) return fail_os(pid.error());
  return pid.value();
}

}  // namespace kestrune::desktop_helper::pipe
