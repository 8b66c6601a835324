/*
 * Binds a terminal host's policy, shell start and access notice to one session, as closures that
 * own what they need.
 */
#include "app/remote_terminal/host_hooks.hpp"

#include <utility>

#include "app/process/media_job.hpp"
#include "app/remote_terminal/policy.hpp"

namespace kestrune::app::remote_terminal {

core::terminal::SpawnResult spawn_default_shell(std::uint16_t cols, std::uint16_t rows,
                                                std::shared_ptr<core::runtime::Notify> wake) {
  core::terminal::pty::SpawnDeps deps;
  // Shells start through the media job instead of the default start of SpawnDeps.
  deps.start = [](const platform::SpawnSpec& spec) { return process::media_job().start(spec); };
  return core::terminal::pty::spawn_shell(core::terminal::pty::default_shell(), cols, rows, std::move(wake), deps);
}

core::terminal::TerminalHostHooks host_hooks(const shell::AppHandle& app, std::shared_ptr<host::SessionRegistry> registry,
                                             std::uint64_t sid, host::TerminalNotice notice) {
  core::terminal::TerminalHostHooks hooks;
  // Evaluated anew at each call, so a changed setting or session flag counts from the next
  // question on. The closure shares ownership of the registry, which must not be null.
  hooks.policy = [app, registry = std::move(registry), sid] { return policy(app, *registry, sid); };
  hooks.spawn = spawn_default_shell;
  hooks.access = [notice = std::move(notice)](const core::terminal::TerminalAccess& change) { notice(change); };
  return hooks;
}

}  // namespace kestrune::app::remote_terminal
