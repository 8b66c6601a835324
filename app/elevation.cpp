/*
 * Decides before start-up whether to relaunch with administrator rights and whether the interface
 * paints in software. Both questions read the settings record afresh through config_at_start(),
 * but they treat a missing record in opposite ways: elevation is then wanted, software painting is
 * not.
 */
#include "app/elevation.hpp"

#include <cstddef>

#include "kestrune-core/config/config.hpp"

namespace kestrune::app {
namespace {

// Backslashes are counted rather than written at once, because their number depends on what
// follows. One backslash before a quote becomes three and then the quote (2 * 1 + 1), one before a
// letter stays single, and one at the very end becomes two.
void append_quoted(std::string& out, std::string_view arg) {
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Doubled so that the closing quote stays a quote.
  out.append(2 * backslashes, '\\');
  out += '"';
}

std::optional<core::config::Config> config_at_start(const core::fs::EnvLookup& env) {
  auto dir = core::fs::config_dir(env);
  if (!dir) return std::nullopt;
  return core::config::load_config_at_start(*dir / core::config::kConfigFileName);
}

// Without a readable record the answer is yes.
bool admin_wanted(const core::fs::EnvLookup& env) {
  const auto config = config_at_start(env);
  return !config || config->request_admin;
}

}  // namespace

bool ui_software_painting(const core::fs::EnvLookup& env) {
  const auto config = config_at_start(env);
  // Absent means this machine's default, which WebKit picks itself.
  return config && config->ui_hardware_accel == false;
}

std::optional<std::string> software_paint_update(bool software, const std::optional<std::string>& current) {
  if (!software || current) return std::nullopt;
  return std::string("1");
}

std::optional<std::string> quote_relaunch_parameters(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    append_quoted(out, args[i]);
  }
  return out;
}

// The checks for the variable and for present rights come first, so an elevated copy does not
// relaunch itself again. Each failure, including a relaunch that did not start, falls back to
// running in this process.
ElevationStep elevate_if_wanted(std::span<const std::string> args, const core::fs::EnvLookup& env,
                                platform::elevation::Elevation& elevation) {
  if (env(kNoElevateEnv)) return ElevationStep::Continue;
  if (elevation.is_elevated()) return ElevationStep::Continue;
  if (!admin_wanted(env)) return ElevationStep::Continue;
  auto exe = elevation.executable_path();
  if (!exe) return ElevationStep::Continue;
  // subspan(1) on an empty span is undefined, so an empty list is passed as it is.
  const auto params = quote_relaunch_parameters(args.empty() ? args : args.subspan(1));
  if (elevation.relaunch_as_admin(*exe, params) == platform::elevation::Relaunch::Started) return ElevationStep::Exit;
  return ElevationStep::Continue;
}

}  // namespace kestrune::app
