#include "app/elevation.hpp"

#include <cstddef>

#include "kestrune-core/config/config.hpp"

namespace kestrune::app {
namespace {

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

bool admin_wanted(const core::fs::EnvLookup& env) {
  auto dir = core::fs::config_dir(env);
  if (!dir) return true;
  return core::config::load_config_at_start(*dir / core::config::kConfigFileName).request_admin;
}

}  // namespace

std::optional<std::string> quote_relaunch_parameters(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    append_quoted(out, args[i]);
  }
  return out;
}

ElevationStep elevate_if_wanted(std::span<const std::string> args, const core::fs::EnvLookup& env,
                                platform::elevation::Elevation& elevation) {
  if (env(kNoElevateEnv)) return ElevationStep::Continue;
  if (elevation.is_elevated()) return ElevationStep::Continue;
  if (!admin_wanted(env)) return ElevationStep::Continue;
  auto exe = elevation.executable_path();
  if (!exe) return ElevationStep::Continue;
  const auto params = quote_relaunch_parameters(args.empty() ? args : args.subspan(1));
  if (elevation.relaunch_as_admin(*exe, params) == platform::elevation::Relaunch::Started) return ElevationStep::Exit;
  return ElevationStep::Continue;
}

}  // namespace kestrune::app
